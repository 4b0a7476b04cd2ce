/*
 * Runs the hub report on one background thread: once after the first-report delay, then every
 * interval units of the report clock. Start and SetInterval set the two deadlines under mu_, then
 * set changed_ and notify. Loop waits on the clock until the earliest deadline or a change, then
 * runs the callback with mu_ released. reporting_ marks that window for WaitIdle. Stop requests
 * the stop, joins unless it is called from the thread itself, and clears both deadlines.
 */
#include "integration/hpr_scheduler.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace corvane::integration {
namespace {

using Duration = HprScheduler::TimePoint::duration;

// Longest period the scheduler arms: far beyond any usable interval, short enough that adding
// it to the clock's present can never overflow.
constexpr Duration kLongestPeriod = std::chrono::hours(24 * 365 * 100);

// `count` units of the report clock, saturated to [1 ns, kLongestPeriod] instead of wrapping.
Duration Period(std::chrono::milliseconds unit, int64_t count) {
  // The unit is clamped before conversion so that its nanosecond count cannot overflow.
  const auto unitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::min(unit, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPeriod)));
  int64_t ns = 0;
  if (count <= 0 || unitNs.count() <= 0) return Duration(1);
  // One second of 1000 ms times 4e9 gives 4e18 ns. That fits in int64 but exceeds about 3.15e18 ns
  // (100 years), so kLongestPeriod is returned.
  if (__builtin_mul_overflow(unitNs.count(), count, &ns) || ns > kLongestPeriod.count())
    return kLongestPeriod;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

HprScheduler::HprScheduler(std::chrono::milliseconds second,
                           std::chrono::milliseconds firstReportDelay, int64_t interval,
                           std::function<void()> report, const Clock& clock)
    : second_(second),
      firstReportDelay_(firstReportDelay),
      report_(std::move(report)),
      clock_(clock),
      interval_(interval) {}

HprScheduler::~HprScheduler() {
  Stop();
}

void HprScheduler::Stop() {
  ticker_.request_stop();
  cv_.notify_all();
  // Joining from the ticker thread itself would deadlock, so it is skipped there. The join runs
  // without mu_ because the loop needs mu_ to wake up and exit.
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
  std::lock_guard lock(mu_);
  nextTick_.reset();
  firstReport_.reset();
}

int64_t HprScheduler::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

std::optional<HprScheduler::TimePoint> HprScheduler::NextReport() const {
  std::lock_guard lock(mu_);
  if (nextTick_ && firstReport_) return std::min(*nextTick_, *firstReport_);
  return nextTick_ ? nextTick_ : firstReport_;
}

void HprScheduler::WaitIdle() {
  std::unique_lock lock(mu_);
  // Woken by the notify after each report, and by Start, SetInterval and Stop.
  cv_.wait(lock, [&] { return !reporting_; });
}

void HprScheduler::Start() {
  std::lock_guard lock(mu_);
  StartLocked();
}

// Requires mu_ to be held. started_ lets a later SetInterval re-arm the scheduler, and changed_
// makes a waiting loop recompute its deadline.
void HprScheduler::StartLocked() {
  started_ = true;
  changed_ = true;
  spdlog::info("<hpr> Starting HPR service . Report interval = {}", interval_);
  if (interval_ == kHprDisabled) {
    nextTick_.reset();
    cv_.notify_all();
    spdlog::info("<hpr> HPR service is disabled");
    return;
  }
  const auto now = clock_.Now();
  nextTick_ = now + Period(second_, interval_);
  firstReport_ = now + firstReportDelay_;
  // One thread for the life of the scheduler: a restart only re-arms it.
  if (!ticker_.joinable()) ticker_ = std::jthread([this](std::stop_token st) { Loop(st); });
  cv_.notify_all();
  spdlog::info("<hpr> HPR service started");
}

bool HprScheduler::SetInterval(int64_t seconds) {
  std::lock_guard lock(mu_);
  const bool wasDisabled = interval_ == kHprDisabled;
  interval_ = seconds;
  if (!started_) return false;
  // Leaving the disabled state is a full start, including the first-report delay. true tells the
  // caller to refresh what Start would set up.
  if (wasDisabled) {
    StartLocked();
    return true;
  }
  if (seconds == kHprDisabled) {
    nextTick_.reset();
    firstReport_.reset();
  } else {
    // The period restarts from now, and a pending first report keeps its time.
    nextTick_ = clock_.Now() + Period(second_, seconds);
  }
  changed_ = true;
  cv_.notify_all();
  return false;
}

void HprScheduler::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    TimePoint due = TimePoint::max();  // nothing armed: only a change wakes the loop
    if (nextTick_) due = *nextTick_;
    if (firstReport_) due = std::min(due, *firstReport_);
    // changed_ is cleared before the wait, so only changes made after this point interrupt it.
    changed_ = false;
    clock_.WaitUntil(cv_, lock, st, due, [&] { return changed_; });
    if (st.stop_requested()) return;
    if (changed_) continue;  // re-armed or disabled meanwhile: look again
    const auto now = clock_.Now();
    bool run = false;
    if (firstReport_ && *firstReport_ <= now) {
      firstReport_.reset();
      run = true;
    }
    if (nextTick_ && *nextTick_ <= now) {
      // Ticks missed while a report was running are dropped, not queued up.
      const auto period = Period(second_, interval_);
      *nextTick_ += period * ((now - *nextTick_) / period + 1);
      run = true;
    }
    if (!run) continue;
    // mu_ is released during the report so Start, SetInterval and Stop are not blocked. Stop's
    // join then waits for the report to end.
    reporting_ = true;
    lock.unlock();
    report_();
    lock.lock();
    reporting_ = false;
    cv_.notify_all();
  }
}

}  // namespace corvane::integration
