#pragma once
// Time as a component sees it: the current instant and a pause that a stop cuts short. Given to
// the components that wait, so a test can see "paused 600 s" without waiting.
// Thread-safety: SteadyClock() may be used from any thread.

#include <chrono>
#include <memory>
#include <stop_token>

namespace corvane {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits `d` unless `st` is stopped first; true when the whole time passed.
  virtual bool Pause(std::stop_token st, std::chrono::nanoseconds d) = 0;
};

// The process's clock: steady time and real sleeps.
std::shared_ptr<Clock> SteadyClock();

}  // namespace corvane
