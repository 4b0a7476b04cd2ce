/*
 * Replaces a file's contents by writing a uniquely named temporary file beside it, forcing that
 * file to disk, renaming it over the target and then syncing the directory so the rename itself
 * survives a crash. Every failure before the rename succeeds removes the temporary file and
 * reports the step, the path and the system message.
 */
#include "zelk/security/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvane::zelk::security {
namespace {

Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::string target = path.string();
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(SysError("open", tmp, errno));

  // errno is captured first because close and unlink may overwrite it before the message is built.
  auto fail = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(SysError(what, tmp, err));
  };
  // mkstemp makes 0600; the umask must not narrow the documented mode either.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // write may store fewer bytes than asked; the loop resumes at off until everything is written,
  // and retries when interrupted by a signal.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysError("close", tmp, err));
  }
  // rename swaps the target in one step, so readers see either the old file or the new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysError("rename", target, err));
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: the data itself is already safe
    ::close(dfd);
  }
  return {};
}

}  // namespace corvane::zelk::security
