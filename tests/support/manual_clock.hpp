#pragma once
// A clock that moves only when told: Advance() by the test, or a Pause, which returns at once
// after moving the clock by its length. Its wall time starts at 2026-01-01T00:00:00Z. Every pause
// is recorded, and `onPause` (when set) runs inside it, so a test can act "while the component
// waits". Thread-safety: all members may be used from any thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "utils/clock.hpp"

namespace corvane::testing {

class ManualClock final : public Clock {
 public:
  SteadyTime Now() const override;
  TimePoint WallNow() const override;
  bool Pause(std::stop_token st, std::chrono::nanoseconds d) override;

  void Advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> Pauses() const;
  // Runs inside every later Pause, before the clock moves; cleared with nullptr.
  void OnPause(std::function<void(std::chrono::nanoseconds)> fn);

 private:
  mutable std::mutex mu_;
  SteadyTime now_{std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> pauses_;
  std::function<void(std::chrono::nanoseconds)> onPause_;
};

}  // namespace corvane::testing
