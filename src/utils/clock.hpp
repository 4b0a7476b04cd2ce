#pragma once
// Clock: where a part of the daemon reads the time. Parts that stamp or measure hold a
// `const Clock&` (the real clock unless their owner gives another); tests give a ManualClock and
// move it themselves, so a duration or an expiry is checked exactly instead of slept for.
// Waiting stays with the parts (condition variables, stop tokens) and their injected timings.
// Thread-safety: both clocks may be read from any thread; a ManualClock moves only when its
// owner advances it.

#include <atomic>
#include <chrono>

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
};

// The system's clocks; lives for the whole process.
const Clock& RealClock();

class ManualClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z unless told otherwise.
  explicit ManualClock(TimePoint wallStart = TimePoint(std::chrono::seconds(1767225600)))
      : wallStart_(wallStart) {}

  SteadyTime Now() const override {
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(Elapsed()));
  }
  TimePoint WallNow() const override {
    return wallStart_ + std::chrono::duration_cast<TimePoint::duration>(Elapsed());
  }
  void Advance(std::chrono::nanoseconds d) { elapsed_.fetch_add(d.count()); }

 private:
  std::chrono::nanoseconds Elapsed() const { return std::chrono::nanoseconds(elapsed_.load()); }

  const TimePoint wallStart_;
  std::atomic<std::chrono::nanoseconds::rep> elapsed_{0};
};

}  // namespace corvane
