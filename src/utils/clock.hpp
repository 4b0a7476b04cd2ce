#pragma once
// Clock: where a part of the daemon reads the time and pauses. Parts that stamp, measure or wait
// a fixed time are given one (the real clock unless their owner gives another); tests give a
// manual clock and move it themselves, so a duration, an expiry or a pause is checked exactly
// instead of slept for. A timer that also waits for an event goes through WaitUntil, so the
// clock decides when its deadline has come.
// Thread-safety: the real clock may be used from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // Waits on `cv` (with `lock` held on entry and on return) until `pred` holds, `deadline` of
  // Now() has come or `st` is stopped; returns `pred`. SteadyTime::max() waits without a
  // deadline. `cv` must be notified under `lock`'s mutex or after changing what `pred` reads
  // under it; the lock may be released and taken again before the return.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token st, SteadyTime deadline,
                         const std::function<bool()>& pred) const = 0;

  // For event loops, which sleep in the kernel: how long to sleep in real time before `deadline`
  // of Now() has come. Nothing means "until woken": a clock that moves only when told wakes its
  // loops itself, through the functions given to OnAdvance.
  virtual std::optional<std::chrono::nanoseconds> SleepBefore(SteadyTime deadline) const = 0;
  // `wake` is called (from any thread) whenever the clock moves by other means than real time,
  // until the returned handle is destroyed.
  virtual std::shared_ptr<void> OnAdvance(std::function<void()> wake) const = 0;
};

// The system's clocks and real sleeps; lives for the whole process.
std::shared_ptr<Clock> RealClock();

}  // namespace corvane
