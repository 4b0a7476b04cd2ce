/*
 * Adds drops to a pending count under a lock and logs them once the interval since the last
 * warning has passed.
 */
#include "utils/drop_report.hpp"

#include <spdlog/spdlog.h>

namespace corvane {

bool DropReport::Dropped(uint64_t n, Clock::time_point now) {
  if (n == 0) return false;
  uint64_t count = 0;
  {
    std::lock_guard lk(mu_);
    pending_ += n;
    if (last_ && now - *last_ < every_) return false;
    last_ = now;
    count = pending_;
    pending_ = 0;
  }
  // Logged outside the lock so a slow log sink does not hold up other callers.
  spdlog::warn("{} ({} dropped)", line_, count);
  return true;
}

}  // namespace corvane
