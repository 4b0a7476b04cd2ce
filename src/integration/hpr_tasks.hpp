#pragma once
// Runs the tasks the report endpoint answers with: restart, configuration update and interval
// update are the bridge's own; every other task goes into the exchange's cloud queue as if it
// had come from the cloud.
// Thread-safety: Run and ReconfigureCV may be called from any thread; the queue is swapped under
// a lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/config.hpp"
#include "client/client_intf.hpp"
#include "hub/report.hpp"
#include "utils/clock.hpp"
#include "utils/exit.hpp"
#include "zelk/message.hpp"

namespace corvane::integration {

class HprTaskRunner {
 public:
  using IntervalFn = std::function<void(int64_t seconds)>;

  // `exitDelay` is the pause between the restart log line and the exit, taken on `clock`.
  HprTaskRunner(app::Config& config, ExitFn exitFn, std::chrono::milliseconds exitDelay,
                IntervalFn updateInterval, Clock& clock = *RealClock())
      : config_(config),
        exitFn_(std::move(exitFn)),
        exitDelay_(exitDelay),
        updateInterval_(std::move(updateInterval)),
        clock_(clock) {}

  void SetTaskSink(client::BrokerMessageSink sink);
  // In order; a task that fails costs only itself, a restart or saved update ends the run.
  void Run(const std::vector<hub::Task>& tasks);
  // Saves the changed configuration and ends the process with status 0; returns only when the
  // update is refused or the configuration could not be saved.
  void ReconfigureCV(const app::ConfigData& update);

 private:
  enum class Outcome { Next, Forward, Exited };

  Outcome RunOwnTask(const zelk::ZelkMessage& msg);
  // Exited when the process end was requested (only returns in tests).
  Outcome Reconfigure(const app::ConfigData& update);

  app::Config& config_;
  const ExitFn exitFn_;
  const std::chrono::milliseconds exitDelay_;
  const IntervalFn updateInterval_;
  Clock& clock_;

  std::mutex mu_;
  client::BrokerMessageSink taskSink_;  // guarded by mu_
};

}  // namespace corvane::integration
