#include "delay_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::bench {

namespace {

// Bytes a direction may hold before the relay stops reading from its sender: far above what
// the links in the benchmarks keep in flight, low enough that a stalled peer cannot eat memory.
constexpr size_t kMaxQueuedBytes = 16u << 20;
constexpr size_t kReadSize = 64u << 10;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Closes with a reset, so the peer sees the link drop at once rather than an orderly end.
void Reset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

struct Chunk {
  int64_t due = 0;
  std::string data{};  // empty: the sender's end of stream
  size_t off = 0;
};

// One direction of a connection.
struct Pipe {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue{};
  size_t bytes = 0;
  bool readDone = false;
  bool writeDone = false;
  bool blocked = false;  // the receiver's buffer is full: wait for POLLOUT
};

struct Conn {
  int client = -1;
  int server = -1;
  Pipe up{};
  Pipe down{};
  bool dead = false;
};

// Reads what `p.from` has into `buf` and queues a copy of it for `due`. False when the
// connection broke.
bool ReadInto(Pipe& p, int64_t due, std::vector<char>& buf) {
  if (p.readDone || p.bytes >= kMaxQueuedBytes) return true;
  ssize_t n = read(p.from, buf.data(), buf.size());
  if (n > 0) {
    p.bytes += static_cast<size_t>(n);
    p.queue.push_back({due, std::string(buf.data(), static_cast<size_t>(n)), 0});
    return true;
  }
  if (n == 0) {
    p.readDone = true;
    p.queue.push_back({due, {}, 0});
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Writes every chunk that is due. False when the connection broke.
bool Flush(Pipe& p, int64_t now) {
  p.blocked = false;
  while (!p.queue.empty() && p.queue.front().due <= now) {
    Chunk& c = p.queue.front();
    if (c.data.empty()) {
      shutdown(p.to, SHUT_WR);
      p.writeDone = true;
      p.queue.pop_front();
      continue;
    }
    ssize_t n = send(p.to, c.data.data() + c.off, c.data.size() - c.off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        p.blocked = true;
        return true;
      }
      return false;
    }
    c.off += static_cast<size_t>(n);
    p.bytes -= static_cast<size_t>(n);
    if (c.off < c.data.size()) {
      p.blocked = true;
      return true;
    }
    p.queue.pop_front();
  }
  return true;
}

}  // namespace

DelayRelay::DelayRelay(int upstreamPort) : upstreamPort_(upstreamPort) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("relay: socket failed");
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listenFd_);
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    close(listenFd_);
    throw std::runtime_error("relay: eventfd failed");
  }
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

DelayRelay::~DelayRelay() {
  thread_.request_stop();
  Wake();
  thread_.join();
  close(wakeFd_);
  close(listenFd_);
}

void DelayRelay::Wake() {
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof(one));
}

void DelayRelay::SetRoundTrip(std::chrono::milliseconds rtt) {
  halfRttNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count() / 2;
  Wake();
}

std::chrono::milliseconds DelayRelay::RoundTrip() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(halfRttNs_.load() * 2));
}

void DelayRelay::Cut(std::chrono::milliseconds outage) {
  refuseUntilNs_ = Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(outage).count();
  cutRequests_++;
  Wake();
}

void DelayRelay::Restore() {
  refuseUntilNs_ = 0;
  Wake();
}

bool DelayRelay::Refusing() const {
  return Now() < refuseUntilNs_.load();
}

void DelayRelay::Loop(std::stop_token st) {
  std::list<Conn> conns;
  uint64_t cutsSeen = 0;
  std::vector<pollfd> fds;
  std::vector<Conn*> owners;  // per pollfd from index 2 on
  std::vector<char> readBuf(kReadSize);

  auto drop = [&](Conn& c) {
    Reset(c.client);
    Reset(c.server);
    c.client = c.server = -1;
    c.dead = true;
  };

  while (!st.stop_requested()) {
    int64_t now = Now();
    if (uint64_t cuts = cutRequests_.load(); cuts != cutsSeen) {
      cutsSeen = cuts;
      for (auto& c : conns) drop(c);
    }
    for (auto& c : conns) {
      if (c.dead) continue;
      if (!Flush(c.up, now) || !Flush(c.down, now)) drop(c);
      // Both ends have closed their sending side and everything was passed on.
      if (!c.dead && c.up.writeDone && c.down.writeDone) {
        close(c.client);
        close(c.server);
        c.client = c.server = -1;
        c.dead = true;
      }
    }
    conns.remove_if([](const Conn& c) { return c.dead; });
    open_ = static_cast<int>(conns.size());

    fds.clear();
    owners.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    int64_t next = -1;
    for (auto& c : conns) {
      auto events = [](const Pipe& in, const Pipe& out) {
        short ev = 0;
        if (!in.readDone && in.bytes < kMaxQueuedBytes) ev |= POLLIN;
        if (out.blocked) ev |= POLLOUT;
        return ev;
      };
      // A socket with nothing to wait for stays out of the poll: a closed one would report
      // POLLHUP on every round while its last chunks wait to be due.
      short clientEv = events(c.up, c.down), serverEv = events(c.down, c.up);
      fds.push_back({clientEv ? c.client : -1, clientEv, 0});
      owners.push_back(&c);
      fds.push_back({serverEv ? c.server : -1, serverEv, 0});
      owners.push_back(&c);
      for (const Pipe* p : {&c.up, &c.down}) {
        if (p->queue.empty() || p->blocked) continue;
        int64_t due = p->queue.front().due;
        if (next < 0 || due < next) next = due;
      }
    }
    int timeoutMs = -1;
    if (next >= 0)
      timeoutMs = static_cast<int>(std::max<int64_t>(0, (next - now + 999999) / 1000000));
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof(v));
    }
    now = Now();
    int64_t due = now + halfRttNs_.load();
    if (fds[1].revents & POLLIN) {
      while (true) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (now < refuseUntilNs_.load()) {
          Reset(fd);
          refused_++;
          continue;
        }
        int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(upstreamPort_);
        if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
          Reset(up);
          Reset(fd);
          continue;
        }
        fcntl(up, F_SETFL, fcntl(up, F_GETFL) | O_NONBLOCK);
        NoDelay(fd);
        NoDelay(up);
        Conn& c = conns.emplace_back();
        c.client = fd;
        c.server = up;
        c.up.from = c.down.to = fd;
        c.up.to = c.down.from = up;
        accepted_++;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      Conn& c = *owners[i - 2];
      if (c.dead || fds[i].revents == 0) continue;
      Pipe& in = i % 2 == 0 ? c.up : c.down;  // client sockets sit at even indexes
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadInto(in, due, readBuf)) drop(c);
    }
  }
  for (auto& c : conns) drop(c);
}

}  // namespace corvane::bench
