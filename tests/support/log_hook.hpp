#pragma once
// Acts at an exact point of a component's work: the first log line containing a text runs an
// action on the thread that writes it, before that thread goes on. A test can so pause a broker
// right after "connected", or land an update between a check and what follows it.
//
//   LogHook hook;
//   hook.Once("<site-struct> sending confirmation", [&] { ... });
//
// The action runs with logging switched off (the line's sink lock is held meanwhile), so it may
// call code that logs; it must not wait for another thread that is logging.
// Thread-safety: Once and Fired may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane::testing {

class LogHook {
 public:
  LogHook();
  ~LogHook();
  LogHook(const LogHook&) = delete;
  LogHook& operator=(const LogHook&) = delete;

  // Arms one action (replacing an armed one that has not run).
  void Once(std::string part, std::function<void()> action);
  // Waits until the armed action has run.
  bool Fired(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::testing
