#include "utils/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace corvane::sysd {
namespace {

// A whole decimal number, nothing else.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Closes the socket on every path out of Send.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

NotifyEnvironment NotifyEnvironment::FromProcess() {
  return {Env("NOTIFY_SOCKET"), Env("WATCHDOG_USEC"), Env("WATCHDOG_PID")};
}

Notifier::Notifier(NotifyEnvironment env, pid_t self) : socket_(std::move(env.socket)) {
  auto usec = ParseDecimal<uint64_t>(env.watchdogUsec);
  if (!usec || *usec == 0) return;
  if (!env.watchdogPid.empty()) {
    // Inherited by a child of the service's main process: not its watchdog.
    auto pid = ParseDecimal<pid_t>(env.watchdogPid);
    if (!pid || *pid != self) return;
  }
  // Below a millisecond the pings would busy the thread that sends them.
  watchdogInterval_ =
      std::max(std::chrono::microseconds(*usec / 2), std::chrono::microseconds(1000));
}

Status Notifier::Send(std::string_view state) const {
  if (socket_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() > sizeof(addr.sun_path))
    return Fail(fmt::format("notify socket {} is not a unix socket address", socket_));
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path ends at its terminating zero.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() +
                                          (socket_[0] == '/' ? 1 : 0));
  Fd s{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return Fail(fmt::format("notify socket: {}", std::strerror(errno)));
  const ssize_t n =
      ::sendto(s.fd, state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), std::min<socklen_t>(len, sizeof(addr)));
  if (n < 0) return Fail(fmt::format("notify socket {}: {}", socket_, std::strerror(errno)));
  return {};
}

Status Notifier::SetStatus(std::string_view text) const {
  std::string line = "STATUS=";
  for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  return Send(line);
}

const Notifier& ProcessNotifier() {
  static const Notifier n(NotifyEnvironment::FromProcess(), ::getpid());
  return n;
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  return ProcessNotifier().WatchdogInterval();
}

Status NotifyWatchdog() {
  return ProcessNotifier().Watchdog();
}

}  // namespace corvane::sysd
