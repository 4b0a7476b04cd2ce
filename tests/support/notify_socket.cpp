/*
 * Binds an AF_UNIX datagram socket, either as a file inside a fresh temp dir or under an abstract
 * name taken from that dir's last path component. Next waits with poll and reads one datagram.
 * NextContaining keeps reading until a datagram contains the given text, within one overall
 * deadline.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {

NotifySocket::NotifySocket(bool abstract) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("notify socket: socket");
  // The abstract name reuses the temp dir's unique last component, so sockets made at the same
  // time do not clash.
  address_ = abstract ? "@" + dir_.path().substr(dir_.path().rfind('/') + 1) : dir_.File("notify");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("notify socket: path");
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // The length counts the trailing NUL of a path; for an abstract name the leading '@' becomes NUL
  // and no trailing NUL is counted, since such names are length-delimited.
  socklen_t len = offsetof(sockaddr_un, sun_path) + address_.size() + 1;
  if (abstract) {
    addr.sun_path[0] = '\0';
    len -= 1;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error(std::string("notify socket: bind: ") + std::strerror(errno));
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // poll gives 0 on timeout and -1 on error such as EINTR; both yield nothing.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  // A datagram longer than the buffer is cut to 4096 bytes.
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> NotifySocket::NextContaining(const std::string& part,
                                                        std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed on every pass; non-matching messages are consumed and lost.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Next(left);
    if (!m) return std::nullopt;
    if (m->find(part) != std::string::npos) return m;
  }
}

}  // namespace corvane::testing
