#pragma once
// A stand-in for the service manager's notification socket: a datagram socket that a test
// names in NOTIFY_SOCKET, and the messages sent to it.
// Thread-safety: owned by one test.

#include <chrono>
#include <optional>
#include <string>

#include "support/tempdir.hpp"

namespace corvane::testing {

class NotifySocket {
 public:
  // A socket file in a fresh temp dir, or a name in the abstract namespace ("@...").
  explicit NotifySocket(bool abstract = false);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& Address() const { return address_; }
  // The next message within `timeout`, or nothing.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Messages until one contains `part` (that one is returned), within `timeout` in all.
  std::optional<std::string> NextContaining(
      const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir dir_{"corvane-notify"};
  std::string address_;
  int fd_ = -1;
};

}  // namespace corvane::testing
