/*
 * Checks reachability by parsing a network/address pair into a socket type, address family, host
 * and port, resolving it with getaddrinfo and trying each resolved address with a non-blocking
 * connect until one succeeds. Validate runs only the parsing. Dial adds the resolution and the
 * connects, all bounded by one deadline, and CheckConnection logs Dial's outcome. No connection is
 * kept: a socket that connects is closed at once.
 */
#include "utils/internet/connection_checker.hpp"
#include "utils/clock.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace corvane::internet {
namespace {

struct Target {
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  std::string host;
  std::string port;
};

// The port is everything after the last colon, so an IPv6 literal needs brackets: "[::1]:80" gives
// host "::1" and port "80", while a bare "::1" splits into host ":" and port "1". Brackets are
// stripped only when both are present.
Result<Target> ParseTarget(const std::string& network, const std::string& address) {
  Target t;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    t.socktype = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    t.socktype = SOCK_DGRAM;
  } else {
    return Fail(fmt::format("dial {}: unknown network {}", network, network));
  }
  // Plain "tcp" and "udp" keep AF_UNSPEC, so getaddrinfo may return both IPv4 and IPv6 addresses.
  if (network.ends_with('4')) t.family = AF_INET;
  if (network.ends_with('6')) t.family = AF_INET6;
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return Fail(fmt::format("dial {}: address {}: missing port in address", network, address));
  t.host = address.substr(0, colon);
  t.port = address.substr(colon + 1);
  if (t.host.starts_with('[') && t.host.ends_with(']'))
    t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

// One non-blocking connect bounded by what is left of the time-out.
Status ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                  bool bounded) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so poll can bound the wait
  // by the deadline.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(std::strerror(errno));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail(err);
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      // When unbounded, -1 makes poll wait indefinitely. A deadline already passed gives 0, so
      // poll returns at once and the attempt counts as a time-out. With 250 ms left, poll waits
      // 250 ms.
      int wait = -1;
      if (bounded) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RealClock()->Now());
        wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      int n = ::poll(&p, 1, wait);
      // An interrupted poll restarts and recomputes the time left from the clock.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return Fail("i/o timeout");
      }
      break;
    }
    // Writability only says the connect finished; SO_ERROR tells whether it succeeded (for example
    // ECONNREFUSED).
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return Fail(std::strerror(soerr));
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

Status ConnectionChecker::Validate() const {
  auto target = ParseTarget(cfg_.Network, cfg_.Address);
  if (!target) return std::unexpected(target.error());
  return {};
}

Status ConnectionChecker::Dial() const {
  auto target = ParseTarget(cfg_.Network, cfg_.Address);
  if (!target) return std::unexpected(target.error());
  // A zero or negative Timeout means no limit; the deadline is then computed but ignored.
  const bool bounded = cfg_.Timeout.count() > 0;
  const auto deadline =
      RealClock()->Now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.Timeout);
  addrinfo hints{};
  hints.ai_family = target->family;
  hints.ai_socktype = target->socktype;
  addrinfo* res = nullptr;
  // An empty host passes nullptr, which getaddrinfo resolves to the loopback address because
  // AI_PASSIVE is not set.
  int rc = ::getaddrinfo(target->host.empty() ? nullptr : target->host.c_str(),
                         target->port.c_str(), &hints, &res);
  const std::string prefix = fmt::format("dial {} {}: ", cfg_.Network, cfg_.Address);
  if (rc != 0) return Fail(prefix + ::gai_strerror(rc));
  Status last = Fail("no address");
  // All addresses share one deadline, so a slow first address uses up the time left for the later
  // ones.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    last = ConnectOne(ai, deadline, bounded);
    if (last) break;
  }
  ::freeaddrinfo(res);
  // When every address fails, only the last address's error is reported, after the "dial network
  // address: " prefix.
  if (!last) return Fail(prefix + last.error().text());
  return {};
}

void ConnectionChecker::CheckConnection() const {
  if (auto st = Dial(); !st) {
    spdlog::error(
        "Internet connection checker: Connection is not available error=\"{}\" timeout={}",
        st.error(), FormatDuration(cfg_.Timeout));
    return;
  }
  spdlog::info("Internet connection checker: Connection is available");
}

}  // namespace corvane::internet
