#pragma once
// A clock that moves only when told: Advance() by the test, or a Pause, which returns at once
// after moving the clock by its length. Its wall time starts at 2026-01-01T00:00:00Z. Every pause
// is recorded, and `onPause` (when set) runs inside it, so a test can act "while the component
// waits". A WaitUntil wakes when Advance reaches its deadline; a test learns that a component
// is waiting (and for when) from AwaitDeadline/Deadlines, so it can move the clock without
// sleeping. Thread-safety: all members may be used from any thread; Advance must not be called
// holding a mutex that a WaitUntil is given.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "utils/clock.hpp"

namespace corvane::testing {

class ManualClock final : public Clock {
 public:
  SteadyTime Now() const override;
  TimePoint WallNow() const override;
  bool Pause(std::stop_token st, std::chrono::nanoseconds d) override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token st, SteadyTime deadline,
                 const std::function<bool()>& pred) const override;
  std::optional<std::chrono::nanoseconds> SleepBefore(SteadyTime) const override {
    return std::nullopt;
  }
  std::shared_ptr<void> OnAdvance(std::function<void()> wake) const override;

  void Advance(std::chrono::nanoseconds d);
  // Moves the clock to `t` (never back).
  void AdvanceTo(SteadyTime t);
  std::vector<std::chrono::nanoseconds> Pauses() const;
  // Runs inside every later Pause, before the clock moves; cleared with nullptr.
  void OnPause(std::function<void(std::chrono::nanoseconds)> fn);

  // The deadlines of the WaitUntil calls now waiting, earliest first.
  std::vector<SteadyTime> Deadlines() const;
  // Waits (real time, at most `limit`) until some WaitUntil waits for `deadline`; a waiter seen
  // here is woken by the first Advance that reaches it.
  bool AwaitDeadline(SteadyTime deadline,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The same for a number of waiters, whatever their deadlines.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mu;
    SteadyTime deadline;
  };

  // Taken by Advance around its notifications and by a waiter leaving, so that no waiter's
  // mutex or condition is used after its WaitUntil has returned. Order: notifyMu_, then a
  // waiter's mutex, then mu_.
  mutable std::mutex notifyMu_;
  mutable std::mutex mu_;
  mutable std::condition_variable waitersChanged_;
  mutable std::list<Waiter> waiters_;  // guarded by mu_
  SteadyTime now_{std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> pauses_;
  // Event loops to wake on every move; guarded by mu_.
  mutable std::list<std::function<void()>> wakers_;
  std::function<void(std::chrono::nanoseconds)> onPause_;
};

}  // namespace corvane::testing
