#pragma once
// Tells the service manager how start-up goes: STATUS= with each state the lifecycle enters,
// and READY=1 once the daemon has settled: forwarding (RUNNING), connected but not paired
// (RUNNING_UNPAIRED), or waiting for the registration command (REG_V2), which may come weeks
// later. Outside systemd it starts nothing.
// Thread-safety: built and destroyed by one thread; its task only reads the lifecycle.

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/lifecycle.hpp"
#include "utils/sd_notify.hpp"

namespace corvane::app {

// Whether reaching `state` means start-up is over.
bool IsSettledState(std::string_view state);
// The STATUS= text for `state`: the state, and what it means where that is not obvious.
std::string StatusText(std::string_view state);

class ReadinessReporter {
 public:
  // Sees every state entered after it is built; build it before the states start to move.
  ReadinessReporter(Lifecycle& lifecycle, sysd::Notifier notifier);
  ~ReadinessReporter();
  ReadinessReporter(const ReadinessReporter&) = delete;
  ReadinessReporter& operator=(const ReadinessReporter&) = delete;

 private:
  void Run(std::stop_token st, uint64_t mark);

  Lifecycle& lifecycle_;
  const sysd::Notifier notifier_;
  std::jthread task_;  // last: stopped and joined before the members it uses go
};

}  // namespace corvane::app
