/*
 * Runs one MQTT connection on an event loop and lets other threads use it. Public calls move onto
 * the loop with loop_.Call, and since Call hands back the lambda's result, it returns only after
 * the lambda has run. Calls that need the broker's answer wait on a promise inside a Waiter, keyed
 * by packet id. An acknowledgement, a timer, a lost connection or Stop settles that promise on the
 * loop. Start retries with squared pauses and then leaves reconnection to a doubling back-off in
 * the background. Every connection replays the subscriptions in `subs`, and each incoming publish
 * is parsed and given to the handler and then to each registered queue without waiting.
 */
#include "zelk/transport.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "utils/retry.hpp"
#include "utils/task.hpp"

namespace corvane::zelk {

using namespace std::chrono_literals;

// A caller waiting for the broker's answer to one request.
struct MqttTransport::Waiter {
  // Set at most once: an acknowledgement, the timer and failWaiters can all reach the same waiter,
  // and `answered` decides which of them settles it.
  std::promise<Status> done;
  bool answered = false;
  bool subscribe = false;
  // Zero means no timer. Whichever answer comes first cancels it.
  EventLoop::TimerId timer = 0;
  // Becomes the error text when the timer fires. publish passes "" here, so a timed-out publish
  // shows up as an error with empty text.
  const char* timeoutText = "";
};

namespace {

bool IsBlank(std::string_view s) {
  // An empty range counts as blank too, so Subscribe and SubscribeShared ignore "" as well as
  // whitespace-only topics.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

struct Uri {
  std::string host;
  int port = 0;
  std::string error;
};

// "tcp://host:port"
Uri ParseUri(const std::string& uri) {
  Uri u;
  std::string_view s = uri;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:1883" splits
  // into "[::1]" and "1883".
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    u.error = "bad server URI " + uri;
    return u;
  }
  u.host = std::string(s.substr(0, colon));
  // "[::1]" becomes "::1". A host of just "[]" is kept as it is.
  if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']')
    u.host = u.host.substr(1, u.host.size() - 2);
  int port = 0;
  for (char c : s.substr(colon + 1)) {
    // The port is checked before each further digit, so it cannot overflow. For "655360", port is
    // 65536 when the final "0" is read, and parsing stops with an error.
    if (c < '0' || c > '9' || port > 65535) {
      u.error = "bad server URI " + uri;
      return u;
    }
    port = port * 10 + (c - '0');
  }
  // Catches an empty port ("h:" leaves 0) and a last digit that pushes it over 65535 ("99999").
  // Host and port are filled in even when there is an error.
  if (port <= 0 || port > 65535) u.error = "bad server URI " + uri;
  u.port = port;
  return u;
}

}  // namespace

// A bad URI does not stop construction: uriError_ is logged, and every later connect, request or
// publish fails with it.
MqttTransport::MqttTransport(EventLoop& loop, std::string serverURI, std::string clientID,
                             std::string username, std::string password, bool cleanSession,
                             uint8_t subQos, uint8_t pubQos, TransportTimings timings)
    : loop_(loop),
      host_(ParseUri(serverURI).host),
      port_(ParseUri(serverURI).port),
      uriError_(ParseUri(serverURI).error),
      clientID_(std::move(clientID)),
      username_(std::move(username)),
      password_(std::move(password)),
      cleanSession_(cleanSession),
      subQos_(subQos),
      pubQos_(pubQos),
      timings_(timings),
      compressor_(NewMsgCompressor()),
      link_(loop, "MqttAd",
            mqtt::MqttLink::Handlers{
                .up = [this](bool) { onUp(); },
                .failed = [this](const Error& e) { onFailed(e); },
                .lost = [this](const Error& e) { onLost(e); },
                .message = [this](const mqtt::Publish& p) { onMessage(p); },
                .oversized =
                    [](const mqtt::OversizedPublish& o) {
                      spdlog::warn(
                          "<MqttAd> Received payload over the size limit is dropped ({} "
                          "bytes on {})",
                          o.size, o.topic);
                    },
                .acked = [this](uint16_t id) { onAcked(id); },
                .subacked = [this](const mqtt::Suback& s) { onSubacked(s); },
                .unsubacked = [this](uint16_t id) { onUnsubacked(id); },
                .drained = nullptr,
            }) {
  if (!uriError_.empty()) spdlog::error("<MqttAd> Can't create MQTT client :{}", uriError_);
}

MqttTransport::~MqttTransport() {
  // Stop runs first, so timers are cancelled and waiting callers are released before the handler
  // and queues are dropped on the loop.
  Stop();
  loop_.Call([this] {
    msgHandler_ = nullptr;
    subChannels.clear();
    link_.Close(false);
  });
}

std::shared_ptr<MqttTransport> NewMqttTransport(EventLoop& loop, std::string serverURI,
                                                std::string clientID, std::string username,
                                                std::string password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos,
                                                TransportTimings timings) {
  return std::make_shared<MqttTransport>(loop, std::move(serverURI), std::move(clientID),
                                         std::move(username), std::move(password), cleanSession,
                                         subQos, pubQos, timings);
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  // Capturing by reference is fine because Call has run the move before it returns.
  loop_.Call([&] { msgHandler_ = std::move(handler); });
}

bool MqttTransport::IsConnected() const {
  return connected_.load();
}

// ---- connection -------------------------------------------------------------------------

void MqttTransport::open() {
  // Options are rebuilt from the stored settings each time, so every reconnection uses the same
  // identity and timeouts.
  mqtt::LinkOptions o;
  o.host = host_;
  o.port = port_;
  o.clientId = clientID_;
  if (!username_.empty()) {
    o.username = username_;
    o.password = password_;
  }
  o.cleanSession = cleanSession_;
  o.keepAlive = timings_.keepAlive;
  o.pingTimeout = timings_.pingTimeout;
  o.connectTimeout = timings_.connectTimeout;
  // Publishes over 1 MiB go to the `oversized` handler, which only logs them.
  o.maxIncomingPayload = size_t{1} << 20;
  link_.Open(std::move(o));
}

Status MqttTransport::Start() {
  std::stop_token st;
  {
    std::lock_guard lk(lifeMu_);
    // A second Start does not connect again. It reports whether the first Start's connection is up
    // now.
    if (started_) {
      if (IsConnected()) return {};
      return Fail("not connected");
    }
    started_ = true;
    // A new stop_source each time, so a Stop from before does not cancel this Start.
    startStop_ = std::stop_source();
    st = startStop_.get_token();
  }
  spdlog::info("<MqttAd> Connecting to MQTT broker {}:{}", host_, port_);
  // Each attempt blocks until onUp, onFailed or Stop settles its promise. An attempt still pending
  // is failed with "connection attempt replaced" so its caller stops waiting.
  auto connectOnce = [this]() -> Status {
    if (!uriError_.empty()) return Fail(uriError_);
    auto done = std::make_shared<std::promise<Status>>();
    auto future = done->get_future();
    loop_.Call([&] {
      if (link_.IsUp()) {
        done->set_value(Status{});
        return;
      }
      if (connecting_) connecting_->set_value(Fail("connection attempt replaced"));
      connecting_ = done;
      open();
    });
    return future.get();
  };
  Status r = Fail("not connected");
  // With the default count of 10 this makes 9 attempts, and the pause after failure i is i*i
  // units, so i = 3 with 1000 ms waits 9000 ms. A count of 1 or less makes no attempt here: r
  // stays "not connected" and the background reconnection does the work.
  if (int attempts = timings_.startFailRetryCount - 1; attempts > 0) {
    r = RetryWithPauses(
        st, attempts, connectOnce,
        [&](int i, const Error&) -> std::optional<std::chrono::milliseconds> {
          spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", i * i);
          return timings_.startRetryUnit * (i * i);
        },
        nullptr, loop_.clock());
  }
  std::lock_guard lk(lifeMu_);
  // A Stop during the retries keeps the background loop off. The caller gets the last error, or
  // "transport stopped" if an attempt had succeeded.
  if (st.stop_requested()) return Fail(r ? Error("transport stopped") : r.error());
  // After giving up, keep trying in the background: users such as the site-structure
  // integration rely on the connection coming up whenever the broker does.
  const bool connected = r.has_value();
  loop_.Call([&] {
    keepConnected_ = true;
    backoff_ = timings_.reconnectMin;
    // The link may already be opening after a failed attempt, and opening it twice would clash.
    if (!connected && !link_.IsOpen()) open();
  });
  return r;
}

void MqttTransport::Stop() {
  {
    std::lock_guard lk(lifeMu_);
    // Ends RetryWithPauses in Start before the loop side shuts down.
    startStop_.request_stop();
    started_ = false;
  }
  loop_.Call([this] {
    keepConnected_ = false;
    if (reconnectTimer_) loop_.Cancel(std::exchange(reconnectTimer_, 0));
    if (replayTimer_) loop_.Cancel(std::exchange(replayTimer_, 0));
    // The member is cleared before set_value so nothing sees a promise that is already settled.
    if (connecting_) std::exchange(connecting_, nullptr)->set_value(Fail("transport stopped"));
    link_.Close(true);
    connected_ = false;
    // Callers blocked in brokerRequest get "transport stopped" instead of waiting for their
    // timeout.
    failWaiters(Error("transport stopped"));
  });
}

void MqttTransport::onUp() {
  connected_ = true;
  backoff_ = timings_.reconnectMin;
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  // Ends a blocking connectOnce with success. The background path has no promise here.
  if (connecting_) std::exchange(connecting_, nullptr)->set_value(Status{});
  // The new session may not have the old subscriptions, so all of them are requested again.
  replay();
}

void MqttTransport::onFailed(const Error& err) {
  connected_ = false;
  // While Start is trying, the error belongs to that attempt, and Start's own retries choose the
  // next pause.
  if (connecting_) {
    std::exchange(connecting_, nullptr)->set_value(Fail(err));
    return;
  }
  if (!keepConnected_) return;
  spdlog::debug("<MqttAd> Reconnection failed , retrying after {} ms. Error :{}", backoff_.count(),
                err);
  scheduleReconnect();
}

void MqttTransport::onLost(const Error& err) {
  connected_ = false;
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", err);
  // A SUBACK for the old replay must not match after reconnecting, so its timer and id are
  // dropped.
  if (replayTimer_) loop_.Cancel(std::exchange(replayTimer_, 0));
  replayId_ = 0;
  failWaiters(Error(fmt::format("connection lost: {}", err.text())));
  // The first attempt follows at once; later ones back off.
  if (keepConnected_) open();
}

void MqttTransport::scheduleReconnect() {
  if (reconnectTimer_) loop_.Cancel(reconnectTimer_);
  const auto pause = backoff_;
  // The pause doubles up to reconnectMax: 1 s, 2 s, 4 s and so on, and after ten doublings 1024 s
  // is capped at 600 s.
  backoff_ = std::min(backoff_ * 2, timings_.reconnectMax);
  reconnectTimer_ = loop_.After(pause, [this] {
    reconnectTimer_ = 0;
    if (keepConnected_ && !link_.IsOpen()) open();
  });
}

// On the loop, after every connection: one request for every subscription held.
void MqttTransport::replay() {
  // Every held topic goes out in one SUBSCRIBE at the QoS it was taken with.
  if (subs.empty()) return;
  std::vector<std::pair<std::string, uint8_t>> filters;
  for (auto& [topic, e] : subs) filters.emplace_back(topic, static_cast<uint8_t>(e.qos));
  const uint16_t id = link_.NewId();
  std::string packet;
  mqtt::WriteSubscribe(packet, id, filters);
  link_.Send(packet);
  replayId_ = id;
  // A timeout is only logged. The subscriptions stay in `subs` for the next connection.
  replayTimer_ = loop_.After(timings_.subscribeTimeout, [this, id] {
    replayTimer_ = 0;
    if (replayId_ != id) return;
    replayId_ = 0;
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", "subscribe timed out");
  });
}

void MqttTransport::failWaiters(const Error& err) {
  // The map is moved out first, so waiters_ is already empty when the woken callers carry on.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, w] : waiters) {
    link_.ReleaseId(id);
    if (w->timer) loop_.Cancel(w->timer);
    // Publishes sent without waiting are stored pre-answered. Here they only give their id back.
    if (!w->answered) {
      w->answered = true;
      w->done.set_value(Fail(err));
    }
  }
}

// ---- requests -----------------------------------------------------------------------------

Status MqttTransport::brokerRequest(const char* what, std::function<uint16_t()> send,
                                    std::chrono::milliseconds timeout, const char* timeoutText) {
  (void)what;
  // The answer can only arrive through callbacks on the loop, so waiting on the loop itself would
  // never see it.
  if (loop_.InLoop()) return Fail("a waiting transport operation was called on the event loop");
  if (!uriError_.empty()) return Fail(uriError_);
  auto w = std::make_shared<Waiter>();
  w->timeoutText = timeoutText;
  w->subscribe = std::string_view(what) == "subscribe";
  auto future = w->done.get_future();
  loop_.Call([&] {
    if (!link_.IsUp()) {
      w->answered = true;
      w->done.set_value(Fail("not connected"));
      return;
    }
    // A QoS 0 publish returns id 0 because the broker sends no acknowledgement.
    const uint16_t id = send();
    if (id == 0) {
      w->answered = true;
      w->done.set_value(Status{});  // QoS 0: nothing to wait for
      return;
    }
    // A timeout leaves the waiter in waiters_, so its id stays taken until the late answer or
    // failWaiters removes it.
    w->timer = loop_.After(timeout, [this, id] {
      auto it = waiters_.find(id);
      if (it == waiters_.end() || it->second->answered) return;
      it->second->timer = 0;
      it->second->answered = true;
      it->second->done.set_value(Fail(it->second->timeoutText));
    });
    // Registering after sending is fine: the answer is handled on the loop, so it cannot run
    // before this lambda ends.
    waiters_.emplace(id, w);
  });
  return future.get();
}

// Handles PUBACK, and UNSUBACK through onUnsubacked. An unknown id is ignored.
void MqttTransport::onAcked(uint16_t id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  auto w = it->second;
  waiters_.erase(it);
  link_.ReleaseId(id);
  if (w->timer) loop_.Cancel(w->timer);
  if (!w->answered) {
    w->answered = true;
    w->done.set_value(Status{});
  }
}

void MqttTransport::onSubacked(const mqtt::Suback& s) {
  // The replay's SUBACK is matched here so it never reaches an ordinary waiter. Only the first
  // refusal is logged.
  if (s.id == replayId_ && replayId_ != 0) {
    replayId_ = 0;
    link_.ReleaseId(s.id);
    if (replayTimer_) loop_.Cancel(std::exchange(replayTimer_, 0));
    for (uint8_t code : s.codes) {
      // MQTT reason codes of 0x80 and above mean the broker refused the filter.
      if (code >= 0x80) {
        spdlog::error("<MqttAd> Can't subscribe. Error :subscription refused, reason code {}",
                      code);
        break;
      }
    }
    return;
  }
  auto it = waiters_.find(s.id);
  if (it == waiters_.end()) return;
  auto w = it->second;
  waiters_.erase(it);
  link_.ReleaseId(s.id);
  if (w->timer) loop_.Cancel(w->timer);
  if (w->answered) return;
  w->answered = true;
  for (uint8_t code : s.codes) {
    if (code >= 0x80) {
      // A refused code fails the request. Subscribe and SubscribeShared then return before adding
      // to `subs`.
      w->done.set_value(Fail("subscription refused, reason code " + std::to_string(code)));
      return;
    }
  }
  w->done.set_value(Status{});
}

void MqttTransport::onUnsubacked(uint16_t id) {
  onAcked(id);
}

Status MqttTransport::brokerSubscribe(const std::string& topic) {
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  auto r = brokerRequest(
      "subscribe",
      [&] {
        const uint16_t id = link_.NewId();
        std::string packet;
        const std::pair<std::string, uint8_t> filters[] = {{topic, subQos_}};
        mqtt::WriteSubscribe(packet, id, filters);
        link_.Send(packet);
        return id;
      },
      timings_.subscribeTimeout, "subscribe timed out");
  if (!r) {
    // The error text is the only thing that tells a timeout apart from other failures.
    if (r.error().text() == "subscribe timed out")
      spdlog::error("<MqttAd> Subscribe operation timed out");
    else
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", r.error());
  }
  return r;
}

Status MqttTransport::brokerUnsubscribe(const std::string& topic) {
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", topic);
  auto r = brokerRequest(
      "unsubscribe",
      [&] {
        const uint16_t id = link_.NewId();
        std::string packet;
        const std::string filters[] = {topic};
        mqtt::WriteUnsubscribe(packet, id, filters);
        link_.Send(packet);
        return id;
      },
      timings_.subscribeTimeout, "unsubscribe timed out");
  if (!r && r.error().text() == "unsubscribe timed out")
    spdlog::error("<MqttAd> Unsubscribe operation timed out");
  return r;
}

// ---- subscriptions ------------------------------------------------------------------------

Status MqttTransport::Subscribe(const std::string& topic) {
  // subMutex is held through the broker round trip, so `subs` and the broker's state move
  // together. An existing shared count is kept.
  if (IsBlank(topic)) return {};
  std::lock_guard lk(subMutex);
  auto r = brokerSubscribe(topic);
  if (!r) return r;
  loop_.Call([&] {
    auto& e = subs[topic];
    e.qos = subQos_;
    e.plain = true;
  });
  return {};
}

Status MqttTransport::Unsubscribe(const std::string& topic) {
  if (topic.empty()) return {};
  std::lock_guard lk(subMutex);
  // While shared holders remain, only the plain mark is removed and the broker keeps the topic.
  bool sharedHeld = *loop_.Call([&] {
    auto it = subs.find(topic);
    if (it != subs.end() && it->second.shared > 0) {
      it->second.plain = false;  // shared holders still need it
      return true;
    }
    return false;
  });
  if (sharedHeld) return {};
  // A topic missing from `subs` is still unsubscribed at the broker.
  auto r = brokerUnsubscribe(topic);
  if (!r) return r;
  loop_.Call([&] { subs.erase(topic); });
  return {};
}

Status MqttTransport::SubscribeShared(const std::string& topic) {
  if (IsBlank(topic)) return {};
  std::lock_guard lk(subMutex);
  bool held = *loop_.Call([&] {
    auto it = subs.find(topic);
    // A topic that is already held only gains a holder, with no broker traffic. Three requests on
    // topic T cost one SUBSCRIBE and leave shared at 3.
    if (it != subs.end() && (it->second.plain || it->second.shared > 0)) {
      it->second.shared++;
      return true;
    }
    return false;
  });
  if (held) return {};
  auto r = brokerSubscribe(topic);
  if (!r) return r;
  loop_.Call([&] {
    auto& e = subs[topic];
    e.qos = subQos_;
    e.shared++;
  });
  return {};
}

Status MqttTransport::UnsubscribeShared(const std::string& topic) {
  if (topic.empty()) return {};
  std::lock_guard lk(subMutex);
  bool stillHeld = *loop_.Call([&] {
    auto it = subs.find(topic);
    // A release without a matching hold is treated as still held, so it cannot unsubscribe a topic
    // others use.
    if (it == subs.end() || it->second.shared == 0) return true;
    // From 3 holders, the first two releases leave 2 and then 1. The third reaches 0 and
    // unsubscribes, unless a plain Subscribe holds the topic.
    return --it->second.shared > 0 || it->second.plain;
  });
  if (stillHeld) return {};
  auto r = brokerUnsubscribe(topic);
  if (!r) return r;  // kept in subs: the broker may still hold it
  loop_.Call([&] {
    auto it = subs.find(topic);
    if (it != subs.end() && it->second.shared == 0 && !it->second.plain) subs.erase(it);
  });
  return {};
}

// ---- delivery -----------------------------------------------------------------------------

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  // A queue registered under the same name replaces the earlier one.
  loop_.Call([&] { subChannels[name] = std::move(ch); });
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  // Delivery also runs on the loop, so once this returns no try_send to the queue can still be
  // running.
  loop_.Call([&] { subChannels.erase(name); });
}

void MqttTransport::UnregisterChannel(const std::string& name,
                                      const std::shared_ptr<MessageCh>& ch) {
  loop_.Call([&] {
    if (auto it = subChannels.find(name); it != subChannels.end() && it->second == ch)
      subChannels.erase(it);
  });
}

void MqttTransport::onMessage(const mqtt::Publish& pub) {
  try {
    const std::string topic(pub.topic);
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto addr = NewAddressFromString(topic);
    // A topic that is not a valid address is dropped entirely, and neither the handler nor any
    // queue sees it.
    if (!addr) {
      spdlog::error("<MqttAd> Error processing address :{}", addr.error());
      return;
    }
    const std::string_view raw = pub.payload;
    // Other payload types reach queues as RawPayload only, and the handler gets a null message for
    // them.
    const bool zelk = addr->PayloadType == "j1" || addr->PayloadType == "j1c1";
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

    if (msgHandler_) {
      // A parse error stops delivery only when a handler is set. Without one, queues still get the
      // message with a null Payload.
      if (parsed.error) {
        // The size only: a payload may carry tokens or keys.
        spdlog::trace("<MqttAd> Unparsed payload of {} bytes", raw.size());
        spdlog::error("<MqttAd> Error processing payload :{}", *parsed.error);
        return;
      }
      msgHandler_(topic, *addr, msg, raw);
    }

    for (auto& [name, ch] : subChannels) {
      // A queue closed by its owner but not yet unregistered is skipped.
      if (ch->closed()) continue;
      auto rec = std::make_shared<Message>();
      rec->Topic = topic;
      rec->Addr = *addr;
      // The queue's byte limit counts each message by this size.
      rec->Bytes = topic.size() + raw.size();
      if (zelk)
        rec->Payload = msg;
      else
        rec->RawPayload = std::string(raw);
      // The loop never waits for a reader: a queue that is full misses the message.
      if (!ch->try_send(MessagePtr(std::move(rec))))
        spdlog::info("<MqttAd> Channel {} is not read, the message is dropped", name);
    }
  } catch (const std::exception& e) {
    // Catching everything keeps one bad message from throwing into the event loop.
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown fault");
  }
}

// ---- publishing ---------------------------------------------------------------------------

Status MqttTransport::publish(const std::string& topic, std::string payload,
                              std::chrono::milliseconds wait) {
  if (!uriError_.empty()) return Fail(uriError_);
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  // A call on the loop cannot wait for the answer either, so it gets the same fire-and-forget path
  // as wait 0.
  if (wait == 0ms || loop_.InLoop()) {
    // Only what is known at once: a link that is down.
    Status r = *loop_.Call([&]() -> Status {
      if (!link_.IsUp()) return Fail("not connected");
      auto pub = mqtt::EncodePublish(topic, payload, pubQos_);
      if (pubQos_ > 0) {
        const uint16_t id = link_.NewId();
        pub.SetPacketId(id);
        // Nobody waits for it; the id is given back when the answer comes.
        auto w = std::make_shared<Waiter>();
        w->answered = true;
        // Pre-answered, so onAcked finds the id and gives it back without settling anything.
        waiters_.emplace(id, std::move(w));
      }
      link_.Send(pub.bytes);
      return {};
    });
    return r;
  }
  auto r = brokerRequest(
      "publish",
      [&]() -> uint16_t {
        auto pub = mqtt::EncodePublish(topic, payload, pubQos_);
        uint16_t id = 0;
        if (pubQos_ > 0) {
          id = link_.NewId();
          pub.SetPacketId(id);
        }
        link_.Send(pub.bytes);
        return id;
      },
      wait, "");
  // Still pending after the wait: no error known yet.
  if (!r && r.error().text().empty()) return {};
  return r;
}

Status MqttTransport::PublishToTopic(const std::string& topic, const ZelkMessage& msg) {
  auto bytes = msg.SerializeToJson();
  if (!bytes) return Fail(bytes.error());
  std::string payload = std::move(*bytes);
  auto addr = NewAddressFromString(topic);
  // A topic that does not parse as an address is still published, without compression.
  if (addr && addr->PayloadType == "j1c1") {
    auto packed = compressor_->CompressBinMsg(payload);
    if (!packed) return Fail(packed.error());
    payload = std::move(*packed);
  }
  return publish(topic, std::move(payload), 0ms);
}

Status MqttTransport::PublishSync(Address& addr, const ZelkMessage& msg) {
  // Changes the caller's address, so the topic and payload agree on "j1".
  if (addr.PayloadType.empty()) addr.PayloadType = "j1";
  Result<std::string> payload = std::string();
  if (addr.PayloadType == "j1")
    payload = msg.SerializeToJson();
  else if (addr.PayloadType == "j1c1")
    payload = compressor_->CompressZelkMsg(msg);
  std::string topic = addr.Serialize();
  if (!payload) return Fail(payload.error());
  // Unlike PublishToTopic, this waits up to syncPublishTimeout for the acknowledgement.
  return publish(topic, std::move(*payload), timings_.syncPublishTimeout);
}

}  // namespace corvane::zelk
