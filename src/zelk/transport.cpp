#include "zelk/transport.hpp"

#include <mqtt/async_client.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "utils/mqtt_link.hpp"
#include "utils/task.hpp"

namespace corvane::zelk {

using namespace std::chrono_literals;

// The part of the transport the MQTT library's callbacks may touch: they only hand off.
struct MqttTransport::Shared {
  Chan<mqtt::const_message_ptr> inbox{kTransportInboxCapacity};
  std::mutex mu;
  std::condition_variable_any cv;
  bool lost = false;  // guarded by mu
  // The replay after a connection; one attempt, and a loss stops it at once.
  mqttlink::Resubscriber replay{mqttlink::ResubscribeSchedule{.attempts = 1}};
};

namespace {

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

constexpr std::chrono::milliseconds kStopCheckStep = 50ms;

// A stop-aware wait: "transport stopped", or `timeoutText` when the time ran out. Throws what
// the token throws (mqtt::exception) when the operation failed.
Status Await(const mqtt::token_ptr& tok, std::chrono::milliseconds timeout, std::stop_token st,
             const char* timeoutText) {
  if (mqttlink::WaitToken(tok, timeout, st, kStopCheckStep)) return {};
  return Fail(st.stop_requested() ? "transport stopped" : timeoutText);
}

}  // namespace

MqttTransport::MqttTransport(std::string serverURI, std::string clientID, std::string username,
                             std::string password, bool cleanSession, uint8_t subQos,
                             uint8_t pubQos, TransportTimings timings)
    : serverURI_(std::move(serverURI)),
      clientID_(std::move(clientID)),
      username_(std::move(username)),
      password_(std::move(password)),
      cleanSession_(cleanSession),
      subQos_(subQos),
      pubQos_(pubQos),
      timings_(timings),
      compressor_(NewMsgCompressor()),
      shared_(std::make_shared<Shared>()) {
  try {
    client_ = std::make_unique<mqtt::async_client>(
        serverURI_, clientID_, static_cast<mqtt::iclient_persistence*>(nullptr));
  } catch (const mqtt::exception& e) {
    clientError_ = e.what();
    spdlog::error("<MqttAd> Can't create MQTT client :{}", clientError_);
  }
  if (client_) {
    auto sh = shared_;
    client_->set_message_callback([sh](mqtt::const_message_ptr m) {
      if (!sh->inbox.try_send(m))
        spdlog::warn("<MqttAd> Delivery queue is full, message dropped. Topic:{}", m->get_topic());
    });
    client_->set_connection_lost_handler([sh](const std::string& cause) {
      spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
      sh->replay.Interrupt();
      {
        std::lock_guard lk(sh->mu);
        sh->lost = true;
      }
      sh->cv.notify_all();
    });
  }
  delivery_ = std::jthread([this](std::stop_token st) { DeliveryLoop(st); });
}

MqttTransport::~MqttTransport() {
  Stop();
  shared_->inbox.close();
  delivery_.request_stop();
  if (delivery_.joinable()) delivery_.join();
}

std::shared_ptr<MqttTransport> NewMqttTransport(std::string serverURI, std::string clientID,
                                                std::string username, std::string password,
                                                bool cleanSession, uint8_t subQos, uint8_t pubQos,
                                                TransportTimings timings) {
  return std::make_shared<MqttTransport>(std::move(serverURI), std::move(clientID),
                                         std::move(username), std::move(password), cleanSession,
                                         subQos, pubQos, timings);
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lk(handlerMu_);
  msgHandler_ = std::move(handler);
}

bool MqttTransport::IsConnected() const {
  return client_ && client_->is_connected();
}

// ---- connection -------------------------------------------------------------------------

Status MqttTransport::ConnectOnce(std::stop_token st) {
  if (!client_) return Fail(clientError_);
  if (client_->is_connected()) return {};
  auto opts =
      mqtt::connect_options_builder()
          .mqtt_version(MQTTVERSION_3_1_1)
          .clean_session(cleanSession_)
          .keep_alive_interval(std::chrono::duration_cast<std::chrono::seconds>(timings_.keepAlive))
          .connect_timeout(
              std::chrono::duration_cast<std::chrono::seconds>(timings_.connectTimeout))
          // Reconnection is ours (KeepConnected): the library's own would also
          // retry a failed first connect behind the start loop's back.
          .automatic_reconnect(false);
  if (!username_.empty()) opts.user_name(username_).password(password_);
  try {
    auto tok = client_->connect(opts.finalize());
    kept_.Keep(tok);
    auto r = Await(tok, timings_.connectTimeout + 2s, st, "connect timed out");
    if (!r) return r;
  } catch (const mqtt::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  AfterConnect(st);
  return {};
}

// Runs on the connecting thread (ours), never in a library callback: it waits on tokens.
void MqttTransport::AfterConnect(std::stop_token st) {
  std::lock_guard lk(subMutex);
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  if (subs.empty()) return;
  std::vector<std::pair<std::string, int>> topics;
  for (auto& [topic, e] : subs) topics.emplace_back(topic, e.qos);
  auto replay = [this, st, topics](std::stop_token rst) -> Status {
    try {
      auto got = mqttlink::SubscribeMany(*client_, kept_, topics, timings_.subscribeTimeout, rst,
                                         kStopCheckStep);
      if (!got.completed) {
        // Stopped by a connection loss: the next connection replays again.
        if (rst.stop_requested() && !st.stop_requested())
          return Fail(mqttlink::kResubscribeStopped);
        Error err(st.stop_requested() ? "transport stopped" : "subscribe timed out");
        spdlog::error("<MqttAd> Can't subscribe. Error :{}", err);
        return Fail(err);
      }
      if (!got.refused.empty())
        spdlog::error("<MqttAd> Can't subscribe. Error :subscription refused, reason code {}",
                      got.refused.front().second);
    } catch (const mqtt::exception& e) {
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    }
    return {};
  };
  (void)shared_->replay.Run(replay, st);
}

Status MqttTransport::Start() {
  std::stop_token st;
  {
    std::lock_guard lk(lifeMu_);
    if (started_) {
      if (IsConnected()) return {};
      return Fail("not connected");
    }
    started_ = true;
    startStop_ = std::stop_source();
    st = startStop_.get_token();
    std::lock_guard slk(shared_->mu);
    shared_->lost = false;
  }
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  Status r = Fail("not connected");
  if (int attempts = timings_.startFailRetryCount - 1; attempts > 0) {
    r = mqttlink::RetryWithPauses(
        st, attempts, [&] { return ConnectOnce(st); },
        [&](int i, const Error&) -> std::optional<std::chrono::milliseconds> {
          spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", i * i);
          return timings_.startRetryUnit * (i * i);
        });
  }
  const bool connected = r.has_value();
  std::lock_guard lk(lifeMu_);
  if (st.stop_requested()) return Fail(connected ? Error("transport stopped") : r.error());
  // After giving up, keep trying in the background: users such as the site-structure
  // integration rely on the connection coming up whenever the broker does.
  keeper_ =
      std::jthread([this, connected](std::stop_token kst) { KeepConnected(kst, !connected); });
  return r;
}

void MqttTransport::KeepConnected(std::stop_token st, bool connectNow) {
  bool need = connectNow;
  while (!st.stop_requested()) {
    if (!need) {
      std::unique_lock lk(shared_->mu);
      shared_->cv.wait(lk, st, [&] { return shared_->lost; });
      if (st.stop_requested()) return;
      shared_->lost = false;
    }
    auto backoff = timings_.reconnectMin;
    (void)mqttlink::RetryWithPauses(
        st, mqttlink::kNoLimit, [&] { return ConnectOnce(st); },
        [&](int, const Error& err) -> std::optional<std::chrono::milliseconds> {
          spdlog::debug("<MqttAd> Reconnection failed , retrying after {} ms. Error :{}",
                        backoff.count(), err);
          return std::exchange(backoff, std::min(backoff * 2, timings_.reconnectMax));
        });
    need = false;
  }
}

void MqttTransport::Stop() {
  std::jthread keeper;
  {
    std::lock_guard lk(lifeMu_);
    startStop_.request_stop();
    started_ = false;
    keeper = std::move(keeper_);
  }
  if (keeper.joinable()) {
    keeper.request_stop();
    keeper.join();
  }
  if (!client_) return;
  try {
    auto tok = client_->disconnect(timings_.stopQuiesce);
    kept_.Keep(tok);
    tok->wait_for(timings_.stopQuiesce + 1s);
  } catch (const mqtt::exception&) {
    // Not connected: nothing to close.
  }
}

// ---- subscriptions ------------------------------------------------------------------------

Status MqttTransport::BrokerSubscribe(const std::string& topic) {
  if (!client_) return Fail(clientError_);
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  try {
    auto tok = client_->subscribe(topic, subQos_);
    kept_.Keep(tok);
    if (!tok->wait_for(timings_.subscribeTimeout)) {
      spdlog::error("<MqttAd> Subscribe operation timed out");
      return Fail("subscribe timed out");
    }
    auto resp = tok->get_subscribe_response();
    for (auto code : resp.get_reason_codes()) {
      if (code >= 0x80) {
        Error err("subscription refused, reason code " + std::to_string(code));
        spdlog::error("<MqttAd> Can't subscribe. Error :{}", err);
        return Fail(err);
      }
    }
  } catch (const mqtt::exception& e) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    return Fail(mqttlink::ErrorOf(e));
  }
  return {};
}

Status MqttTransport::BrokerUnsubscribe(const std::string& topic) {
  if (!client_) return Fail(clientError_);
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", topic);
  try {
    auto tok = client_->unsubscribe(topic);
    kept_.Keep(tok);
    if (!tok->wait_for(timings_.subscribeTimeout)) {
      spdlog::error("<MqttAd> Unsubscribe operation timed out");
      return Fail("unsubscribe timed out");
    }
  } catch (const mqtt::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  return {};
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (IsBlank(topic)) return {};
  std::lock_guard lk(subMutex);
  auto r = BrokerSubscribe(topic);
  if (!r) return r;
  auto& e = subs[topic];
  e.qos = subQos_;
  e.plain = true;
  return {};
}

Status MqttTransport::Unsubscribe(const std::string& topic) {
  if (topic.empty()) return {};
  std::lock_guard lk(subMutex);
  auto it = subs.find(topic);
  if (it != subs.end() && it->second.shared > 0) {
    it->second.plain = false;  // shared holders still need it
    return {};
  }
  auto r = BrokerUnsubscribe(topic);
  if (!r) return r;
  subs.erase(topic);
  return {};
}

Status MqttTransport::SubscribeShared(const std::string& topic) {
  if (IsBlank(topic)) return {};
  std::lock_guard lk(subMutex);
  auto it = subs.find(topic);
  if (it != subs.end() && (it->second.plain || it->second.shared > 0)) {
    it->second.shared++;
    return {};
  }
  auto r = BrokerSubscribe(topic);
  if (!r) return r;
  auto& e = subs[topic];
  e.qos = subQos_;
  e.shared++;
  return {};
}

Status MqttTransport::UnsubscribeShared(const std::string& topic) {
  if (topic.empty()) return {};
  std::lock_guard lk(subMutex);
  auto it = subs.find(topic);
  if (it == subs.end() || it->second.shared == 0) return {};
  if (--it->second.shared > 0 || it->second.plain) return {};
  auto r = BrokerUnsubscribe(topic);
  if (!r) return r;  // kept in subs: the broker may still hold it
  subs.erase(it);
  return {};
}

// ---- delivery -----------------------------------------------------------------------------

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lk(channelRegMux);
  subChannels[name] = std::move(ch);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lk(channelRegMux);
  subChannels.erase(name);
}

void MqttTransport::UnregisterChannel(const std::string& name,
                                      const std::shared_ptr<MessageCh>& ch) {
  std::lock_guard lk(channelRegMux);
  if (auto it = subChannels.find(name); it != subChannels.end() && it->second == ch)
    subChannels.erase(it);
}

void MqttTransport::DeliveryLoop(std::stop_token st) {
  while (auto m = shared_->inbox.recv(st)) OnMessage(**m);
}

void MqttTransport::OnMessage(const mqtt::message& m) {
  try {
    const std::string& topic = m.get_topic();
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto addr = NewAddressFromString(topic);
    if (!addr) {
      spdlog::error("<MqttAd> Error processing address :{}", addr.error());
      return;
    }
    const std::string& raw = m.get_payload_ref().str();
    bool zelk = addr->PayloadType == "j1" || addr->PayloadType == "j1c1";
    ParsedMessage parsed;
    if (addr->PayloadType == "j1") {
      parsed = NewMessageFromBytes(raw);
    } else if (addr->PayloadType == "j1c1") {
      parsed = compressor_->DecompressZelkMsg(raw);
    } else {
      spdlog::trace("<MqttAd> Unknown binary payload :{}", addr->PayloadType);
    }
    std::shared_ptr<const ZelkMessage> msg;
    if (parsed.msg) msg = std::make_shared<const ZelkMessage>(std::move(*parsed.msg));

    MessageHandler handler;
    {
      std::lock_guard lk(handlerMu_);
      handler = msgHandler_;
    }
    if (handler) {
      if (parsed.error) {
        // The size only: a payload may carry tokens or keys.
        spdlog::trace("<MqttAd> Unparsed payload of {} bytes", raw.size());
        spdlog::error("<MqttAd> Error processing payload :{}", *parsed.error);
        return;
      }
      handler(topic, *addr, msg, raw);
    }

    std::lock_guard lk(channelRegMux);
    for (auto& [name, ch] : subChannels) {
      if (ch->closed()) continue;
      auto rec = std::make_shared<Message>();
      rec->Topic = topic;
      rec->Addr = *addr;
      if (zelk)
        rec->Payload = msg;
      else
        rec->RawPayload = raw;
      if (!ch->send_for(MessagePtr(std::move(rec)), timings_.receiveChTimeout)) {
        spdlog::info("<MqttAd> Channel is not read for {}",
                     std::chrono::duration<double>(timings_.receiveChTimeout).count());
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown fault");
  }
}

// ---- publishing ---------------------------------------------------------------------------

Status MqttTransport::Publish(const std::string& topic, std::string payload,
                              std::chrono::milliseconds wait) {
  if (!client_) return Fail(clientError_);
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  try {
    auto tok = client_->publish(topic, payload.data(), payload.size(), pubQos_, false);
    kept_.Keep(tok);
    if (wait > 0ms) {
      tok->wait_for(wait);  // still pending after the wait: no error known yet
    } else {
      tok->try_wait();  // a failure already known is reported; a later one is not
    }
  } catch (const mqtt::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  return {};
}

Status MqttTransport::PublishToTopic(const std::string& topic, const ZelkMessage& msg) {
  auto bytes = msg.SerializeToJson();
  if (!bytes) return Fail(bytes.error());
  std::string payload = std::move(*bytes);
  auto addr = NewAddressFromString(topic);
  if (addr && addr->PayloadType == "j1c1") {
    auto packed = compressor_->CompressBinMsg(payload);
    if (!packed) return Fail(packed.error());
    payload = std::move(*packed);
  }
  return Publish(topic, std::move(payload), 0ms);
}

Status MqttTransport::PublishSync(Address& addr, const ZelkMessage& msg) {
  if (addr.PayloadType.empty()) addr.PayloadType = "j1";
  Result<std::string> payload = std::string();
  if (addr.PayloadType == "j1")
    payload = msg.SerializeToJson();
  else if (addr.PayloadType == "j1c1")
    payload = compressor_->CompressZelkMsg(msg);
  std::string topic = addr.Serialize();
  if (!payload) return Fail(payload.error());
  return Publish(topic, std::move(*payload), timings_.syncPublishTimeout);
}

}  // namespace corvane::zelk
