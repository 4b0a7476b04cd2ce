/*
 * Runs the tasks the report endpoint answers with. Run parses every task into a message, handles
 * the bridge's own commands (restart, configuration update, interval update) in place, and hands
 * each other message to the task sink as a broker message. The sink is copied under mu_ once per
 * run, so a SetTaskSink during a run only affects later runs.
 */
#include "integration/hpr_tasks.hpp"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

namespace corvane::integration {

void HprTaskRunner::SetTaskSink(client::BrokerMessageSink sink) {
  std::lock_guard lock(mu_);
  taskSink_ = std::move(sink);
}

// All payloads are parsed before the sink is checked. A payload that fails to parse is skipped
// without a log line, and a message with no topic takes the task's topic. With no sink every task
// is dropped, the bridge's own commands included.
void HprTaskRunner::Run(const std::vector<hub::Task>& tasks) {
  std::vector<zelk::ZelkMessage> msgs;
  for (const hub::Task& t : tasks) {
    spdlog::debug("<hpr> Preparing new task");
    auto parsed = zelk::NewMessageFromBytes(t.Payload);
    if (!parsed.ok()) continue;
    zelk::ZelkMessage m = std::move(*parsed.msg);
    if (m.Topic.empty()) m.Topic = t.Topic;
    msgs.push_back(std::move(m));
  }
  client::BrokerMessageSink queue;
  {
    std::lock_guard lock(mu_);
    queue = taskSink_;
  }
  if (!queue) {
    spdlog::info("<hpr> Task channel is empty.New task was dropped ");
    return;
  }
  for (const zelk::ZelkMessage& m : msgs) {
    spdlog::info("<hpr> Executing new task.Topic {} , service = {} , type = {} ", m.Topic,
                 m.Service, m.Type);
    // Exited ends the whole run, so tasks after a restart or a saved update are never run. Next
    // means the task was handled or refused here and nothing is published.
    const Outcome outcome = RunOwnTask(m);
    if (outcome == Outcome::Exited) return;
    if (outcome == Outcome::Next) continue;

    auto bytes = m.SerializeToJson();
    if (!bytes) {
      spdlog::error("<hpr> Something wrong with task format.Err:{}", bytes.error());
      continue;
    }
    // A task still without a topic after the fallback above is dropped without a log line.
    if (m.Topic.empty()) continue;
    if (queue(client::BrokerMessage{m.Topic, std::move(*bytes), 1, true})) {
      spdlog::debug("<hpr> HPR task is published to mex channel");
    } else {
      spdlog::error("<hpr> HPT task can't be published . Queue is full");
    }
  }
}

// Only service "corvane" is looked at. Its unknown types fall through to Forward and are published
// like any other task.
HprTaskRunner::Outcome HprTaskRunner::RunOwnTask(const zelk::ZelkMessage& m) {
  if (m.Service != "corvane") return Outcome::Forward;
  if (m.Type == "cmd.corvane.restart") {
    spdlog::warn("<hpr> Restart command from HPR. Restarting Corvane");
    clock_.Pause({}, exitDelay_);
    exitFn_(1);
    return Outcome::Exited;
  }
  if (m.Type == "cmd.corvane.update_config") {
    app::ConfigData update;
    // The empty, non-JSON and non-object cases and the decode result all become one Status. Any
    // failure refuses only this task.
    Status st = [&]() -> Status {
      if (m.ValueObj.empty()) return Fail("unexpected end of JSON input");
      auto j = nlohmann::json::parse(m.ValueObj, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded()) return Fail("invalid JSON in config update");
      if (!j.is_object()) return Fail("json: cannot unmarshal non-object into Config");
      return app::DecodeConfig(j, update);
    }();
    if (!st) {
      spdlog::error("<hpr> Incompatible config update request {}", st.error());
      return Outcome::Next;
    }
    return Reconfigure(update);
  }
  if (m.Type == "cmd.corvane.update_hpr_interval") {
    // A value that does not read as an integer is ignored without a log line, and the callback
    // decides whether to keep it.
    if (auto v = m.GetIntValue()) updateInterval_(*v);
    return Outcome::Next;
  }
  return Outcome::Forward;
}

void HprTaskRunner::ReconfigureCV(const app::ConfigData& update) {
  (void)Reconfigure(update);
}

HprTaskRunner::Outcome HprTaskRunner::Reconfigure(const app::ConfigData& u) {
  spdlog::warn("<hpr> Reconfiguring and restarting CV ");
  // A refused update returns Next, so nothing is published for it. The restart command exits with
  // 1, this path with 0.
  if (auto st = config_.ApplyUpdate(u); !st) {
    spdlog::error("<hpr> Incompatible config update request {}", st.error());
    return Outcome::Next;
  }
  // A configuration that could not be saved leaves the process running; the task then goes on
  // like any other.
  if (!config_.Save()) return Outcome::Forward;
  (void)config_.FlushSaves();  // the user routes a command changed a moment ago, too
  spdlog::warn("<hpr> Restarting Corvane");
  clock_.Pause({}, exitDelay_);
  exitFn_(0);
  return Outcome::Exited;
}

}  // namespace corvane::integration
