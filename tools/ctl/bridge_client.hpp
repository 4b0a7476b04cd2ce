#pragma once
// corvane-ctl's side of the bridge's command API: one connection to the hub's local broker, a
// private response topic, and commands matched to their answers by correlation id.
//
// Some commands have no answer. To know that the daemon took one, a diagnostics request goes
// right behind it: the daemon handles its command topic one message at a time, in order, and
// answers a command it does not run (unknown, refused, dropped from a full queue) with an error
// report on our response topic before it gets to the request behind, so the diagnostics answer
// arriving alone means the command before it was handled (and that any answer it has was sent
// first). A request behind that is itself dropped proves nothing and is sent again.
// Thread-safety: one user thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "utils/event_loop.hpp"
#include "zelk/message.hpp"
#include "zelk/transport.hpp"

namespace corvane::ctl {

inline constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";
inline constexpr const char* kDiagnosticsCommand = "cmd.corvane.get_diagnostics";
// What corvane answers a command it does not run with (str_map: op, op_status, op_error).
inline constexpr const char* kErrorReport = "evt.corvane.error_report";
// The largest payload corvane takes in; a larger one is skipped unread, so it could not even
// be refused.
inline constexpr size_t kMaxCommandBytes = size_t{1} << 20;

struct BrokerAddress {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
};

struct Outcome {
  std::optional<zelk::ZelkMessage> answer;  // the command's own answer, when it has one
  bool taken = false;                       // the daemon is known to have handled the command
};

class BridgeClient {
 public:
  BridgeClient(BrokerAddress broker, std::chrono::milliseconds timeout);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Connects and subscribes to the private response topic and the bridge's event topic. A
  // broker that refuses the user name or password gives an error that starts "not authorised".
  Status Connect();

  // Sends `cmd` (its response topic is set here) and waits for its answer, which may be an error
  // report. "no answer from corvane within 5s" when none comes in time.
  Result<zelk::ZelkMessage> Ask(zelk::ZelkMessage cmd);
  // Sends `cmd` followed by a diagnostics request; returns once the command is answered or the
  // request behind it is.
  Result<Outcome> Tell(zelk::ZelkMessage cmd);
  // The next event of `type` on the bridge's event topic within the time-out, counting those
  // that came while an earlier call waited for an answer.
  std::optional<zelk::ZelkMessage> WaitForEvent(const std::string& type);
  // Sends `cmd`, which restarts corvane by design, then asks for diagnostics until a corvane
  // whose start time is not `startTime` answers, within `within`: nothing then. An answer to
  // `cmd` itself (its refusal) is returned.
  Result<std::optional<zelk::ZelkMessage>> TellRestart(zelk::ZelkMessage cmd,
                                                       const std::string& startTime,
                                                       std::chrono::milliseconds within);

  const std::string& responseTopic() const { return responseTopic_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  Status Publish(zelk::ZelkMessage& cmd);
  // The next readable message before `until`; events on the bridge's event topic are also kept
  // for WaitForEvent.
  std::optional<zelk::ZelkMessage> Next(Deadline until);
  Error NoAnswer() const;

  EventLoop loop_{"ctl"};
  BrokerAddress broker_;
  std::chrono::milliseconds timeout_;
  std::string responseTopic_;
  std::shared_ptr<zelk::MqttTransport> transport_;
  std::shared_ptr<zelk::MessageCh> inbox_;
  std::deque<zelk::ZelkMessage> events_;  // events not yet looked at by WaitForEvent
};

}  // namespace corvane::ctl
