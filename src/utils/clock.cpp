/*
 * Supplies the process-wide real clock. A private Clock subclass reads the steady and system
 * clocks, sleeps through SleepFor and waits on condition variables directly. RealClock hands every
 * caller the same instance.
 */
#include "utils/clock.hpp"

#include "utils/task.hpp"

namespace corvane {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  TimePoint WallNow() const override { return std::chrono::system_clock::now(); }
  bool Pause(std::stop_token st, std::chrono::nanoseconds d) override { return SleepFor(st, d); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token st, SteadyTime deadline,
                 const std::function<bool()>& pred) const override {
    // The far end of the clock does not convert to every platform's timespec.
    if (deadline == SteadyTime::max()) return cv.wait(lock, st, pred);
    return cv.wait_until(lock, st, deadline, pred);
  }
  std::optional<std::chrono::nanoseconds> SleepBefore(SteadyTime deadline) const override {
    if (deadline == SteadyTime::max()) return std::nullopt;
    // The result is zero or negative once the deadline has passed; the event loop then polls
    // without sleeping.
    return deadline - std::chrono::steady_clock::now();
  }
  // The wake function is discarded: real time advances on its own, so no loop ever needs waking,
  // and there is no handle to keep.
  std::shared_ptr<void> OnAdvance(std::function<void()>) const override { return nullptr; }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // A function-local static is built once, safely across threads, on first use.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace corvane
