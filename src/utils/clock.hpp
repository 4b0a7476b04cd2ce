#pragma once
// Clock: where a part of the daemon reads the time and pauses. Parts that stamp, measure or wait
// a fixed time are given one (the real clock unless their owner gives another); tests give a
// manual clock and move it themselves, so a duration, an expiry or a pause is checked exactly
// instead of slept for. Waits for an event (condition variables, tokens) stay with the parts.
// Thread-safety: the real clock may be used from any thread.

#include <chrono>
#include <memory>
#include <stop_token>

#include "utils/timefmt.hpp"

namespace corvane {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // For durations and deadlines: never goes back.
  virtual SteadyTime Now() const = 0;
  // For stamps read by people and peers.
  virtual TimePoint WallNow() const = 0;
  // Waits `d` unless `st` is stopped first; true when the whole time passed.
  virtual bool Pause(std::stop_token st, std::chrono::nanoseconds d) = 0;
};

// The system's clocks and real sleeps; lives for the whole process.
std::shared_ptr<Clock> RealClock();

}  // namespace corvane
