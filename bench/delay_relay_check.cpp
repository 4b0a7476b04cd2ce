// Self check of the delay relay against a loopback echo server, run before the far-link
// benchmark relies on it: bytes pass intact and in order both ways, every byte is held at least
// the round trip, chunks sent in a row stay pipelined (not one round trip each), an end of
// stream passes on, and a cut resets open connections and refuses new ones until it ends.
// Exits 1 and names the failed property; prints the delays it saw.
//
//   delay_relay_check

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.hpp"

using namespace std::chrono_literals;
using corvane::bench::DelayRelay;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Reads exactly `n` bytes unless the stream ends, breaks or `timeout` passes.
std::string ReadN(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// -1: reset or error, 0: orderly end, 1: data, 2: nothing within the timeout.
int ReadState(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 2;
  char c;
  ssize_t r = read(fd, &c, 1);
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

// Echoes every connection back until its client ends it.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("echo server cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      std::vector<std::jthread> conns;
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        conns.emplace_back([c] {
          char buf[65536];
          ssize_t r;
          while ((r = read(c, buf, sizeof(buf))) > 0) {
            for (ssize_t off = 0; off < r;) {
              ssize_t w = send(c, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          close(c);
        });
      }
    });
  }
  ~EchoServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

int failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s  %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) failures++;
}

}  // namespace

int main() {
  EchoServer echo;
  DelayRelay relay(echo.port());
  relay.SetRoundTrip(100ms);

  {
    // 4 MiB of random bytes out and back, written while the echo flows back.
    int fd = Dial(relay.port());
    std::string data(4u << 20, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::jthread writer([&] {
      for (size_t off = 0; off < data.size();) {
        ssize_t w =
            send(fd, data.data() + off, std::min<size_t>(8192, data.size() - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    });
    auto start = Clock::now();
    std::string back = ReadN(fd, data.size(), 20s);
    double ms = MsSince(start);
    writer.join();
    Check(back == data, "4 MiB pass through and back intact and in order");
    std::printf("      (%.0f ms for 8 MiB through a 100 ms round trip)\n", ms);

    // End of stream: our half-close reaches the echo server, which ends, and its end comes back.
    shutdown(fd, SHUT_WR);
    Check(ReadState(fd, 2s) == 0, "a half-close passes on and the far end's close comes back");
    close(fd);
  }

  {
    int fd = Dial(relay.port());
    auto start = Clock::now();
    send(fd, "x", 1, MSG_NOSIGNAL);
    bool got = ReadN(fd, 1, 5s) == "x";
    double rtt = MsSince(start);
    Check(got && rtt >= 100.0, "a byte comes back no sooner than the round trip");
    std::printf("      (round trip %.1f ms, set 100 ms)\n", rtt);

    // 20 chunks 5 ms apart: pipelined they are back about 100 + 95 ms after the first left;
    // delayed one after the other they would take 20 round trips.
    start = Clock::now();
    for (int i = 0; i < 20; ++i) {
      char c = static_cast<char>('a' + i);
      send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(5ms);
    }
    std::string back = ReadN(fd, 20, 10s);
    double all = MsSince(start);
    Check(back == "abcdefghijklmnopqrst", "chunks sent in a row come back in order");
    Check(all < 1000.0, "chunks sent in a row are delayed together, not one round trip each");
    std::printf("      (20 chunks back after %.0f ms)\n", all);

    relay.Cut(600ms);
    Check(ReadState(fd, 2s) == -1, "a cut resets an open connection");
    close(fd);
    int during = Dial(relay.port());
    Check(during < 0 || ReadState(during, 2s) <= 0, "a connection made during the outage is reset");
    if (during >= 0) close(during);
    std::this_thread::sleep_for(700ms);
    int after = Dial(relay.port());
    send(after, "y", 1, MSG_NOSIGNAL);
    Check(after >= 0 && ReadN(after, 1, 5s) == "y", "connections work again after the outage");
    close(after);
    std::printf("      (accepted %llu, refused %llu)\n",
                static_cast<unsigned long long>(relay.Accepted()),
                static_cast<unsigned long long>(relay.Refused()));
  }
  {
    // What the relay itself adds at a round trip of 0 (a figure, not a check): the extra hop
    // that every path of the far-link benchmark has at "0 ms".
    relay.SetRoundTrip(0ms);
    auto median = [](int port) {
      int fd = Dial(port);
      std::vector<double> rtts;
      for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        send(fd, "z", 1, MSG_NOSIGNAL);
        if (ReadN(fd, 1, 2s) != "z") break;
        rtts.push_back(MsSince(t) * 1000.0);
      }
      close(fd);
      std::sort(rtts.begin(), rtts.end());
      return rtts.empty() ? -1.0 : rtts[rtts.size() / 2];
    };
    double direct = median(echo.port()), relayed = median(relay.port());
    std::printf("      (at 0 ms: round trip %.0f us through the relay, %.0f us direct)\n", relayed,
                direct);
  }
  std::printf("%s\n", failures ? "delay relay check FAILED" : "delay relay check passed");
  return failures ? 1 : 0;
}
