#pragma once
// Probe of the internet connection: one dial with a time-out, result logged.
// Thread-safety: immutable after construction; CheckConnection may run on any thread.

#include <chrono>
#include <string>

#include "utils/duration.hpp"
#include "utils/error.hpp"

namespace corvane::internet {

struct ConnectionCheckerConfig {
  std::string Network = "tcp";  // tcp, tcp4, tcp6, udp, udp4, udp6
  std::string Address;          // host:port, [v6]:port
  Nanos Timeout = std::chrono::seconds(10);
};

class ConnectionChecker {
 public:
  explicit ConnectionChecker(ConnectionCheckerConfig cfg) : cfg_(std::move(cfg)) {}

  // Dials and logs "Connection is available" / "Connection is not available".
  void CheckConnection() const;
  // The dial alone; the connection is closed at once.
  Status Dial() const;
  // Whether the network and address are usable, without dialling (the dial's own error text).
  Status Validate() const;
  const ConnectionCheckerConfig& config() const { return cfg_; }

 private:
  ConnectionCheckerConfig cfg_;
};

}  // namespace corvane::internet
