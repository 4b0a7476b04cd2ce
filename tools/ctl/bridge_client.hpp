#pragma once
// corvane-ctl's side of the bridge's command API: one connection to the hub's local broker, a
// private response topic, and commands matched to their answers by correlation id.
//
// Some commands have no answer. To know that the daemon took one, a diagnostics request goes
// right behind it: the daemon handles its command topic one message at a time, in order, so
// the diagnostics answer arriving means the command before it was handled (and that any answer
// it has was sent first).
// Thread-safety: one user thread.

#include <chrono>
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

  // Connects and subscribes to the private response topic and the bridge's event topic.
  Status Connect();

  // Sends `cmd` (its response topic is set here) and waits for its answer.
  // "no answer from corvane within 5s" when none comes in time.
  Result<zelk::ZelkMessage> Ask(zelk::ZelkMessage cmd);
  // Sends `cmd` followed by a diagnostics request; returns once either has been answered.
  Result<Outcome> Tell(zelk::ZelkMessage cmd);
  // The next event of `type` on the bridge's event topic within the time-out.
  std::optional<zelk::ZelkMessage> WaitForEvent(const std::string& type);

  const std::string& responseTopic() const { return responseTopic_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  Status Publish(zelk::ZelkMessage& cmd);
  Error NoAnswer() const;

  EventLoop loop_{"ctl"};
  BrokerAddress broker_;
  std::chrono::milliseconds timeout_;
  std::string responseTopic_;
  std::shared_ptr<zelk::MqttTransport> transport_;
  std::shared_ptr<zelk::MessageCh> inbox_;
};

}  // namespace corvane::ctl
