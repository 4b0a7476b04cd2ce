#pragma once
// DropReport: warns about dropped messages at a bounded rate. The first drop is reported at
// once; later ones at most once per interval, each warning with the number dropped since the
// previous warning. Counting for diagnostics is the caller's.
// Thread-safety: every member is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "utils/clock.hpp"

namespace corvane {

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;  // the type of corvane::Clock::Now()

  // `line` is the warning's text; the count follows it.
  explicit DropReport(std::string line, std::chrono::milliseconds every = std::chrono::seconds(10))
      : line_(std::move(line)), every_(every) {}
  DropReport(const DropReport&) = delete;
  DropReport& operator=(const DropReport&) = delete;

  // `n` more messages were dropped; true when this call logged the warning.
  bool Dropped(uint64_t n = 1, Clock::time_point now = RealClock()->Now());

 private:
  const std::string line_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;  // guarded by mu_
  uint64_t pending_ = 0;                   // guarded by mu_
};

}  // namespace corvane
