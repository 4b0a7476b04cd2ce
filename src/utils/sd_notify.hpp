#pragma once
// The service manager's notification protocol: one datagram of "KEY=value" lines to the socket
// named by NOTIFY_SOCKET (READY=1, STOPPING=1, STATUS=..., WATCHDOG=1). systemd sets it for a
// Type=notify unit, and WATCHDOG_USEC (with WATCHDOG_PID) when the unit has WatchdogSec=.
// Outside systemd nothing is set and every call is a no-op.
// Thread-safety: a Notifier does not change after construction; any thread may send.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::sysd {

// What the service manager put into the environment; empty when unset.
struct NotifyEnvironment {
  std::string socket{};        // NOTIFY_SOCKET: an absolute path, or "@name" (abstract)
  std::string watchdogUsec{};  // WATCHDOG_USEC: the watchdog time-out in microseconds
  std::string watchdogPid{};   // WATCHDOG_PID: the process the watchdog is meant for

  static NotifyEnvironment FromProcess();
};

class Notifier {
 public:
  // Not under a service manager: sends nothing, no watchdog.
  Notifier() = default;
  // `self` is this process, against which WATCHDOG_PID is compared.
  explicit Notifier(NotifyEnvironment env, pid_t self);

  bool Enabled() const { return !socket_.empty(); }

  // Sends `state` as one datagram. Succeeds without sending when not enabled.
  Status Send(std::string_view state) const;
  Status Ready() const { return Send("READY=1"); }
  Status Stopping() const { return Send("STOPPING=1"); }
  Status Watchdog() const { return Send("WATCHDOG=1"); }
  // STATUS=<text>, the line `systemctl status` shows; a line break in `text` becomes a blank.
  Status SetStatus(std::string_view text) const;

  // How often to send WATCHDOG=1: half the time-out the manager set, so that one late ping is
  // not fatal. Nothing when the manager set none, or set it for another process.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdogInterval_; }

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdogInterval_;
};

// The process's notifier, read from its environment at first use.
const Notifier& ProcessNotifier();

// The ping period of the process's watchdog (see Notifier::WatchdogInterval); nothing outside
// systemd or without WatchdogSec=.
std::optional<std::chrono::microseconds> WatchdogInterval();
// One watchdog ping from the process's notifier. Send it from the thread whose progress it
// vouches for, every WatchdogInterval(); a no-op outside systemd.
Status NotifyWatchdog();

}  // namespace corvane::sysd
