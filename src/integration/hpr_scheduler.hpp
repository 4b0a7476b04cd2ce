#pragma once
// When the hub report runs: once shortly after Start, then every interval. The interval is in
// seconds of the report clock (`second`, shortened in tests); kHprDisabled arms nothing.
// Threads: one thread of its own, started by the first Start and kept until Stop; the report
// runs on it. Time is read and waited on through the given clock. Thread-safety: every public
// member is safe from any thread, the report callback excepted (it must not call back into the
// scheduler's Stop).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/clock.hpp"

namespace corvane::integration {

inline constexpr int64_t kHprDisabled = -1;

class HprScheduler {
 public:
  using TimePoint = Clock::SteadyTime;

  HprScheduler(std::chrono::milliseconds second, std::chrono::milliseconds firstReportDelay,
               int64_t interval, std::function<void()> report, const Clock& clock = *RealClock());
  ~HprScheduler();
  HprScheduler(const HprScheduler&) = delete;
  HprScheduler& operator=(const HprScheduler&) = delete;

  // Arms the first report after the start delay and the periodic one, or nothing when disabled.
  void Start();
  // Before Start the value is only kept. A disabled scheduler starts again (true is returned);
  // -1 disarms; any other value re-arms the period from now.
  bool SetInterval(int64_t seconds);
  int64_t Interval() const;
  // Ends the thread after a running report; nothing is armed afterwards.
  void Stop();

  // The earliest armed report, none when nothing will run.
  std::optional<TimePoint> NextReport() const;
  // Returns once no report started by the scheduler is running.
  void WaitIdle();

 private:
  void StartLocked();
  void Loop(std::stop_token st);

  const std::chrono::milliseconds second_;
  const std::chrono::milliseconds firstReportDelay_;
  const std::function<void()> report_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t interval_;
  bool started_ = false;
  bool changed_ = false;
  bool reporting_ = false;
  std::optional<TimePoint> nextTick_;
  std::optional<TimePoint> firstReport_;
  std::jthread ticker_;
};

}  // namespace corvane::integration
