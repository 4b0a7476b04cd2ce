/*
 * A hand-driven clock for tests: time moves only through Advance, AdvanceTo and Pause. Threads
 * blocked in WaitUntil register as waiters so Advance can wake those whose deadline it reaches.
 * mu_ guards the time, waiters, wakers, pauses and pause hook. notifyMu_ holds each Advance's
 * notification pass apart from waiter and waker removal, so a removed entry's mutex, condition or
 * callback is not used afterwards. waitersChanged_ lets a test wait until code has started waiting
 * before it advances.
 */
#include "support/manual_clock.hpp"

#include <algorithm>

namespace corvane::testing {

Clock::SteadyTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

// Steady time one hour past the steady epoch maps to kWallStart, so now_ at 1h + 30s gives
// kWallStart + 30s.
TimePoint ManualClock::WallNow() const {
  constexpr TimePoint kWallStart{std::chrono::seconds(1767225600)};
  std::lock_guard lk(mu_);
  return kWallStart +
         std::chrono::duration_cast<TimePoint::duration>(now_ - SteadyTime{std::chrono::hours(1)});
}

// Does not block; it records d, runs the hook, then advances by d. Returns false when a stop was
// requested.
bool ManualClock::Pause(std::stop_token st, std::chrono::nanoseconds d) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lk(mu_);
    pauses_.push_back(d);
    hook = onPause_;
  }
  if (hook) hook(d);  // outside the lock: the hook may read the clock
  Advance(d);
  return !st.stop_requested();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard notify(notifyMu_);
  std::vector<Waiter> due;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    for (const Waiter& w : waiters_) {
      if (w.deadline <= now_) due.push_back(w);
    }
  }
  // A waiter that read the old time still holds its mutex until it blocks: taking the mutex
  // before notifying means the wake-up cannot fall between the two.
  for (const Waiter& w : due) {
    std::lock_guard lk(*w.mu);
    w.cv->notify_all();
  }
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    wake.assign(wakers_.begin(), wakers_.end());
  }
  // Wakers run while notifyMu_ is held, so a waker must not drop its own OnAdvance handle, whose
  // deleter takes notifyMu_.
  for (auto& f : wake) f();
}

std::shared_ptr<void> ManualClock::OnAdvance(std::function<void()> wake) const {
  std::list<std::function<void()>>::iterator it;
  {
    std::lock_guard lk(mu_);
    it = wakers_.insert(wakers_.end(), std::move(wake));
  }
  // Removed under notifyMu_, so that an Advance that copied it is done calling it.
  return std::shared_ptr<void>(nullptr, [this, it](void*) {
    std::lock_guard notify(notifyMu_);
    std::lock_guard lk(mu_);
    wakers_.erase(it);
  });
}

// A target in the past becomes Advance(0), which still wakes due waiters and runs every waker.
void ManualClock::AdvanceTo(SteadyTime t) {
  const SteadyTime now = Now();
  Advance(t > now ? t - now : std::chrono::nanoseconds(0));
}

bool ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            std::stop_token st, SteadyTime deadline,
                            const std::function<bool()>& pred) const {
  std::list<Waiter>::iterator self;
  {
    std::lock_guard lk(mu_);
    self = waiters_.insert(waiters_.end(), Waiter{&cv, lock.mutex(), deadline});
  }
  waitersChanged_.notify_all();
  // The waiter compares Now() with its deadline itself, so a notify from any source ends the wait
  // once time has passed.
  cv.wait(lock, st, [&] { return Now() >= deadline || pred(); });
  // Leaving waits for a running Advance to be done with this waiter's mutex and condition.
  lock.unlock();
  {
    std::lock_guard notify(notifyMu_);
    std::lock_guard lk(mu_);
    waiters_.erase(self);
  }
  waitersChanged_.notify_all();
  lock.lock();
  // Returns the condition, so false means the deadline or a stop ended the wait.
  return pred();
}

// Sorted ascending; equal deadlines each appear once per waiter.
std::vector<Clock::SteadyTime> ManualClock::Deadlines() const {
  std::vector<SteadyTime> out;
  {
    std::lock_guard lk(mu_);
    for (const Waiter& w : waiters_) out.push_back(w.deadline);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Matches only a waiter whose deadline equals the given one exactly.
bool ManualClock::AwaitDeadline(SteadyTime deadline, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return waitersChanged_.wait_for(lk, limit, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter& w) { return w.deadline == deadline; });
  });
}

bool ManualClock::AwaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return waitersChanged_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
}

std::vector<std::chrono::nanoseconds> ManualClock::Pauses() const {
  std::lock_guard lk(mu_);
  return pauses_;
}

void ManualClock::OnPause(std::function<void(std::chrono::nanoseconds)> fn) {
  std::lock_guard lk(mu_);
  onPause_ = std::move(fn);
}

}  // namespace corvane::testing
