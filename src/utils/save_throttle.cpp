/*
 * Rate-limits calls to write_. Request writes at once when the last write is at least every_ old.
 * Otherwise it marks the write pending and wakes a task, started on first need, that writes once
 * every_ has passed since last_. mu_ guards the shared state, and write_ always runs outside it.
 */
#include "utils/save_throttle.hpp"

namespace corvane {

SaveThrottle::SaveThrottle(std::function<Status()> write, std::chrono::nanoseconds every,
                           std::shared_ptr<Clock> clock)
    : write_(std::move(write)), every_(every), clock_(clock ? std::move(clock) : RealClock()) {}

SaveThrottle::~SaveThrottle() {
  (void)Flush();
  std::jthread task;
  {
    std::lock_guard lk(mu_);
    // The task is moved out under mu_ and joined without it, because run needs mu_ to return.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

Status SaveThrottle::Request() {
  {
    std::lock_guard lk(mu_);
    const auto now = clock_->Now();
    // With every_=1s and the last write at t=10s, a request at 10.4s only sets pending_, and the
    // task writes near 11s.
    if (last_ && now - *last_ < every_) {
      pending_ = true;
      if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
      cv_.notify_all();
      return {};
    }
    last_ = now;
    pending_ = false;
  }
  return write_();
}

Status SaveThrottle::Flush() {
  {
    std::lock_guard lk(mu_);
    if (!pending_) return {};
    pending_ = false;
    last_ = clock_->Now();
  }
  cv_.notify_all();
  return write_();
}

void SaveThrottle::Superseded() {
  {
    std::lock_guard lk(mu_);
    pending_ = false;
  }
  cv_.notify_all();
}

bool SaveThrottle::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void SaveThrottle::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    clock_->WaitUntil(cv_, lk, st, Clock::SteadyTime::max(), [&] { return pending_; });
    if (st.stop_requested()) return;
    // Wait for the end of the interval, unless what waits is written meanwhile.
    if (clock_->WaitUntil(cv_, lk, st, *last_ + every_, [&] { return !pending_; })) continue;
    if (st.stop_requested()) return;
    // Clearing pending_ and setting last_ before unlocking lets a request that arrives during the
    // write start a new interval.
    pending_ = false;
    last_ = clock_->Now();
    lk.unlock();
    (void)write_();
    lk.lock();
  }
}

}  // namespace corvane
