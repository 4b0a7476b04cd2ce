#include "bridge_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/duration.hpp"
#include "zelk/uuid.hpp"

namespace corvane::ctl {

namespace {

constexpr const char* kInbox = "corvane-ctl";
// Answers and events waiting to be read; the event topic can be busy.
constexpr size_t kInboxCapacity = 256;

zelk::TransportTimings Timings(std::chrono::milliseconds timeout) {
  zelk::TransportTimings t;
  t.startFailRetryCount = 2;  // one attempt: an operator waits at the prompt
  t.startRetryUnit = std::chrono::milliseconds(0);
  t.connectTimeout = timeout;
  t.subscribeTimeout = timeout;
  t.syncPublishTimeout = timeout;
  return t;
}

}  // namespace

BridgeClient::BridgeClient(BrokerAddress broker, std::chrono::milliseconds timeout)
    : broker_(std::move(broker)), timeout_(timeout) {
  loop_.Start();
  const std::string id = zelk::NewUuidV4().substr(0, 8);
  responseTopic_ = "pt:j1/mt:rsp/rt:app/rn:corvane_ctl/ad:" + id;
  transport_ = zelk::NewMqttTransport(loop_, fmt::format("tcp://{}:{}", broker_.host, broker_.port),
                                      "corvane-ctl-" + id, broker_.username, broker_.password, true,
                                      1, 1, Timings(timeout));
  inbox_ = std::make_shared<zelk::MessageCh>(kInboxCapacity, zelk::kMessageQueueBytes);
  transport_->RegisterChannel(kInbox, inbox_);
}

BridgeClient::~BridgeClient() {
  transport_->UnregisterChannel(kInbox);
  transport_->Stop();
  transport_.reset();
  loop_.Stop();
}

Status BridgeClient::Connect() {
  if (auto st = transport_->Start(); !st)
    return Fail(fmt::format("can't connect to the local broker at {}:{} as \"{}\": {}",
                            broker_.host, broker_.port, broker_.username, st.error().text()));
  for (const std::string& topic : {responseTopic_, std::string(kEventTopic)}) {
    if (auto st = transport_->Subscribe(topic); !st)
      return Fail(fmt::format("can't subscribe to {}: {}", topic, st.error().text()));
  }
  return {};
}

Status BridgeClient::Publish(zelk::ZelkMessage& cmd) {
  cmd.ResponseToTopic = responseTopic_;
  cmd.Source = "corvane-ctl";
  zelk::Address addr;
  if (auto a = zelk::NewAddressFromString(kCommandTopic)) addr = *a;
  if (auto st = transport_->PublishSync(addr, cmd); !st)
    return Fail(fmt::format("can't send {}: {}", cmd.Type, st.error().text()));
  return {};
}

Error BridgeClient::NoAnswer() const {
  return Error(fmt::format(
      "no answer from corvane within {} (is it running? it takes commands once its message "
      "exchange has started)",
      FormatDuration(timeout_)));
}

Result<zelk::ZelkMessage> BridgeClient::Ask(zelk::ZelkMessage cmd) {
  auto outcome = Tell(std::move(cmd));
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->answer) return Fail("corvane took the command but sent no answer");
  return std::move(*outcome->answer);
}

Result<Outcome> BridgeClient::Tell(zelk::ZelkMessage cmd) {
  const bool isBarrier = cmd.Type == kDiagnosticsCommand;
  if (auto st = Publish(cmd); !st) return std::unexpected(st.error());
  std::string barrierUid;
  if (!isBarrier) {
    auto barrier = zelk::NewStringMessage(kDiagnosticsCommand, "corvane", "");
    if (auto st = Publish(barrier); !st) return std::unexpected(st.error());
    barrierUid = barrier.UID;
  }
  Outcome out;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!out.taken) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = inbox_->recv_for(left);
    if (!m) break;
    if (!*m || !(*m)->Payload) continue;
    const zelk::ZelkMessage& msg = *(*m)->Payload;
    if (msg.CorrelationID == cmd.UID && !out.answer) {
      out.answer = msg;
      out.taken = true;
    } else if (!barrierUid.empty() && msg.CorrelationID == barrierUid) {
      out.taken = true;
    }
  }
  if (!out.taken) return std::unexpected(NoAnswer());
  return out;
}

std::optional<zelk::ZelkMessage> BridgeClient::WaitForEvent(const std::string& type) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = inbox_->recv_for(left);
    if (!m) return std::nullopt;
    if (*m && (*m)->Payload && (*m)->Topic == kEventTopic && (*m)->Payload->Type == type)
      return *(*m)->Payload;
  }
}

}  // namespace corvane::ctl
