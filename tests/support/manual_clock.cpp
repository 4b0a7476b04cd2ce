#include "support/manual_clock.hpp"

namespace corvane::testing {

Clock::SteadyTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

TimePoint ManualClock::WallNow() const {
  constexpr TimePoint kWallStart{std::chrono::seconds(1767225600)};
  std::lock_guard lk(mu_);
  return kWallStart +
         std::chrono::duration_cast<TimePoint::duration>(now_ - SteadyTime{std::chrono::hours(1)});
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
