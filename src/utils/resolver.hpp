#pragma once
// Host name resolution off the event loop: getaddrinfo may wait for the network for seconds
// (exactly when the uplink is down), so it runs on a worker thread of its own and the answer is
// posted back to the loop that asked. Numeric addresses are answered at once.
// Thread-safety: Resolve may be called from any thread.

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/event_loop.hpp"

namespace corvane {

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

using ResolveFn = std::function<void(Result<std::vector<SocketAddress>>)>;

// The addresses of host:port (TCP), given to `done` on `loop`'s thread. An error reads
// "dial tcp <host>:<port>: lookup <host>: <reason>".
void Resolve(EventLoop& loop, const std::string& host, int port, ResolveFn done);

// The numeric form of `host`, when it is one (no lookup needed).
std::optional<SocketAddress> NumericAddress(const std::string& host, int port);

}  // namespace corvane
