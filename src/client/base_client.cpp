#include "client/base_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/topic_check.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/duration.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"

namespace corvane::client {

namespace {

constexpr size_t kJobQueueCapacity = 64;
constexpr size_t kDispatchQueueCapacity = 100;
constexpr size_t kDispatchQueueBytes = size_t{4} << 20;
// Publishes the library may hold unsent (it counts them while connected too). Far above the
// forwarding window, so the window, not the library, paces the publishes.
constexpr int kLibraryBuffer = 4096;
constexpr size_t kEventQueueCapacity = 10;

Ms Since(const std::atomic<std::chrono::steady_clock::rep>& t) {
  using Clock = std::chrono::steady_clock;
  auto start = t.load();
  if (start == 0) return Ms::max();
  return std::chrono::duration_cast<Ms>(Clock::now() - Clock::time_point(Clock::duration(start)));
}

mqttlink::ResubscribeSchedule Schedule(const Timings& t) {
  return {
      .shortPause = t.backoffShort, .longPause = t.backoffLong, .longAfter = t.backoffLongAfter};
}

mqttlink::ResubscribeNotes Notes(const std::string& name) {
  return {
      .stopping = fmt::format("<{}> Sub OnConnect: stopping subscription task", name),
      .cancelling =
          fmt::format("<{}> Sub OnConnect: stopping subscription task on demand...", name),
      .cancelled = fmt::format("<{}> Sub OnConnect: subscription task stopped on demand", name)};
}

}  // namespace

BaseClient::BaseClient(std::string name, bool checkPayloadSize, Timings timings, ExitFn exitFn)
    : name_(std::move(name)),
      checkPayloadSize_(checkPayloadSize),
      timings_(timings),
      exitFn_(std::move(exitFn)),
      systemEventCh_(std::make_shared<BrokerEventChan>(kEventQueueCapacity)),
      inboundDrops_(fmt::format(
          "<{}> Message listener stopped processing messages. The message is dropped", name_)),
      forwardDrops_(fmt::format(
          "<{}> Forwarding queue is full, the oldest waiting messages are dropped", name_)),
      oversizeDrops_(fmt::format("<{}> Received payload over the size limit is dropped", name_)),
      resubscriber_(Schedule(timings_), Notes(name_)),
      kept_(timings_.tokenGrace),
      jobs_(std::make_shared<Chan<std::pair<uint64_t, std::function<void()>>>>(kJobQueueCapacity)),
      dispatch_(std::make_shared<Chan<Dispatch, DispatchWeight>>(kDispatchQueueCapacity,
                                                                 kDispatchQueueBytes)) {
  outbox_.SetHooks(Outbox::Hooks{.published =
                                     [this](size_t bytes) {
                                       lastPublishOperationTime_ = NowRep();
                                       if (auto* d = txCounters_.load()) {
                                         d->MqttTxBytes += bytes;
                                         d->MqttTxMsg += 1;
                                       }
                                     },
                                 .failed =
                                     [this](const std::string& topic, const Error& err) {
                                       ForwardFailedFn fn;
                                       {
                                         std::lock_guard lk(mu_);
                                         fn = forwardFailed_;
                                       }
                                       if (fn) fn(topic, err);
                                     },
                                 .overflow =
                                     [this](size_t n) {
                                       if (auto d = dropCounters()) d->MsgQueueDropped += n;
                                       forwardDrops_.Dropped(n);
                                     }});
  handlerThread_ = std::jthread([this](std::stop_token st) { handlerLoop(st); });
  dispatchThread_ = std::jthread([this](std::stop_token st) { dispatchLoop(st); });
}

BaseClient::~BaseClient() {
  Shutdown();
}

void BaseClient::Shutdown() {
  if (shutdown_.exchange(true)) return;
  stop_.request_stop();
  CancelSubscription();
  if (auto conn = release()) dispose(std::move(conn), true);
  jobs_->close();
  dispatch_->close();
  handlerThread_.request_stop();
  dispatchThread_.request_stop();
  if (handlerThread_.joinable()) handlerThread_.join();
  if (dispatchThread_.joinable()) dispatchThread_.join();
  restartTimer_.request_stop();
  if (restartTimer_.joinable()) restartTimer_.join();
}

// ---- options and state ------------------------------------------------------------------------

void BaseClient::SetConnectionOptions(ConnectionOptions opts) {
  std::lock_guard lk(mu_);
  opts_ = std::move(opts);
}

std::optional<ConnectionOptions> BaseClient::connectionOptions() const {
  std::lock_guard lk(mu_);
  return opts_;
}

void BaseClient::UpdateConnectOptions(const std::function<void(mqtt::connect_options&)>& fn) {
  std::lock_guard lk(mu_);
  if (opts_) fn(opts_->connect);
}

BaseClient::ConnPtr BaseClient::release() {
  std::lock_guard lk(mu_);
  ++generation_;  // events still queued for it are dropped
  clientFiles_.reset();
  return std::move(client_);
}

mqtt::connect_options_builder BaseClient::CommonConnectOptions(
    bool cleanSession, std::chrono::seconds retryPause, std::chrono::seconds maxRetry) const {
  mqtt::connect_options_builder b;
  b.mqtt_version(MQTTVERSION_3_1_1)
      .clean_session(cleanSession)
      .keep_alive_interval(timings_.keepAlive)
      .connect_timeout(timings_.connectTimeout)
      .automatic_reconnect(retryPause, maxRetry);
  return b;
}

BaseClient::ConnPtr BaseClient::current() const {
  std::lock_guard lk(mu_);
  return client_;
}

std::shared_ptr<BrokerEventChan> BaseClient::GetSystemEventChannel() {
  std::lock_guard lk(mu_);
  return systemEventCh_;
}

bool BaseClient::IsConnected() const {
  auto conn = current();
  return conn && conn->is_connected();
}

void BaseClient::SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) {
  std::lock_guard lk(mu_);
  // The publish path reads the record without the lock: a replaced one is kept alive.
  if (diagnostics_ && diagnostics_ != d) retiredDiagnostics_.push_back(diagnostics_);
  txCounters_ = d.get();
  diagnostics_ = std::move(d);
}

void BaseClient::SetDropCounters(std::shared_ptr<metrics::Diagnostics> d) {
  std::lock_guard lk(mu_);
  dropCounters_ = std::move(d);
}

std::shared_ptr<metrics::Diagnostics> BaseClient::dropCounters() const {
  std::lock_guard lk(mu_);
  return dropCounters_;
}

void BaseClient::SetForwarding(ForwardLimits limits, ForwardFailedFn onFailed) {
  {
    std::lock_guard lk(mu_);
    forwardFailed_ = std::move(onFailed);
  }
  outbox_.SetLimits(limits);
}

void BaseClient::SetOutChannel(std::shared_ptr<BrokerMessageChan> ch) {
  std::lock_guard lk(mu_);
  outChannel_ = std::move(ch);
}

std::map<std::string, uint8_t> BaseClient::SubscribedTopics() const {
  std::map<std::string, uint8_t> out;
  std::lock_guard lk(registryMu_);
  for (const auto& [topic, e] : subscribed_)
    if (e.confirmed) out.emplace(topic, e.qos);
  return out;
}

bool BaseClient::SendSystemEvent(BrokerEvent ev) {
  return GetSystemEventChannel()->try_send(ev);
}

bool BaseClient::Sleep(Ms d) {
  return SleepFor(stop_.get_token(), d);
}

// ---- connection -------------------------------------------------------------------------------

void BaseClient::dispose(ConnPtr conn, bool disconnect) {
  // Its unconfirmed forwards wait for the next connection.
  outbox_.Detach(conn.get());
  if (disconnect && conn->is_connected()) {
    try {
      auto tok = conn->disconnect(static_cast<int>(timings_.disconnectQuiesce.count()));
      kept_.Keep(tok);
      tok->wait_for(timings_.disconnectQuiesce + Ms(2000));
    } catch (const std::exception&) {
      // already gone
    }
  }
  try {
    conn->disable_callbacks();
  } catch (const std::exception&) {
    // refused while a connection is still up; the generation check covers stale callbacks
  }
  // Destroying the object is the only way to end the library's automatic reconnection of a
  // link that is down.
  conn.reset();
}

Status BaseClient::Connect() {
  std::lock_guard connectLock(connectMu_);
  if (stop_.stop_requested()) return Fail("client stopped");
  auto opts = connectionOptions();
  if (!opts) return Fail("client options are not set");

  // Two live objects with one client id would keep evicting each other at the broker.
  if (auto old = release()) {
    CancelSubscription();
    dispose(std::move(old), true);
  }
  if (opts->uri.empty()) return Fail("no servers defined to connect to");

  ConnPtr conn;
  try {
    mqtt::create_options create(MQTTVERSION_3_1_1);
    create.set_max_buffered_messages(kLibraryBuffer);
    conn = std::make_shared<mqtt::async_client>(opts->uri, opts->clientId, create, nullptr);
  } catch (const std::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  uint64_t gen = 0;
  std::shared_ptr<BrokerEventChan> oldEvents;
  {
    std::lock_guard lk(mu_);
    gen = ++generation_;
    client_ = conn;
    clientFiles_ = opts->files;
    oldEvents =
        std::exchange(systemEventCh_, std::make_shared<BrokerEventChan>(kEventQueueCapacity));
  }
  // Tells a reader of the old queue to fetch the new one.
  oldEvents->close();

  conn->set_message_callback(
      [this, gen](mqtt::const_message_ptr msg) { onMessageReceived(gen, msg); });
  mqtt::async_client* raw = conn.get();
  outbox_.Attach(raw);
  conn->set_connected_handler([this, gen, raw](const std::string&) {
    // Forwarding resumes at once; it does not wait for the re-subscription.
    outbox_.OnConnected(raw);
    post(gen, [this] { OnConnected(); });
  });
  conn->set_connection_lost_handler([this, gen, raw](const std::string& why) {
    outbox_.OnConnectionLost(raw);
    // The library rarely says why.
    std::string cause = why.empty() ? std::string("connection lost") : why;
    auto sincePub = Since(lastPublishOperationTime_);
    auto sinceSub = Since(lastSubscribeOperationTime_);
    // Stop a running re-subscription now; the hook waits for it on our thread.
    resubscriber_.Interrupt();
    post(gen, [this, cause, sincePub, sinceSub] { OnConnectionLost(cause, sincePub, sinceSub); });
    // The library announces only the later attempts (below), not the first one after a loss.
    post(gen, [this] { OnReconnecting(); });
  });
  conn->set_update_connection_handler([this, gen](mqtt::connect_data&) {
    post(gen, [this] { OnReconnecting(); });
    return false;
  });

  spdlog::info("<{}> connecting...", name_);
  try {
    auto tok = conn->connect(opts->connect);
    kept_.Keep(tok);
    // The connect time-out of the options bounds the attempt.
    if (!waitToken(tok, Ms::max(), stop_.get_token())) return Fail("client stopped");
  } catch (const mqtt::exception& e) {
    // Without this the library would keep retrying the failed first connection on its own.
    {
      std::lock_guard lk(mu_);
      if (client_ == conn) {
        client_.reset();
        ++generation_;
      }
    }
    dispose(std::move(conn), false);
    return Fail(ConnectError(e));
  } catch (const std::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  spdlog::info("<{}> connected", name_);
  if (conn->is_connected()) return {};
  return Fail("not connected");
}

Error BaseClient::ConnectError(const mqtt::exception& e) {
  return mqttlink::ErrorOf(e);
}

Status BaseClient::Disconnect() {
  std::lock_guard connectLock(connectMu_);
  auto conn = release();
  CancelSubscription();
  if (conn) {
    bool wasConnected = conn->is_connected();
    // Released also when the link is down: its automatic reconnection would bring it back.
    dispose(std::move(conn), true);
    if (wasConnected) spdlog::info("<{}> Client disconnected", name_);
  }
  // Held forwards belong to the connection's configuration (topics, site), which is redone.
  if (size_t n = outbox_.Clear())
    spdlog::info("<{}> {} forwarded messages held for the link are dropped", name_, n);
  std::lock_guard lk(registryMu_);
  subscribed_.clear();
  return {};
}

Status BaseClient::Reconnect(int64_t seconds) {
  {
    std::lock_guard connectLock(connectMu_);
    if (auto conn = release()) {
      CancelSubscription();
      dispose(std::move(conn), true);
    }
  }
  if (seconds > 0 && !Sleep(std::chrono::seconds(seconds))) return Fail("client stopped");
  return Connect();
}

bool BaseClient::WaitForConnection(int n) {
  for (int i = 0; i <= n; ++i) {
    if (IsConnected()) return true;
    if (!Sleep(timings_.connectionPoll)) return false;
  }
  return false;
}

// ---- connection hooks -------------------------------------------------------------------------

void BaseClient::OnConnected() {
  spdlog::info("<{}> Connection established to MQTT broker", name_);
  if (auto r = SubscribeOnConnect(); !r)
    spdlog::error("<{}> Failed to subscribe to topics. Error: {}", name_, r.error());
}

void BaseClient::OnConnectionLost(const std::string&, Ms, Ms) {
  CancelSubscription();
}

bool BaseClient::checkReconnectLimits() {
  auto now = Clock::now();
  if (!lastCheck_ || now - *lastCheck_ > timings_.reconnectWindow) {
    spdlog::debug("<{}> Resetting reconnect counter", name_);
    reconnectCount_ = 0;
  }
  bool tripped = false;
  if (reconnectCount_ > timings_.reconnectLimit) {
    tripped = true;
    spdlog::error("<{}> Reconnect limit reached: {} connections in a row, each within {}", name_,
                  reconnectCount_ + 1, FormatDuration(timings_.reconnectWindow));
    if (auto conn = current(); conn && conn->is_connected()) {
      try {
        auto tok = conn->disconnect(static_cast<int>(timings_.disconnectQuiesce.count()));
        kept_.Keep(tok);
        tok->wait_for(timings_.disconnectQuiesce + Ms(2000));
      } catch (const std::exception&) {
        // gone already
      }
    }
    spdlog::warn("<{}> Restarting adapter after 5 minutes", name_);
    if (!restartTimer_.joinable()) {
      restartTimer_ = std::jthread([this](std::stop_token st) {
        if (!SleepFor(st, timings_.restartDelay)) return;
        spdlog::warn("<{}> Restarting adapter", name_);
        exitFn_(1);
      });
    }
  }
  ++reconnectCount_;
  lastCheck_ = now;
  return tripped;
}

}  // namespace corvane::client
