#pragma once
// SaveThrottle: keeps the rewrites of one file that peers ask for (commands, report tasks) to
// one per interval, so that no peer can wear the hub's flash. A request after a quiet interval
// writes at once; requests within the interval after that write are joined into one write when
// the interval ends, made by a task of its own (started on first need). Flush writes what is
// waiting at once (before the process ends on purpose).
// Thread-safety: every member is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace corvane {

class SaveThrottle {
 public:
  // `write` writes the whole current state (it may skip a write that would change nothing).
  SaveThrottle(std::function<Status()> write, std::chrono::nanoseconds every,
               std::shared_ptr<Clock> clock);
  // Writes what is waiting, then ends the task.
  ~SaveThrottle();
  SaveThrottle(const SaveThrottle&) = delete;
  SaveThrottle& operator=(const SaveThrottle&) = delete;

  // Writes now and returns the outcome, or (within the interval after the last write) marks a
  // write to come and returns ok; a later write's failure is logged by `write`.
  Status Request();
  // Writes now when a write is waiting.
  Status Flush();
  // The whole state is about to be written by other means: what is waiting is covered.
  void Superseded();
  bool Pending() const;

 private:
  void run(std::stop_token st);

  const std::function<Status()> write_;
  const std::chrono::nanoseconds every_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::SteadyTime> last_;  // guarded by mu_: this throttle's last write
  bool pending_ = false;                   // guarded by mu_
  std::jthread task_;                      // guarded by mu_
};

}  // namespace corvane
