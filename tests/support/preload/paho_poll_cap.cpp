// The MQTT library's receive thread polls its sockets with a fixed one-second time-out, and a
// socket opened during that poll (a new connection) is seen only when the poll ends: every
// connection a process makes while it already has one costs about two idle seconds. Tests make
// hundreds, so this file shortens the library's polls, and only its polls (a caller elsewhere may
// rely on its time-out): `poll` is wrapped, and a time-out is capped when the call comes from the
// library's code. The library loops on its polls, so a shorter one changes only how soon it looks
// again.
//
// Built twice: into every test binary (whose own definition comes first in symbol lookup, even
// before a sanitizer's), and as a shared library that those binaries preload into every process
// they start (the daemon and the tools), through the environment they pass down.

#include <dlfcn.h>
#include <link.h>
#include <poll.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kCapMs = 50;

using PollFn = int (*)(pollfd*, nfds_t, int);

struct Library {
  PollFn next = nullptr;
  uintptr_t begin = 0, end = 0;  // the library's code
};

int FindLibrary(dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libpaho-mqtt3") == nullptr)
    return 0;
  auto* lib = static_cast<Library*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      lib->begin = info->dlpi_addr + ph.p_vaddr;
      lib->end = lib->begin + ph.p_memsz;
    }
  }
  return 1;
}

const Library& Paho() {
  static const Library lib = [] {
    Library l;
    l.next = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    dl_iterate_phdr(FindLibrary, &l);
    return l;
  }();
  return lib;
}

#ifdef CORVANE_PAHO_POLL_CAP_LIBRARY
// The processes a test starts inherit the shared copy, and sanitized ones accept a library
// loaded ahead of their runtime.
[[maybe_unused]] const bool kPassedDown = [] {
  std::string preload = CORVANE_PAHO_POLL_CAP_LIBRARY;
  if (const char* cur = std::getenv("LD_PRELOAD"); cur != nullptr && *cur != '\0') {
    if (std::strstr(cur, CORVANE_PAHO_POLL_CAP_LIBRARY) != nullptr) return true;
    preload += ":" + std::string(cur);
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
  std::string asan = "verify_asan_link_order=0";
  if (const char* cur = std::getenv("ASAN_OPTIONS"); cur != nullptr && *cur != '\0')
    asan = std::string(cur) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  return true;
}();
#endif

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  const Library& lib = Paho();
  auto from = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  if (timeout > kCapMs && from >= lib.begin && from < lib.end) timeout = kCapMs;
  return lib.next(fds, n, timeout);
}
