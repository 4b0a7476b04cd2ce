#pragma once
// A TCP relay on 127.0.0.1 that stands in for a far network link: every chunk it reads is
// written to the other side half a round trip later, in each direction. Each direction of each
// connection is a timestamped queue (a chunk read at t leaves at t + rtt/2, in order), served by
// one poll loop, so the delay does not cap the throughput: the link carries as many bytes in
// flight as the peers send. TLS passes through as opaque bytes.
//
//   DelayRelay relay(cloud.port());          // listens on a free loopback port
//   relay.SetRoundTrip(100ms);               // applies to chunks read from now on
//   relay.Cut(20s);                          // drop every connection, refuse new ones for 20 s
//
// Cut() resets both ends of every connection at once (the bytes still on the "wire" are lost),
// and connection attempts are reset right after they are accepted until the outage ends: both
// peers notice at once, and reconnection attempts fail fast, as when the hub's uplink drops and
// its router reports it.
// The TCP handshake itself is not delayed: a new connection costs one round trip less than on a
// real link (TLS and MQTT handshakes are delayed like any other bytes).
// Thread-safety: every public member may be called from any thread; the relay runs its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace corvane::bench {

class DelayRelay {
 public:
  // Relays to 127.0.0.1:`upstreamPort`.
  explicit DelayRelay(int upstreamPort);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }
  void SetRoundTrip(std::chrono::milliseconds rtt);
  std::chrono::milliseconds RoundTrip() const;
  // Resets every open connection now and refuses new ones for `outage`.
  void Cut(std::chrono::milliseconds outage);
  // Ends an outage early.
  void Restore();
  bool Refusing() const;

  // Connections accepted and relayed so far, and those refused during outages.
  uint64_t Accepted() const { return accepted_; }
  uint64_t Refused() const { return refused_; }
  int Open() const { return open_; }

 private:
  void Loop(std::stop_token st);
  void Wake();

  int upstreamPort_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int64_t> halfRttNs_{0};
  std::atomic<int64_t> refuseUntilNs_{0};
  std::atomic<uint64_t> cutRequests_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<int> open_{0};
  std::jthread thread_;
};

}  // namespace corvane::bench
