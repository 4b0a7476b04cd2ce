#pragma once
// What the bridge's broker clients and the bus transport share about keeping an MQTT link:
// stop-aware waits on the library's tokens, many-topic subscriptions and their refusals, the
// re-subscription task with its back-off schedule, and a connect loop with pauses. Log texts
// stay with the callers; these pieces only decide and wait.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>

#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "utils/token_keeper.hpp"

namespace corvane::mqttlink {

using Ms = std::chrono::milliseconds;

// The error of a failed library call.
Error ErrorOf(const std::exception& e);

// Waits for `tok` up to `timeout` (Ms::max(): no bound of ours), looking at `st` every `step`.
// True when the operation completed; false on time-out or stop. Throws what the token's own
// wait throws when the operation failed.
bool WaitToken(const mqtt::token_ptr& tok, Ms timeout, std::stop_token st, Ms step);

// A refusal of a single subscription: the library throws with return code 128 (SUBACK 0x80).
bool IsRefusal(const mqtt::exception& e);

struct ManySubscribed {
  bool completed = false;                            // false: timed out or stopped
  std::vector<std::pair<std::string, int>> refused;  // topic, reason code (0x80 and above)
};

// Subscribes every (topic, QoS) in one request and waits as WaitToken does. A many-topic
// request succeeds even when the broker refuses some of its topics: those are listed. Throws
// mqtt::exception when the request failed.
ManySubscribed SubscribeMany(mqtt::async_client& client, TokenKeeper& kept,
                             const std::vector<std::pair<std::string, int>>& topics, Ms timeout,
                             std::stop_token st, Ms step);

// When a re-subscription that failed is tried again.
struct ResubscribeSchedule {
  Ms shortPause{2000};  // after each of the first failures
  Ms longPause{10000};  // from the longAfter-th failure on
  int longAfter = 10;
  int attempts = 0;  // 0: until one succeeds or the task is stopped

  Ms PauseAfter(int failures) const { return failures < longAfter ? shortPause : longPause; }
};

// Info lines of the re-subscription task; an empty one is not written.
struct ResubscribeNotes {
  std::string stopping;    // the task saw its stop request
  std::string cancelling;  // before Cancel stops a running task
  std::string cancelled;   // after it has ended
};

inline constexpr const char* kResubscribeStopped = "subscription task stopped";

// Runs the re-subscription after a connection on a task of its own, so that a connection-lost
// callback can stop it at once without waiting. One task at a time.
// Thread-safety: every member is safe from any thread; Interrupt also from library callbacks.
class Resubscriber {
 public:
  using Attempt = std::function<Status(std::stop_token)>;

  explicit Resubscriber(ResubscribeSchedule schedule, ResubscribeNotes notes = {});
  ~Resubscriber();
  Resubscriber(const Resubscriber&) = delete;
  Resubscriber& operator=(const Resubscriber&) = delete;

  // Stops a running task, then calls `attempt` on a new one with the schedule's pauses until
  // it succeeds, the schedule's attempts are used up (their last error) or the task is stopped
  // (kResubscribeStopped), and returns that. Stopping `outer` stops the task too.
  Status Run(Attempt attempt, std::stop_token outer = {});
  // Stops a running task and waits until it has ended.
  void Cancel();
  // Asks a running task to stop and returns at once.
  void Interrupt();

 private:
  void stopTask();  // with mu_ held
  void loop(std::stop_token st, const Attempt& attempt, const std::shared_ptr<Chan<Error>>& errC);

  const ResubscribeSchedule schedule_;
  const ResubscribeNotes notes_;
  std::mutex mu_;  // starting and stopping the task
  std::jthread task_;
  std::mutex stopMu_;  // only for copying stop_, so Interrupt never waits for the task
  std::stop_source stop_{std::nostopstate};
};

inline constexpr int kNoLimit = 0;

// Calls `attempt` until it succeeds, `st` is stopped or `attempts` (kNoLimit: no bound) have
// failed. After failure n (from 1) `afterFailure(n, error)` writes the caller's log lines and
// gives the pause before the next attempt, taken also after the last one, or nothing to give up
// at once; `beforeRetry` runs after each pause. Returns success or the last error.
Status RetryWithPauses(std::stop_token st, int attempts, const std::function<Status()>& attempt,
                       const std::function<std::optional<Ms>(int, const Error&)>& afterFailure,
                       const std::function<void()>& beforeRetry = {});

}  // namespace corvane::mqttlink
