#include "support/manual_clock.hpp"

namespace corvane::testing {

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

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
  std::lock_guard lk(mu_);
  now_ += d;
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
