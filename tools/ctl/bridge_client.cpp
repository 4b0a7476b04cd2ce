/*
 * Connects corvane-ctl to the hub's local broker through an MqttTransport that runs on the
 * client's own event loop. Everything that arrives on the private response topic or the bridge's
 * event topic lands in one inbox queue. Next reads that queue and also keeps event-topic messages
 * in events_ for WaitForEvent. Connect must succeed before Ask, Tell or TellRestart are used. Tell
 * and TellRestart decide when a command has been handled by sending diagnostics requests and
 * matching answers by correlation id.
 */
#include "bridge_client.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "utils/duration.hpp"
#include "zelk/uuid.hpp"

namespace corvane::ctl {

namespace {

// Channel name under which the inbox is registered in the constructor and unregistered in the
// destructor.
constexpr const char* kInbox = "corvane-ctl";
// Answers and events waiting to be read; the event topic can be busy.
constexpr size_t kInboxCapacity = 256;

// Bounds every transport step by the operator's timeout. A zero retry unit means a failed start
// does not pause before giving up.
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

// The loop is started before the transport is made on it. The 8-character id goes into both the
// response topic and the client id, so two ctl instances on one broker get separate answers. The
// inbox is registered before Connect subscribes, so nothing that arrives after the subscription is
// missed.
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

// Unregistering first stops the loop from feeding the inbox. The transport is stopped and released
// while its loop still runs, and only then is the loop stopped.
BridgeClient::~BridgeClient() {
  transport_->UnregisterChannel(kInbox);
  transport_->Stop();
  transport_.reset();
  loop_.Stop();
}

// A failed Start is sorted by its error text: a credential refusal gets its own "not authorised"
// message, and any other failure carries the transport's reason.
Status BridgeClient::Connect() {
  if (auto st = transport_->Start(); !st) {
    const std::string& why = st.error().text();
    // The broker's CONNACK says so (code 4 or 5): a wrong user name or password.
    if (why.find("not authorised") != std::string::npos ||
        why.find("bad user name or password") != std::string::npos)
      return Fail(fmt::format(
          "not authorised: the local broker at {}:{} refused user \"{}\" with this password",
          broker_.host, broker_.port, broker_.username));
    return Fail(fmt::format("can't connect to the local broker at {}:{} as \"{}\": {}",
                            broker_.host, broker_.port, broker_.username, why));
  }
  // Subscribes to the response topic, then the event topic. The first failure ends Connect, so a
  // success means both subscriptions are in place.
  for (const std::string& topic : {responseTopic_, std::string(kEventTopic)}) {
    if (auto st = transport_->Subscribe(topic); !st)
      return Fail(fmt::format("can't subscribe to {}: {}", topic, st.error().text()));
  }
  return {};
}

// Changes the caller's message in place, so Tell's later correlation checks see the same UID that
// went out. If serialization fails, the size check is skipped and the publish still goes ahead.
Status BridgeClient::Publish(zelk::ZelkMessage& cmd) {
  cmd.ResponseToTopic = responseTopic_;
  cmd.Source = "corvane-ctl";
  if (auto bytes = cmd.SerializeToJson(); bytes && bytes->size() > kMaxCommandBytes)
    return Fail(fmt::format("{} is too large for corvane ({} bytes, at most {})", cmd.Type,
                            bytes->size(), kMaxCommandBytes));
  zelk::Address addr;
  if (auto a = zelk::NewAddressFromString(kCommandTopic)) addr = *a;
  if (auto st = transport_->PublishSync(addr, cmd); !st)
    return Fail(fmt::format("can't send {}: {}", cmd.Type, st.error().text()));
  return {};
}

// The timeout is formatted into the message, for example "5s" for 5000 ms.
Error BridgeClient::NoAnswer() const {
  return Error(fmt::format(
      "no answer from corvane within {} (is it running? it takes commands once its message "
      "exchange has started)",
      FormatDuration(timeout_)));
}

// A Tell outcome without an answer means the barrier came back alone, so the command was handled
// but said nothing.
Result<zelk::ZelkMessage> BridgeClient::Ask(zelk::ZelkMessage cmd) {
  auto outcome = Tell(std::move(cmd));
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->answer) return Fail("corvane took the command but sent no answer");
  return std::move(*outcome->answer);
}

// The remaining time is recomputed on every round, so skipped messages never stretch the wait past
// `until`. Every event is also returned to the caller, and Tell and TellRestart pass it over
// because its correlation id matches nothing they sent.
std::optional<zelk::ZelkMessage> BridgeClient::Next(Deadline until) {
  // Events kept for WaitForEvent; the event topic can be busy, so only the latest.
  constexpr size_t kKeptEvents = 64;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = inbox_->recv_for(left);
    if (!m) return std::nullopt;
    // Empty entries and messages whose payload did not parse are skipped, and the loop waits
    // again.
    if (!*m || !(*m)->Payload) continue;
    if ((*m)->Topic == kEventTopic) {
      // Drops the oldest kept event, so at most 64 are held.
      if (events_.size() >= kKeptEvents) events_.pop_front();
      events_.push_back(*(*m)->Payload);
    }
    return *(*m)->Payload;
  }
}

// Traced for a timeout of 5 s: the command and one barrier are published, and then the 5 s start.
// A reply correlated with the command ends the call with that answer. A barrier reply that is not
// an error report means the command was handled with no answer. If the barrier itself was refused
// at 1.0 s, a new barrier goes out at 1.2 s. Each barrier UID is kept, so a late answer to an
// earlier barrier still counts.
Result<Outcome> BridgeClient::Tell(zelk::ZelkMessage cmd) {
  // A request behind that corvane dropped (its queue was full) is sent again after a pause that
  // lets the queue drain.
  constexpr std::chrono::milliseconds kBarrierRetry{200};
  // A diagnostics command gets its own answer, so it needs no barrier behind it.
  const bool isBarrier = cmd.Type == kDiagnosticsCommand;
  if (auto st = Publish(cmd); !st) return std::unexpected(st.error());
  std::set<std::string> barriers;
  auto sendBarrier = [&]() -> Status {
    auto barrier = zelk::NewStringMessage(kDiagnosticsCommand, "corvane", "");
    if (auto st = Publish(barrier); !st) return st;
    barriers.insert(barrier.UID);
    return {};
  };
  if (!isBarrier) {
    if (auto st = sendBarrier(); !st) return std::unexpected(st.error());
  }
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  std::optional<Deadline> resendAt;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (resendAt && now >= *resendAt) {
      resendAt.reset();
      if (auto st = sendBarrier(); !st) return std::unexpected(st.error());
    }
    // While a resend is pending, the wait ends at the resend time, so the loop wakes up to send
    // it.
    auto msg = Next(resendAt ? std::min(deadline, *resendAt) : deadline);
    if (!msg) continue;
    // Its answer, or the report of why it was not run.
    if (msg->CorrelationID == cmd.UID) return Outcome{std::move(*msg), true};
    if (!barriers.contains(msg->CorrelationID)) continue;
    if (msg->Type != kErrorReport) return Outcome{std::nullopt, true};
    // A second error report before the resend does not push the resend time back.
    if (!resendAt) resendAt = std::chrono::steady_clock::now() + kBarrierRetry;
  }
  return std::unexpected(NoAnswer());
}

// One deadline covers the whole call. Stored events of other types are thrown away as they are
// looked at. Any message Next returns, even one on the response topic, leads to another look at
// events_.
std::optional<zelk::ZelkMessage> BridgeClient::WaitForEvent(const std::string& type) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    while (!events_.empty()) {
      zelk::ZelkMessage event = std::move(events_.front());
      events_.pop_front();
      if (event.Type == type) return event;
    }
    // Next keeps what it reads on the event topic in events_.
    if (!Next(deadline)) return std::nullopt;
  }
}

// Probes start 500 ms after the command and repeat every 500 ms until `within` runs out. A probe
// answer that still shows the old StartTime comes from the old instance and is ignored.
Result<std::optional<zelk::ZelkMessage>> BridgeClient::TellRestart(
    zelk::ZelkMessage cmd, const std::string& startTime, std::chrono::milliseconds within) {
  // The new corvane takes commands once its exchange has started; requests sent before are lost,
  // so they are sent again and again.
  constexpr std::chrono::milliseconds kProbeEvery{500};
  if (auto st = Publish(cmd); !st) return std::unexpected(st.error());
  std::set<std::string> probes;
  const Deadline deadline = std::chrono::steady_clock::now() + within;
  Deadline nextProbe = std::chrono::steady_clock::now() + kProbeEvery;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now >= nextProbe) {
      auto probe = zelk::NewStringMessage(kDiagnosticsCommand, "corvane", "");
      if (auto st = Publish(probe); !st) return std::unexpected(st.error());
      probes.insert(probe.UID);
      nextProbe = std::chrono::steady_clock::now() + kProbeEvery;
    }
    auto msg = Next(std::min(deadline, nextProbe));
    if (!msg) continue;
    if (msg->CorrelationID == cmd.UID) return std::optional<zelk::ZelkMessage>(std::move(*msg));
    if (!probes.contains(msg->CorrelationID)) continue;
    // Parsing does not throw. Bad JSON gives a value that is not an object, so that answer is
    // ignored like one without a StartTime.
    auto j = nlohmann::json::parse(msg->ValueObj, nullptr, false);
    if (j.is_object() && j.contains("StartTime") && j["StartTime"] != startTime)
      return std::optional<zelk::ZelkMessage>();
  }
  // Reached when no probe answered with a new StartTime and the command got no reply within
  // `within`.
  return Fail(fmt::format("corvane took {} but did not come back within {}", cmd.Type,
                          FormatDuration(within)));
}

}  // namespace corvane::ctl
