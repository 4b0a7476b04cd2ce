/*
 * Turns a host and port into TCP socket addresses. A literal IPv4 or IPv6 address is parsed in
 * place and handed to the callback before Resolve returns. Any other name goes to getaddrinfo
 * inside a job given to loop.Offload, and that job posts the result back through loop.Post.
 */
#include "utils/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace corvane {

namespace {

Result<std::vector<SocketAddress>> Lookup(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("dial tcp {}:{}: lookup {}: {}", host, port, host, gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // An entry longer than sockaddr_storage is skipped, so the memcpy below cannot write past
    // s.addr.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress s;
    std::memcpy(&s.addr, a->ai_addr, a->ai_addrlen);
    s.len = a->ai_addrlen;
    s.family = a->ai_family;
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  // This is reached when getaddrinfo succeeded but every entry it gave was skipped as too long.
  if (out.empty())
    return Fail(fmt::format("dial tcp {}:{}: lookup {}: no address", host, port, host));
  return out;
}

}  // namespace

std::optional<SocketAddress> NumericAddress(const std::string& host, int port) {
  SocketAddress s;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    s.len = sizeof(sockaddr_in);
    s.family = AF_INET;
    return s;
  }
  // Zeroes the address again so the IPv6 attempt starts from a clean sockaddr_storage.
  s = SocketAddress{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    s.len = sizeof(sockaddr_in6);
    s.family = AF_INET6;
    return s;
  }
  return std::nullopt;
}

void Resolve(EventLoop& loop, const std::string& host, int port, ResolveFn done) {
  if (auto n = NumericAddress(host, port)) {
    // The numeric case calls done at once, on the caller's thread.
    done(std::vector<SocketAddress>{*n});
    return;
  }
  // A loop that has ended refuses the answer; it is then of no use to anyone.
  loop.Offload([&loop, host, port, done = std::move(done)]() mutable {
    auto r = Lookup(host, port);
    loop.Post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  });
}

}  // namespace corvane
