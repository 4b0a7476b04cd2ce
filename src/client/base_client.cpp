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

constexpr size_t kMaxPayload = 128000;  // the cloud broker's limit, in decimal thousands
constexpr size_t kJobQueueCapacity = 64;
constexpr size_t kDispatchQueueCapacity = 100;
constexpr size_t kDispatchQueueBytes = size_t{4} << 20;
// Publishes the library may hold unsent (it counts them while connected too). Far above the
// forwarding window, so the window, not the library, paces the publishes.
constexpr int kLibraryBuffer = 4096;
constexpr size_t kEventQueueCapacity = 10;
constexpr int kRefused = 0x80;

using Clock = std::chrono::steady_clock;

Clock::rep NowRep() {
  return Clock::now().time_since_epoch().count();
}

Ms Since(const std::atomic<Clock::rep>& t) {
  auto start = t.load();
  if (start == 0) return Ms::max();
  return std::chrono::duration_cast<Ms>(Clock::now() - Clock::time_point(Clock::duration(start)));
}

Error MqttError(const std::exception& e) {
  return Error(e.what());
}

// A refused single subscription surfaces as return code 128 (SUBACK 0x80).
Error SubscribeError(const mqtt::exception& e) {
  if (e.get_return_code() == kRefused || e.get_reason_code() == kRefused)
    return Error("subscription refused by the broker");
  return MqttError(e);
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
    return Fail(MqttError(e));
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
    std::stop_source st{std::nostopstate};
    {
      std::lock_guard lk(subStopMu_);
      st = subStop_;
    }
    if (st.stop_possible()) st.request_stop();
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
    return Fail(MqttError(e));
  }
  spdlog::info("<{}> connected", name_);
  if (conn->is_connected()) return {};
  return Fail("not connected");
}

Error BaseClient::ConnectError(const mqtt::exception& e) {
  return MqttError(e);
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

// ---- publish / subscribe ----------------------------------------------------------------------

Status BaseClient::Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                           bool wait) {
  if (checkPayloadSize_ && payload.size() > kMaxPayload)
    return Fail("msg exceeded AWS msg size limit of 128KB");
  if (auto ok = CheckTopicName(topic); !ok) return ok;
  auto conn = current();
  if (!conn) return Fail("client is not connected");
  lastPublishOperationTime_ = NowRep();

  mqtt::delivery_token_ptr tok;
  std::optional<Error> err;
  try {
    tok = conn->publish(topic, payload.data(), payload.size(), qos, false);
    kept_.Keep(tok);
  } catch (const std::exception& e) {
    err = MqttError(e);
  }
  std::shared_ptr<metrics::Diagnostics> diag;
  {
    std::lock_guard lk(mu_);
    diag = diagnostics_;
  }
  if (diag) {
    diag->MqttTxBytes += payload.size();
    diag->MqttTxMsg += 1;
  }
  if (err) return Fail(*err);
  if (!wait) return {};
  try {
    if (tok->wait_for(timings_.publishTimeout)) return {};
  } catch (const std::exception& e) {
    return Fail(MqttError(e));
  }
  spdlog::error("<{}> Publish operation timed out", name_);
  return Fail("publish timeout");
}

Status BaseClient::Forward(std::string topic, std::string payload) {
  if (checkPayloadSize_ && payload.size() > kMaxPayload)
    return Fail("msg exceeded AWS msg size limit of 128KB");
  if (auto ok = CheckTopicName(topic); !ok) return ok;
  outbox_.Push(std::move(topic), std::move(payload));
  return {};
}

Status BaseClient::Subscribe(const std::string& topic, uint8_t qos) {
  return subscribe(topic, qos, nullptr);
}

Status BaseClient::SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                           MessageHandler handler) {
  return subscribe(topic, qos, std::move(handler));
}

Status BaseClient::subscribe(const std::string& topic, uint8_t qos, MessageHandler handler) {
  spdlog::debug("<{}> Client subscribing to topic: {}", name_, topic);
  auto conn = current();
  if (!conn) {
    spdlog::debug("<{}> CLIENT IS NIL", name_);
    return Fail("client is not connected");
  }
  if (auto ok = CheckTopicFilter(topic); !ok) return ok;
  if (qos > 2) return Fail(fmt::format("invalid qos {}", qos));
  lastSubscribeOperationTime_ = NowRep();

  // The handler is in place before the SUBACK, so a retained message that follows it at once
  // reaches the right handler; re-subscriptions use confirmed entries only.
  std::optional<Entry> previous;
  {
    std::lock_guard lk(registryMu_);
    if (auto it = subscribed_.find(topic); it != subscribed_.end()) previous = it->second;
    subscribed_[topic] = Entry{qos, handler, previous && previous->confirmed};
  }
  auto restore = [&] {
    std::lock_guard lk(registryMu_);
    if (previous)
      subscribed_[topic] = *previous;
    else
      subscribed_.erase(topic);
  };
  try {
    auto tok = conn->subscribe(topic, qos);
    kept_.Keep(tok);
    if (!tok->wait_for(timings_.subscribeTimeout)) {
      restore();
      return Fail("subscribe timed out");
    }
  } catch (const mqtt::exception& e) {
    restore();
    Error err = SubscribeError(e);
    spdlog::error("<{}> Can't subscribe. Error: {}", name_, err);
    return Fail(err);
  } catch (const std::exception& e) {
    restore();
    Error err = MqttError(e);
    spdlog::error("<{}> Can't subscribe. Error: {}", name_, err);
    return Fail(err);
  }
  std::lock_guard lk(registryMu_);
  subscribed_[topic] = Entry{qos, std::move(handler), true};
  return {};
}

Status BaseClient::Unsubscribe(const std::string& topic) {
  spdlog::debug("<{}> Client unsubscribing from topic: {}", name_, topic);
  auto conn = current();
  if (!conn) return Fail("client is not connected");
  if (auto ok = CheckTopicFilter(topic); !ok) return ok;
  try {
    auto tok = conn->unsubscribe(topic);
    kept_.Keep(tok);
    if (!tok->wait_for(timings_.subscribeTimeout)) return Fail("unsubscribe timed out");
  } catch (const std::exception& e) {
    return Fail(MqttError(e));
  }
  std::lock_guard lk(registryMu_);
  subscribed_.erase(topic);
  return {};
}

// ---- re-subscription --------------------------------------------------------------------------

Status BaseClient::SubscribeOnConnect() {
  std::shared_ptr<Chan<Error>> errC;
  std::thread::id taskId;
  {
    std::lock_guard lk(subscriptionsMu_);
    stopSubscriptionTask();
    if (stop_.stop_requested()) return Fail("subscription task stopped");
    errC = std::make_shared<Chan<Error>>(1);
    subscriptionTask_ =
        std::jthread([this, errC](std::stop_token st) { runSubscriptionTask(st, errC); });
    taskId = subscriptionTask_.get_id();
    std::lock_guard slk(subStopMu_);
    subStop_ = subscriptionTask_.get_stop_source();
  }
  auto result = errC->recv();  // a closed queue without a value is success
  {
    std::lock_guard lk(subscriptionsMu_);
    if (subscriptionTask_.joinable() && subscriptionTask_.get_id() == taskId) {
      subscriptionTask_.join();
      subscriptionTask_ = std::jthread();
      std::lock_guard slk(subStopMu_);
      subStop_ = std::stop_source(std::nostopstate);
    }
  }
  if (result) return Fail(*result);
  return {};
}

void BaseClient::CancelSubscription() {
  std::lock_guard lk(subscriptionsMu_);
  stopSubscriptionTask();
}

void BaseClient::stopSubscriptionTask() {
  if (!subscriptionTask_.joinable()) return;
  spdlog::info("<{}> Sub OnConnect: stopping subscription task on demand...", name_);
  subscriptionTask_.request_stop();
  subscriptionTask_.join();
  subscriptionTask_ = std::jthread();
  {
    std::lock_guard slk(subStopMu_);
    subStop_ = std::stop_source(std::nostopstate);
  }
  spdlog::info("<{}> Sub OnConnect: subscription task stopped on demand", name_);
}

void BaseClient::runSubscriptionTask(std::stop_token st, std::shared_ptr<Chan<Error>> errC) {
  std::optional<Clock::time_point> last;
  int attempts = 0;
  while (true) {
    if (st.stop_requested()) {
      spdlog::info("<{}> Sub OnConnect: stopping subscription task", name_);
      errC->try_send(Error("subscription task stopped"));
      break;
    }
    if (shouldSubscribeBackoff(last, attempts)) {
      auto wait =
          (attempts < timings_.backoffLongAfter ? timings_.backoffShort : timings_.backoffLong) -
          std::chrono::duration_cast<Ms>(Clock::now() - *last);
      SleepFor(st, std::clamp(wait, Ms(1), timings_.stopCheckStep));
      continue;
    }
    if (subscribeMultiple(st)) break;
    last = Clock::now();
    ++attempts;
  }
  errC->close();
}

bool BaseClient::shouldSubscribeBackoff(std::optional<Clock::time_point> last, int attempts) const {
  if (!last) return false;
  auto limit = attempts < timings_.backoffLongAfter ? timings_.backoffShort : timings_.backoffLong;
  return Clock::now() - *last < limit;
}

Status BaseClient::subscribeMultiple(std::stop_token st) {
  // Every re-subscription asks for QoS 1, whatever the registry holds.
  std::vector<std::string> topics;
  {
    std::lock_guard lk(registryMu_);
    for (const auto& [topic, e] : subscribed_)
      if (e.confirmed) topics.push_back(topic);
  }
  if (topics.empty()) {
    spdlog::info("<{}> Sub OnConnect: no topics to subscribe", name_);
    return {};
  }
  spdlog::info("<{}> Sub OnConnect: client subscribing to {} topics", name_, topics.size());
  lastSubscribeOperationTime_ = NowRep();

  auto fail = [&](const Error& err) {
    spdlog::error("<{}> Subscribe error: {}", name_, err);
    return Fail(Error::Wrap("subscription error: ", err));
  };
  auto conn = current();
  if (!conn) return fail(Error("client is not connected"));
  mqtt::token_ptr tok;
  try {
    tok = conn->subscribe(mqtt::string_collection::create(topics),
                          mqtt::iasync_client::qos_collection(topics.size(), 1));
    kept_.Keep(tok);
    if (!waitToken(tok, timings_.resubscribeTimeout, st)) {
      if (st.stop_requested()) return Fail("subscription task stopped");
      spdlog::error("<{}> Subscribe operation timed out", name_);
      return Fail("subscribe operation timed out");
    }
  } catch (const std::exception& e) {
    return fail(MqttError(e));
  }

  // A topic the broker refuses is not kept: retrying it would never end.
  std::vector<std::string> refused;
  try {
    auto codes = tok->get_subscribe_response().get_reason_codes();
    for (size_t i = 0; i < codes.size() && i < topics.size(); ++i)
      if (static_cast<int>(codes[i]) >= kRefused) refused.push_back(topics[i]);
  } catch (const std::exception& e) {
    return fail(MqttError(e));
  }
  if (!refused.empty()) {
    {
      std::lock_guard lk(registryMu_);
      for (const auto& t : refused) subscribed_.erase(t);
    }
    return fail(
        Error(fmt::format("subscription refused by the broker: {}", fmt::join(refused, ", "))));
  }
  spdlog::info("<{}> Successfully subscribed to {} topics", name_, topics.size());
  return {};
}

bool BaseClient::waitToken(const mqtt::token_ptr& tok, Ms timeout, std::stop_token st) {
  auto deadline = timeout == Ms::max() ? Clock::time_point::max() : Clock::now() + timeout;
  while (true) {
    auto left = deadline == Clock::time_point::max()
                    ? timings_.stopCheckStep
                    : std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (tok->wait_for(std::clamp(left, Ms(0), timings_.stopCheckStep))) return true;
    if (st.stop_requested() || Clock::now() >= deadline) return false;
  }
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

// ---- library callbacks and our threads --------------------------------------------------------

void BaseClient::post(uint64_t gen, std::function<void()> job) {
  if (!jobs_->try_send({gen, std::move(job)}))
    spdlog::error("<{}> Connection handler queue is full; the event is dropped", name_);
}

void BaseClient::handlerLoop(std::stop_token st) {
  while (auto item = jobs_->recv(st)) {
    {
      std::lock_guard lk(mu_);
      // Events of a connection object that was replaced or released.
      if (item->first != generation_) continue;
    }
    try {
      item->second();
    } catch (const std::exception& e) {
      spdlog::error("<{}> connection handler CRASHED with error : {}", name_, e.what());
    } catch (...) {
      spdlog::error("<{}> connection handler CRASHED with error : unknown", name_);
    }
  }
}

void BaseClient::onMessageReceived(uint64_t gen, const mqtt::const_message_ptr& msg) {
  if (!msg) return;
  std::shared_ptr<metrics::Diagnostics> diag;
  std::shared_ptr<BrokerMessageChan> out;
  {
    std::lock_guard lk(mu_);
    if (gen != generation_) return;
    diag = diagnostics_;
    out = outChannel_;
  }
  const std::string& topic = msg->get_topic();
  spdlog::debug("<{}> New msg from topic:{}", name_, topic);
  const std::string& payload = msg->get_payload_ref().str();
  if (size_t limit = receiveLimit_.load(); limit > 0 && payload.size() > limit) {
    if (auto d = dropCounters()) d->MsgOversizeDropped += 1;
    oversizeDrops_.Dropped();
    return;
  }
  if (diag) {
    diag->MqttRxBytes += payload.size();
    diag->MqttRxMsg += 1;
  }

  std::vector<MessageHandler> handlers;
  bool toOut = false;
  {
    std::lock_guard lk(registryMu_);
    for (const auto& [filter, e] : subscribed_)
      if (e.handler && RouteIncludesTopic(filter, topic)) handlers.push_back(e.handler);
    // A message no handler takes goes to the out queue: only a shared one needs the out
    // queue's filters matched (this runs for every message).
    if (!handlers.empty()) {
      for (const auto& [filter, e] : subscribed_) {
        if (!e.handler && RouteIncludesTopic(filter, topic)) {
          toOut = true;
          break;
        }
      }
    }
  }
  BrokerMessage bm{topic, payload, 0, false};
  if (handlers.empty()) {
    sendOut(out, std::move(bm));
    return;
  }
  if (toOut) sendOut(out, bm);
  if (!dispatch_->try_send(Dispatch{std::move(bm), std::move(handlers)})) {
    if (auto d = dropCounters()) d->MsgQueueDropped += 1;
    inboundDrops_.Dropped();
  }
}

void BaseClient::sendOut(const std::shared_ptr<BrokerMessageChan>& ch, BrokerMessage msg) {
  // The oldest goes when the queue is over its bound: the newest news matters most.
  size_t dropped = ch ? ch->send_evict(std::move(msg)) : 1;
  if (dropped == 0) return;
  if (auto d = dropCounters()) d->MsgQueueDropped += dropped;
  inboundDrops_.Dropped(dropped);
}

void BaseClient::dispatchLoop(std::stop_token st) {
  while (auto d = dispatch_->recv(st)) {
    for (const auto& h : d->handlers) {
      try {
        h(d->msg);
      } catch (const std::exception& e) {
        spdlog::error("<{}> onMessage CRASHED with error : {}", name_, e.what());
      } catch (...) {
        spdlog::error("<{}> onMessage CRASHED with error : unknown", name_);
      }
    }
  }
}

}  // namespace corvane::client
