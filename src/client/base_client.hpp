#pragma once
// BaseClient: one MQTT 3.1.1 connection on an EventLoop, with a registry of subscriptions that is
// subscribed again after every (re)connection, automatic reconnection with a growing pause,
// forwarding through an outbox, publishing with a size limit and a confirmation time-out,
// delivery of received messages to handlers or a sink, connection events and the reconnect guard.
// AwsClient and LocalClient derive from it and supply the options and the connection hooks.
//
// Threads: the connection, the registry and every timer live on the loop; hooks, handlers and
// the sink run there. The public operations may be called from any thread; those that wait for
// the broker post to the loop and wait for its answer (never on the loop itself).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/client_intf.hpp"
#include "client/outbox.hpp"
#include "client/spool_port.hpp"
#include "utils/drop_report.hpp"
#include "utils/event_loop.hpp"
#include "utils/exit.hpp"
#include "utils/mqtt_link.hpp"

namespace corvane::client {

using Ms = std::chrono::milliseconds;

// Every fixed wait of the broker clients; tests pass short ones.
struct Timings {
  Ms publishTimeout{20000};      // Publish with wait
  Ms subscribeTimeout{10000};    // Subscribe, Unsubscribe
  Ms resubscribeTimeout{20000};  // one re-subscription of the registry
  Ms backoffShort{2000};         // after each of the first failures
  Ms backoffLong{10000};         // from the backoffLongAfter-th failure on
  int backoffLongAfter = 10;
  Ms connectionPoll{1000};    // WaitForConnection
  Ms reconnectWindow{30000};  // reconnect guard: counts quick connections
  int reconnectLimit = 20;    // more than this many in a row trips it
  Ms restartDelay{300000};    // guard tripped -> exit status 1
  std::chrono::seconds keepAlive{30};
  Ms connectTimeout{30000};
  Ms cloudPingTimeout{30000};
  Ms localPingTimeout{10000};
  std::chrono::seconds cloudReconnectPause{2};  // first automatic retry after a loss
  std::chrono::seconds cloudMaxReconnectInterval{60};
  std::chrono::seconds localReconnectPause{1};
  std::chrono::seconds localMaxReconnectInterval{600};
  Ms localStartRetry{10000};  // LocalClient::Start between attempts
  Ms dropWarningEvery{10000};
  Ms tlsProbeTimeout{3000};  // our own handshake after a connection ended without a reason
  Ms spoolInterval{100};     // how long a message waits before it goes to disk
};

// Received payloads larger than this are dropped before they are buffered (any connection).
inline constexpr size_t kReceiveLimit = size_t{1} << 20;

class BaseClient : public ClientIntf {
 public:
  BaseClient(EventLoop& loop, std::string name, bool checkPayloadSize, Timings timings = {},
             ExitFn exitFn = DefaultExitFn());
  ~BaseClient() override;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // ClientIntf
  void SetEventHandler(EventHandler h) override;
  bool IsConfigured() const override { return isConfigured_.load(); }
  bool IsConnected() const override { return connected_.load(); }
  Status Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                 bool wait) override;
  Status Forward(std::string_view topic, std::string_view payload, bool priority = false,
                 bool watched = false) override;
  void SetWatchHandler(WatchHandler h) override;
  bool FanOut(std::string_view topic, std::string_view payload, uint8_t qos) override;
  void SetForwarding(ForwardLimits limits, ForwardFailedFn onFailed) override;
  void SetSpool(std::optional<SpoolSettings> settings) override;
  void StowHeld(std::chrono::milliseconds timeout) override;
  void SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) override;
  void SetDropCounters(std::shared_ptr<metrics::Diagnostics> d) override;
  void SetMessageSink(MessageHandler sink) override;
  Status Subscribe(const std::string& topic, uint8_t qos) override;
  Status SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                 MessageHandler handler) override;
  Status Unsubscribe(const std::string& topic) override;
  Status Connect() override;
  Status Disconnect() override;
  Status Reconnect(int64_t seconds) override;
  bool WaitForConnection(int n) override;
  const std::string& Name() const override { return name_; }

  // Topic -> QoS of the confirmed subscriptions (a copy).
  std::map<std::string, uint8_t> SubscribedTopics() const;
  // Forwarded messages held: waiting, and published but not yet confirmed.
  size_t ForwardWaiting() const;
  size_t ForwardUnconfirmed() const;
  const Timings& timings() const { return timings_; }
  EventLoop& loop() const { return loop_; }

 protected:
  // Hooks, run on the loop. The defaults are the local client's behaviour.
  virtual void OnConnected();
  // `sinceLastPub`/`sinceLastSub`: time from the start of the latest publish (forwarded ones
  // included: when written) or subscribe to the loss.
  virtual void OnConnectionLost(const Error& cause, Ms sinceLastPub, Ms sinceLastSub);
  // Before each automatic reconnection attempt, as its pause starts.
  virtual void OnReconnecting() {}
  // A first connection attempt failed with `err`: `done` gets the error Connect returns (from any
  // thread). The default gives `err` as it is.
  virtual void ExplainConnectFailure(const Error& err, const mqtt::LinkOptions& opts,
                                     std::function<void(Error)> done);
  // The pause before the first automatic reconnection, and the longest one.
  virtual std::chrono::seconds FirstReconnectPause() const;
  virtual std::chrono::seconds LongestReconnectPause() const;

  // Options of the next connection; `uri` (for the logs) empty when there is no broker.
  void SetLinkOptions(std::optional<mqtt::LinkOptions> opts);
  std::optional<mqtt::LinkOptions> linkOptions() const;
  void SetConfigured() { isConfigured_ = true; }

  // Subscribes the whole registry again (QoS 1), retrying with the back-off until it works or
  // the link drops; `done` gets the outcome (on the loop).
  void SubscribeOnConnect(std::function<void(const Status&)> done);
  void SendEvent(BrokerEvent ev);
  // The guard against a flapping connection; called by the cloud client on each connection.
  // True when it tripped: the connection was closed and the restart is armed.
  bool checkReconnectLimits();
  // Whether the loss before this connection was a probe's (see Outbox): such reconnections are
  // the outbox isolating a message, not a flapping link.
  bool LastLossWasProbe() const { return lastLossWasProbe_; }
  // Waits `d` on the loop's clock unless the client is being destroyed; false when it was.
  bool Sleep(Ms d);
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Derived destructors call this first, so that no hook runs on a half-destroyed object.
  void Shutdown();

 private:
  struct Entry {
    uint8_t qos = 0;
    MessageHandler handler;  // empty: the sink
    bool confirmed = false;  // the broker granted it; only these are subscribed again
  };
  enum class OpKind { kPublish, kSubscribe, kUnsubscribe, kResubscribe };
  struct Op {
    OpKind kind{};
    std::shared_ptr<std::promise<Status>> done;  // kPublish with wait, kSubscribe, kUnsubscribe
    std::string topic;
    std::optional<Entry> previous;    // kSubscribe: what to restore on failure
    size_t bytes = 0;                 // kPublish: payload
    std::vector<std::string> topics;  // kResubscribe
    EventLoop::TimerId timer = 0;
    bool expired = false;  // answered by its time-out; the id waits for the broker's reply
  };
  using SteadyTime = corvane::Clock::SteadyTime;

  // Loop side of the public operations.
  Status startConnect(std::shared_ptr<std::promise<Status>> done);
  void closeLink(bool forced);
  void onUp();
  void onFailed(const Error& err);
  void onLost(const Error& err);
  void onMessage(const mqtt::Publish& pub);
  void onOversized(const mqtt::OversizedPublish& o);
  void onAcked(uint16_t id);
  void onSubacked(const mqtt::Suback& s);
  void onUnsubacked(uint16_t id);
  void scheduleReconnect();
  void pump();
  void tick();  // the spool's write interval
  void failOps(const Error& err);
  void finishOp(uint16_t id, const Status& st);
  std::shared_ptr<std::promise<Status>> startSubscribe(const std::string& topic, uint8_t qos,
                                                       MessageHandler handler, Status& early);
  std::shared_ptr<std::promise<Status>> startUnsubscribe(const std::string& topic, Status& early);
  void resubscribeAttempt();
  void resubscribeDone(const Status& st);
  Status subscribe(const std::string& topic, uint8_t qos, MessageHandler handler);
  // Waits for a loop operation's answer; the loop always answers (time-outs are its timers).
  Status await(std::shared_ptr<std::promise<Status>> done);
  metrics::Diagnostics* traffic() const { return traffic_.load(std::memory_order_relaxed); }
  metrics::Diagnostics* drops() const { return drops_.load(std::memory_order_relaxed); }

  EventLoop& loop_;
  const std::string name_;
  const bool checkPayloadSize_;
  const Timings timings_;
  const ExitFn exitFn_;

  std::atomic<bool> isConfigured_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> shutdown_{false};
  std::stop_source stop_;
  std::mutex connectMu_;  // one Connect/Disconnect/Reconnect at a time

  // Counters, read on the loop without a lock; replaced records are kept alive.
  std::atomic<metrics::Diagnostics*> traffic_{nullptr};
  std::atomic<metrics::Diagnostics*> drops_{nullptr};
  mutable std::mutex recordsMu_;
  std::vector<std::shared_ptr<metrics::Diagnostics>> records_;

  // Loop only from here on.
  std::optional<mqtt::LinkOptions> opts_;
  mqtt::MqttLink link_;
  Outbox outbox_;
  ForwardFailedFn forwardFailed_;
  MessageHandler sink_;
  EventHandler events_;
  // Events that came before a handler was set (the connection is made before the exchange
  // listens); handed over when it is.
  std::deque<BrokerEvent> pendingEvents_;
  WatchHandler watch_;
  std::map<std::string, Entry> subscribed_;
  std::unordered_map<uint16_t, Op> ops_;
  std::shared_ptr<std::promise<Status>> pendingConnect_;
  bool autoReconnect_ = false;  // a lost link is connected again
  int reconnectFailures_ = 0;
  EventLoop::TimerId reconnectTimer_ = 0;
  EventLoop::TimerId pumpTimer_ = 0;
  bool lastLossWasProbe_ = false;
  // Re-subscription after a connection.
  std::function<void(const Status&)> resubDone_;
  int resubFailures_ = 0;
  uint16_t resubId_ = 0;
  EventLoop::TimerId resubTimer_ = 0;
  std::optional<SteadyTime> lastPublish_;
  std::optional<SteadyTime> lastSubscribe_;
  // Reconnect guard.
  std::optional<SteadyTime> lastCheck_;
  int reconnectCount_ = 0;
  EventLoop::TimerId restartTimer_ = 0;
  DropReport forwardDrops_;
  DropReport fanoutDrops_;
  DropReport oversizeDrops_;
  DropReport expiredDrops_;
  // The disk spool (the outbox uses it; declared after it, so it goes first).
  std::optional<SpoolSettings> spoolSettings_;
  std::unique_ptr<SpoolPort> spool_;
  EventLoop::TimerId tickTimer_ = 0;
  bool spoolWarned_ = false;
};

}  // namespace corvane::client
