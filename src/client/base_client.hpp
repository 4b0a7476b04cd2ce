#pragma once
// BaseClient: one MQTT 3.1.1 connection with a registry of subscriptions that is subscribed
// again after every (re)connection, publishing with a size limit and a confirmation time-out,
// non-blocking delivery of received messages, connection events and the reconnect guard.
// AwsClient and LocalClient derive from it and supply the options and the connection hooks.
//
// Threads: the MQTT library's callbacks only copy and hand off. Connection hooks run on the
// client's handler thread, message handlers on its dispatch thread, the re-subscription on a
// task of its own. Every public operation is safe to call from any thread of ours.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "client/client_intf.hpp"
#include "client/outbox.hpp"
#include "utils/drop_report.hpp"
#include "utils/exit.hpp"
#include "utils/mqtt_link.hpp"
#include "utils/token_keeper.hpp"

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
  Ms stopCheckStep{100};    // how often waits look at stop requests
  Ms connectionPoll{1000};  // WaitForConnection
  Ms disconnectQuiesce{100};
  Ms reconnectWindow{30000};  // reconnect guard: counts quick connections
  int reconnectLimit = 20;    // more than this many in a row trips it
  Ms restartDelay{300000};    // guard tripped -> exit status 1
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds connectTimeout{30};
  std::chrono::seconds cloudReconnectPause{2};  // first automatic retry after a loss
  std::chrono::seconds cloudMaxReconnectInterval{60};
  std::chrono::seconds localReconnectPause{1};
  std::chrono::seconds localMaxReconnectInterval{600};
  Ms localStartRetry{10000};           // LocalClient::Start between attempts
  Ms tlsProbeTimeout{3000};            // our own handshake after a TLS failure
  Ms tokenGrace{TokenKeeper::kGrace};  // how long a completed operation's token is still held
};

// What SetOptions of a concrete client builds.
struct ConnectionOptions {
  std::string uri;  // empty: no broker
  std::string clientId;
  mqtt::connect_options connect;
  // Files the options point at (the roots bundle); kept while a connection made from them lives.
  std::shared_ptr<const void> files;
};

class BaseClient : public ClientIntf {
 public:
  BaseClient(std::string name, bool checkPayloadSize, Timings timings = {},
             ExitFn exitFn = DefaultExitFn());
  ~BaseClient() override;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // ClientIntf
  std::shared_ptr<BrokerEventChan> GetSystemEventChannel() override;
  bool IsConfigured() const override { return isConfigured_.load(); }
  bool IsConnected() const override;
  Status Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                 bool wait) override;
  Status Forward(std::string topic, std::string payload) override;
  void SetForwarding(ForwardLimits limits, ForwardFailedFn onFailed) override;
  void SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) override;
  void SetDropCounters(std::shared_ptr<metrics::Diagnostics> d) override;
  void SetOutChannel(std::shared_ptr<BrokerMessageChan> ch) override;
  Status Subscribe(const std::string& topic, uint8_t qos) override;
  Status SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                 MessageHandler handler) override;
  Status Unsubscribe(const std::string& topic) override;
  Status Connect() override;
  Status Disconnect() override;
  Status Reconnect(int64_t seconds) override;
  bool WaitForConnection(int n) override;
  const std::string& Name() const override { return name_; }

  // Subscribes the whole registry again (QoS 1) through the subscription task and waits for
  // its result: none, its error, or "subscription task stopped".
  Status SubscribeOnConnect();
  // Stops a running re-subscription and waits until it has ended.
  void CancelSubscription();

  // Topic -> QoS of the registry (a copy).
  std::map<std::string, uint8_t> SubscribedTopics() const;
  // Forwarded messages held: waiting, and published but not yet confirmed.
  size_t ForwardWaiting() const { return outbox_.Waiting(); }
  size_t ForwardUnconfirmed() const { return outbox_.Unconfirmed(); }
  const Timings& timings() const { return timings_; }

 protected:
  // Hooks, run on the handler thread. The defaults are the local client's behaviour.
  virtual void OnConnected();
  // `sinceLastPub`/`sinceLastSub`: time from the start of the latest publish/subscribe to the
  // loss.
  virtual void OnConnectionLost(const std::string& cause, Ms sinceLastPub, Ms sinceLastSub);
  virtual void OnReconnecting() {}
  // Turns a failed connection attempt into the error Connect returns.
  virtual Error ConnectError(const mqtt::exception& e);

  // MQTT 3.1.1, keep-alive, connect time-out and automatic reconnection as both clients use them.
  mqtt::connect_options_builder CommonConnectOptions(bool cleanSession,
                                                     std::chrono::seconds retryPause,
                                                     std::chrono::seconds maxRetry) const;
  void SetConnectionOptions(ConnectionOptions opts);
  void SetConfigured() { isConfigured_ = true; }
  // Received payloads longer than this are dropped on receipt, before they are copied (0: none).
  void SetReceiveLimit(size_t bytes) { receiveLimit_ = bytes; }
  // Options currently stored (empty before SetOptions).
  std::optional<ConnectionOptions> connectionOptions() const;
  void UpdateConnectOptions(const std::function<void(mqtt::connect_options&)>& fn);

  // Offers `ev` to the current event queue without blocking; false when it is full.
  bool SendSystemEvent(BrokerEvent ev);
  // The guard against a flapping connection; called by the cloud client on each connection.
  // True when it tripped: the connection was closed and the restart is armed.
  bool checkReconnectLimits();
  // Sleeps unless the client is being destroyed; false when it was.
  bool Sleep(Ms d);
  // Stopped when the client is being destroyed.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Derived destructors call this first, so that no hook runs on a half-destroyed object.
  void Shutdown();

 private:
  struct Entry {
    uint8_t qos = 0;
    MessageHandler handler;  // empty: the out queue
    bool confirmed = false;  // the broker granted it; only these are subscribed again
  };
  struct Dispatch {
    BrokerMessage msg;
    std::vector<MessageHandler> handlers;
  };
  struct DispatchWeight {
    size_t operator()(const Dispatch& d) const noexcept { return BrokerMessageWeight{}(d.msg); }
  };
  using ConnPtr = std::shared_ptr<mqtt::async_client>;
  using Clock = std::chrono::steady_clock;

  Status subscribe(const std::string& topic, uint8_t qos, MessageHandler handler);
  ConnPtr current() const;
  // Takes the connection object out; the caller disposes of it.
  ConnPtr release();
  // Releases the connection object: no more callbacks, no automatic reconnection.
  void dispose(ConnPtr conn, bool disconnect);
  Status subscribeMultiple(std::stop_token st);
  // Waits for `tok` up to `timeout`, looking at `st` every stopCheckStep. True when done;
  // throws the operation's error like token::wait_for.
  bool waitToken(const mqtt::token_ptr& tok, Ms timeout, std::stop_token st) const {
    return mqttlink::WaitToken(tok, timeout, st, timings_.stopCheckStep);
  }
  static Clock::rep NowRep() { return Clock::now().time_since_epoch().count(); }

  // Library callbacks: copy and hand off only.
  void onMessageReceived(uint64_t gen, const mqtt::const_message_ptr& msg);
  void post(uint64_t gen, std::function<void()> job);
  void handlerLoop(std::stop_token st);
  void dispatchLoop(std::stop_token st);
  void sendOut(const std::shared_ptr<BrokerMessageChan>& ch, BrokerMessage msg);
  std::shared_ptr<metrics::Diagnostics> dropCounters() const;

  const std::string name_;
  const bool checkPayloadSize_;
  const Timings timings_;
  const ExitFn exitFn_;

  mutable std::mutex mu_;  // guards the fields up to systemEventCh_; never held across I/O
  std::optional<ConnectionOptions> opts_;
  ConnPtr client_;
  std::shared_ptr<const void> clientFiles_;
  uint64_t generation_ = 0;
  std::shared_ptr<BrokerMessageChan> outChannel_;
  std::shared_ptr<metrics::Diagnostics> diagnostics_;
  std::shared_ptr<metrics::Diagnostics> dropCounters_;
  std::vector<std::shared_ptr<metrics::Diagnostics>> retiredDiagnostics_;
  // diagnostics_ for the per-publish path, read without the lock.
  std::atomic<metrics::Diagnostics*> txCounters_{nullptr};
  std::shared_ptr<BrokerEventChan> systemEventCh_;
  ForwardFailedFn forwardFailed_;

  std::mutex connectMu_;  // one Connect/Disconnect/Reconnect at a time

  mutable std::mutex registryMu_;
  std::map<std::string, Entry> subscribed_;

  std::atomic<bool> isConfigured_{false};
  std::atomic<size_t> receiveLimit_{0};
  Outbox outbox_;
  DropReport inboundDrops_;
  DropReport forwardDrops_;
  DropReport oversizeDrops_;
  mqttlink::Resubscriber resubscriber_;
  std::atomic<std::chrono::steady_clock::rep> lastPublishOperationTime_{0};
  std::atomic<std::chrono::steady_clock::rep> lastSubscribeOperationTime_{0};

  // Touched only on the handler thread.
  std::optional<std::chrono::steady_clock::time_point> lastCheck_;
  int reconnectCount_ = 0;
  std::jthread restartTimer_;

  TokenKeeper kept_;  // holds tokens past their completion

  std::atomic<bool> shutdown_{false};
  std::stop_source stop_;
  std::shared_ptr<Chan<std::pair<uint64_t, std::function<void()>>>> jobs_;
  std::shared_ptr<Chan<Dispatch, DispatchWeight>> dispatch_;
  std::jthread handlerThread_;
  std::jthread dispatchThread_;
};

}  // namespace corvane::client
