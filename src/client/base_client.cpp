/*
 * Implements the broker client shared by the local and cloud connections. Its state lives on the
 * event loop: public methods reach it through loop_.Call or Post, and the waiting ones refuse to
 * run on the loop and block on a promise that the loop fulfils. The link reports up, failure,
 * loss, acks and messages through the handlers wired in the constructor. Acknowledged operations
 * are tracked in ops_ by packet id, each with a timeout timer. Forwarded and fan-out messages go
 * through the outbox, which pump drains into the link. subscribed_ is the registry replayed after
 * each connection.
 */
#include "client/base_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "client/topic_check.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/duration.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"

namespace corvane::client {

namespace {

// Applies only when checkPayloadSize_ is set; a payload of exactly 128000 bytes passes.
constexpr size_t kMaxPayload = 128000;  // the cloud broker's limit, in decimal thousands
constexpr const char* kNotConnected = "client is not connected";
// A blocking call made on the loop would wait for a promise that only the loop can fulfil, so it
// is refused.
constexpr const char* kOnLoop = "a waiting broker operation was called on the event loop";

Status Ok() {
  return {};
}

// Wraps a result known at once in a fulfilled promise, so Publish handles immediate and
// acknowledged results the same way.
std::shared_ptr<std::promise<Status>> Done(Status st) {
  auto p = std::make_shared<std::promise<Status>>();
  p->set_value(std::move(st));
  return p;
}

OutboxLimits ToOutbox(const ForwardLimits& l) {
  OutboxLimits o;
  o.window = l.window;
  o.maxMessages = l.maxMessages;
  o.maxBytes = l.maxBytes;
  // Fan-out is held within a quarter of the forwarding bounds: it must never crowd them out.
  o.fanoutMessages = std::max<size_t>(1, l.maxMessages / 4);
  o.fanoutBytes = std::max<size_t>(64 * 1024, l.maxBytes / 4);
  o.ttl = l.ttl;
  return o;
}

}  // namespace

// The link handlers and outbox hooks capture this. Each link event is forwarded to the matching
// on* method, which runs on the loop.
BaseClient::BaseClient(EventLoop& loop, std::string name, bool checkPayloadSize, Timings timings,
                       ExitFn exitFn)
    : loop_(loop),
      name_(std::move(name)),
      checkPayloadSize_(checkPayloadSize),
      timings_(timings),
      exitFn_(std::move(exitFn)),
      link_(loop, name_,
            mqtt::MqttLink::Handlers{
                .up = [this](bool) { onUp(); },
                .failed = [this](const Error& e) { onFailed(e); },
                .lost = [this](const Error& e) { onLost(e); },
                .message = [this](const mqtt::Publish& p) { onMessage(p); },
                .oversized = [this](const mqtt::OversizedPublish& o) { onOversized(o); },
                .acked = [this](uint16_t id) { onAcked(id); },
                .subacked = [this](const mqtt::Suback& s) { onSubacked(s); },
                .unsubacked = [this](uint16_t id) { onUnsubacked(id); },
                .drained = [this] { pump(); },
            }),
      outbox_(loop.clock()),
      forwardDrops_(
          fmt::format("<{}> Forwarding queue is full, the oldest waiting messages are dropped",
                      name_),
          timings.dropWarningEvery),
      fanoutDrops_(fmt::format("<{}> Session fan-out queue is full, the oldest waiting messages "
                               "are dropped",
                               name_),
                   timings.dropWarningEvery),
      oversizeDrops_(fmt::format("<{}> Received payload over the size limit is dropped", name_),
                     timings.dropWarningEvery),
      expiredDrops_(
          fmt::format("<{}> Held messages older than their time to live are dropped", name_),
          timings.dropWarningEvery) {
  // Default forwarding limits hold until SetForwarding replaces them.
  outbox_.SetLimits(ToOutbox(ForwardLimits{}));
  outbox_.SetHooks(Outbox::Hooks{
      .confirmed =
          [this](Lane, size_t bytes, std::string_view topic, bool watched) {
            if (auto* d = traffic()) {
              // bytes is the topic-plus-payload weight given to Push. Subtracting the topic leaves
              // the payload bytes, which is what Publish counts.
              d->MqttTxBytes += bytes - topic.size();  // payload bytes, as for Publish
              d->MqttTxMsg += 1;
            }
            if (watched && watch_) watch_(WatchEvent::kConfirmed, topic);
          },
      .written =
          [this](std::string_view topic) {
            if (watch_) watch_(WatchEvent::kWritten, topic);
          },
      .failed =
          [this](Lane lane, std::string_view topic, const Error& err) {
            // A failed fan-out message only counts as a drop; forwarding failures go to the
            // caller's handler.
            if (lane == Lane::kFanout) {
              if (auto* d = drops()) d->RegisterDroppedMessage();
              return;
            }
            if (forwardFailed_) forwardFailed_(std::string(topic), err);
          },
      .dropped =
          [this](Lane lane, size_t n) {
            if (lane == Lane::kFanout) {
              if (auto* d = drops())
                for (size_t i = 0; i < n; ++i) d->RegisterDroppedMessage();
              fanoutDrops_.Dropped(n, loop_.Now());
              return;
            }
            if (auto* d = drops()) d->MsgQueueDropped += n;
            forwardDrops_.Dropped(n, loop_.Now());
          },
      .expired =
          [this](Lane, size_t n) {
            if (auto* d = drops()) d->MsgExpired += n;
            expiredDrops_.Dropped(n, loop_.Now());
          },
      .spoolFailed =
          [this](const Error& err) {
            // Warns once per spool setting; SetSpool clears the flag.
            if (spoolWarned_) return;
            spoolWarned_ = true;
            spdlog::warn("<{}> The spool can't be used, held messages stay in memory: {}", name_,
                         err.text());
          },
      .spoolOpened =
          [this](const SpoolOpened& o) {
            const SpoolStats& s = o.stats;
            spdlog::info("<{}> Spool opened: {} held messages from before ({} bytes on disk)",
                         name_, o.unread[0] + o.unread[1], o.bytes);
            if (s.skippedCorrupt + s.cutTornBytes + s.skippedFiles > 0)
              spdlog::warn(
                  "<{}> Spool repaired: {} unreadable records skipped, {} bytes of a "
                  "torn write cut, {} unknown files removed",
                  name_, s.skippedCorrupt, s.cutTornBytes, s.skippedFiles);
            if (s.droppedForeign > 0)
              spdlog::warn(
                  "<{}> {} held messages of another hub or site are dropped from the "
                  "spool",
                  name_, s.droppedForeign);
            // Corrupt and foreign records count as dropped messages; cut bytes and removed files
            // are not messages.
            if (auto* d = drops()) d->MsgDropped += s.skippedCorrupt + s.droppedForeign;
          },
      .spoolBytes =
          [this](uint64_t bytes) {
            if (auto* d = drops()) d->SpoolBytes = bytes;
          },
      .wake = [this] { pump(); },
  });
}

BaseClient::~BaseClient() {
  Shutdown();
}

void BaseClient::Shutdown() {
  // Only the first call does the work; the destructor's repeat call returns here.
  if (shutdown_.exchange(true)) return;
  // Requesting the stop first wakes any thread in Sleep, so Reconnect and WaitForConnection return
  // promptly.
  stop_.request_stop();
  loop_.Call([this] {
    autoReconnect_ = false;
    // Every timer is cancelled and every waiting promise is fulfilled with "client stopped". No
    // caller stays blocked in await, and no timer touches this object afterwards.
    for (auto* t : {&reconnectTimer_, &pumpTimer_, &resubTimer_, &restartTimer_, &tickTimer_})
      if (*t) loop_.Cancel(std::exchange(*t, 0));
    failOps(Error("client stopped"));
    if (pendingConnect_) std::exchange(pendingConnect_, nullptr)->set_value(Fail("client stopped"));
    resubDone_ = nullptr;
    link_.Close(true);
    connected_ = false;
    // Handlers are dropped so no user callback runs after shutdown.
    sink_ = nullptr;
    events_ = nullptr;
    watch_ = nullptr;
    forwardFailed_ = nullptr;
  });
}

// ---- options and state ------------------------------------------------------------------------

void BaseClient::SetLinkOptions(std::optional<mqtt::LinkOptions> opts) {
  loop_.Call([&] { opts_ = std::move(opts); });
}

std::optional<mqtt::LinkOptions> BaseClient::linkOptions() const {
  // Returns a copy, so callers never see the loop-owned options change under them.
  return *loop_.Call([&] { return opts_; });
}

void BaseClient::SetEventHandler(EventHandler h) {
  loop_.Call([&] {
    events_ = std::move(h);
    // Clearing the handler leaves later events queued; setting one replays the held events in
    // order.
    if (!events_) return;
    auto pending = std::move(pendingEvents_);
    // The moved-from deque is cleared so its state is known to be empty.
    pendingEvents_.clear();
    for (const auto& ev : pending) events_(ev);
  });
}

void BaseClient::SetMessageSink(MessageHandler sink) {
  loop_.Call([&] { sink_ = std::move(sink); });
}

void BaseClient::SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) {
  std::lock_guard lk(recordsMu_);
  // The loop reads the record without the lock: a replaced one is kept alive.
  traffic_ = d.get();
  if (d) records_.push_back(std::move(d));
}

void BaseClient::SetDropCounters(std::shared_ptr<metrics::Diagnostics> d) {
  std::lock_guard lk(recordsMu_);
  drops_ = d.get();
  if (d) records_.push_back(std::move(d));
}

void BaseClient::SetForwarding(ForwardLimits limits, ForwardFailedFn onFailed) {
  loop_.Call([&] {
    forwardFailed_ = std::move(onFailed);
    outbox_.SetLimits(ToOutbox(limits));
    // Pumps so that waiting messages are looked at again under the new limits.
    pump();
  });
}

std::map<std::string, uint8_t> BaseClient::SubscribedTopics() const {
  return *loop_.Call([&] {
    std::map<std::string, uint8_t> out;
    for (const auto& [topic, e] : subscribed_)
      if (e.confirmed) out.emplace(topic, e.qos);
    return out;
  });
}

size_t BaseClient::ForwardWaiting() const {
  return *loop_.Call([&] { return outbox_.Waiting(); });
}

size_t BaseClient::ForwardUnconfirmed() const {
  return *loop_.Call([&] { return outbox_.Unconfirmed(); });
}

// Runs on the loop, as do its callers in the connection hooks, so events_ is read without Call.
void BaseClient::SendEvent(BrokerEvent ev) {
  if (events_) {
    events_(ev);
    return;
  }
  constexpr size_t kHeldEvents = 10;
  // At most 10 events wait for a handler; the eleventh drops the oldest and logs an error.
  if (pendingEvents_.size() >= kHeldEvents) {
    spdlog::error("<{}> Can't send system event, the channel is busy", name_);
    pendingEvents_.pop_front();
  }
  pendingEvents_.push_back(std::move(ev));
}

bool BaseClient::Sleep(Ms d) {
  // True only after the full pause with no stop requested; a cut-short pause or a stop gives
  // false.
  return loop_.clock().Pause(stop_.get_token(), d) && !stop_.stop_requested();
}

Status BaseClient::await(std::shared_ptr<std::promise<Status>> done) {
  return done->get_future().get();
}

void BaseClient::ExplainConnectFailure(const Error& err, const mqtt::LinkOptions&,
                                       std::function<void(Error)> done) {
  // By default nothing is probed and the error passes through unchanged.
  done(err);
}

std::chrono::seconds BaseClient::FirstReconnectPause() const {
  return timings_.localReconnectPause;
}

std::chrono::seconds BaseClient::LongestReconnectPause() const {
  return timings_.localMaxReconnectInterval;
}

// ---- connection -------------------------------------------------------------------------------

Status BaseClient::Connect() {
  if (loop_.InLoop()) return Fail(kOnLoop);
  // connectMu_ serialises Connect, Disconnect and Reconnect's close step.
  std::lock_guard connectLock(connectMu_);
  if (stop_.stop_requested()) return Fail("client stopped");
  auto done = std::make_shared<std::promise<Status>>();
  auto early = loop_.Call([&] { return startConnect(done); });
  // A nullopt from Call means the lambda did not run; a failed Status means startConnect refused
  // at once. In both cases done is never fulfilled, so await is skipped.
  if (!early || !*early) return early ? *early : Fail("client stopped");
  return await(done);
}

Status BaseClient::startConnect(std::shared_ptr<std::promise<Status>> done) {
  if (!opts_) return Fail("client options are not set");
  // One live link per client id: the old one goes before the new one is made.
  closeLink(true);
  if (opts_->host.empty()) return Fail("no servers defined to connect to");
  // A promise still waiting from an earlier attempt is fulfilled with a failure, so its caller
  // wakes.
  if (pendingConnect_) pendingConnect_->set_value(Fail("connection attempt replaced"));
  pendingConnect_ = std::move(done);
  // Automatic reconnect stays off until onUp, so a failed first connection is reported rather than
  // retried.
  autoReconnect_ = false;
  spdlog::info("<{}> connecting...", name_);
  link_.Open(*opts_);
  return Ok();
}

void BaseClient::closeLink(bool forced) {
  for (auto* t : {&reconnectTimer_, &pumpTimer_})
    if (*t) loop_.Cancel(std::exchange(*t, 0));
  if (resubTimer_) loop_.Cancel(std::exchange(resubTimer_, 0));
  resubDone_ = nullptr;
  const bool wasOpen = link_.IsOpen();
  link_.Close(true);
  connected_ = false;
  failOps(Error(kNotConnected));
  // What was unconfirmed waits for the next connection; a link closed by us accuses none.
  if (wasOpen) {
    // Unconfirmed messages are kept for a persistent session (cleanSession false). The last
    // argument is false for a close the client chose, so such a loss accuses no message.
    outbox_.OnLinkLost(link_, opts_ && !opts_->cleanSession, !forced);
    if (watch_) watch_(WatchEvent::kLinkLost, {});
  }
}

Status BaseClient::Disconnect() {
  if (loop_.InLoop()) return Fail(kOnLoop);
  std::lock_guard connectLock(connectMu_);
  loop_.Call([&] {
    autoReconnect_ = false;
    const bool wasConnected = link_.IsUp();
    closeLink(true);
    if (pendingConnect_) std::exchange(pendingConnect_, nullptr)->set_value(Fail("disconnected"));
    if (wasConnected) spdlog::info("<{}> Client disconnected", name_);
    // Held forwards belong to the connection's configuration (topics, site), which is redone.
    if (size_t n = outbox_.Clear(link_))
      spdlog::info("<{}> {} forwarded messages held for the link are dropped", name_, n);
    subscribed_.clear();
  });
  return {};
}

Status BaseClient::Reconnect(int64_t seconds) {
  if (loop_.InLoop()) return Fail(kOnLoop);
  {
    std::lock_guard connectLock(connectMu_);
    // The lock is released before the pause so other connect calls are not held up; Connect takes
    // it again.
    loop_.Call([&] {
      autoReconnect_ = false;
      closeLink(true);
    });
  }
  // A value of zero or less reconnects at once; a stop during the pause returns "client stopped".
  if (seconds > 0 && !Sleep(std::chrono::seconds(seconds))) return Fail("client stopped");
  return Connect();
}

bool BaseClient::WaitForConnection(int n) {
  // The loop makes the connection: waiting on it would only stall it.
  if (loop_.InLoop()) return IsConnected();
  // n+1 checks, each followed by a pause. Example: n = 2 gives three checks and three
  // connectionPoll pauses, with no check after the last pause.
  for (int i = 0; i <= n; ++i) {
    if (IsConnected()) return true;
    if (!Sleep(timings_.connectionPoll)) return false;
  }
  return false;
}

void BaseClient::onUp() {
  connected_ = true;
  // Resetting the failure count makes the next backoff start from the first pause.
  reconnectFailures_ = 0;
  // Automatic reconnect is enabled only once a connection has succeeded.
  autoReconnect_ = true;
  if (pendingConnect_) {
    spdlog::info("<{}> connected", name_);
    std::exchange(pendingConnect_, nullptr)->set_value(Ok());
  }
  // The subscriptions are asked for before what waited is written: the broker takes a
  // connection's packets in order, so a held message finds them in place and its echo comes as
  // the echo records expect. Forwarding still does not wait for the broker's answer.
  OnConnected();
  pump();
  // Cleared only after OnConnected, because AwsClient reads it there to skip the reconnect guard.
  lastLossWasProbe_ = false;
}

void BaseClient::onFailed(const Error& err) {
  connected_ = false;
  if (pendingConnect_) {
    // A first connection that fails is not retried here: the caller decides.
    auto done = std::exchange(pendingConnect_, nullptr);
    if (!opts_) {
      done->set_value(Fail(err));
      return;
    }
    ExplainConnectFailure(err, *opts_, [done](Error e) { done->set_value(Fail(std::move(e))); });
    return;
  }
  spdlog::debug("<{}> Reconnection attempt failed: {}", name_, err.text());
  // Each failed automatic attempt doubles the next pause in scheduleReconnect.
  ++reconnectFailures_;
  scheduleReconnect();
}

void BaseClient::onLost(const Error& err) {
  connected_ = false;
  if (pumpTimer_) loop_.Cancel(std::exchange(pumpTimer_, 0));
  // The returned flag says whether this loss came from the outbox isolating a suspect message.
  lastLossWasProbe_ = outbox_.OnLinkLost(link_, opts_ && !opts_->cleanSession);
  if (watch_) watch_(WatchEvent::kLinkLost, {});
  failOps(Error(fmt::format("connection lost: {}", err.text())));
  if (resubTimer_) loop_.Cancel(std::exchange(resubTimer_, 0));
  const auto now = loop_.Now();
  auto since = [&](const std::optional<SteadyTime>& t) {
    // A time never recorded becomes Ms::max, which no "since" check treats as recent.
    return t ? std::chrono::duration_cast<Ms>(now - *t) : Ms::max();
  };
  OnConnectionLost(err, since(lastPublish_), since(lastSubscribe_));
  // Taken out before the call, so a callback that starts a new task is not cleared afterwards.
  if (auto done = std::exchange(resubDone_, nullptr)) {
    spdlog::info("<{}> Sub OnConnect: stopping subscription task", name_);
    done(Fail("subscription task stopped"));
  }
  // A fresh loss resets the backoff, so the first reconnect after a drop uses the first pause.
  reconnectFailures_ = 0;
  if (autoReconnect_) scheduleReconnect();
}

void BaseClient::scheduleReconnect() {
  if (!autoReconnect_ || !opts_) return;
  // The pause doubles after each failed attempt, up to the longest.
  auto pause = FirstReconnectPause();
  // Example: first pause 2 s, longest 60 s. With 3 failures the pause goes 2, 4, 8, 16 s. With 10
  // failures it stops doubling at 64 s and is clamped to 60 s.
  for (int i = 0; i < reconnectFailures_ && pause < LongestReconnectPause(); ++i) pause *= 2;
  pause = std::min(pause, LongestReconnectPause());
  OnReconnecting();
  if (reconnectTimer_) loop_.Cancel(reconnectTimer_);
  reconnectTimer_ = loop_.After(pause, [this] {
    reconnectTimer_ = 0;
    // Checked again when the timer fires; the outcome comes back through onUp or onFailed.
    if (autoReconnect_ && opts_) link_.Open(*opts_);
  });
}

// The base version only re-subscribes and logs; it sends no event and applies no reconnect guard.
void BaseClient::OnConnected() {
  spdlog::info("<{}> Connection established to MQTT broker", name_);
  SubscribeOnConnect([this](const Status& r) {
    if (!r) spdlog::error("<{}> Failed to subscribe to topics. Error: {}", name_, r.error());
  });
}

void BaseClient::OnConnectionLost(const Error&, Ms, Ms) {}

bool BaseClient::checkReconnectLimits() {
  const auto now = loop_.Now();
  // The count restarts when more than reconnectWindow has passed since the last connection, so
  // only connections each close to the previous one add up.
  if (!lastCheck_ || now - *lastCheck_ > timings_.reconnectWindow) {
    spdlog::debug("<{}> Resetting reconnect counter", name_);
    reconnectCount_ = 0;
  }
  bool tripped = false;
  // Example with reconnectLimit 3: the first four connections in a row raise the count to 4, and
  // the fifth sees 4 > 3 and trips. The log reports count+1, which is 5.
  if (reconnectCount_ > timings_.reconnectLimit) {
    tripped = true;
    spdlog::error("<{}> Reconnect limit reached: {} connections in a row, each within {}", name_,
                  reconnectCount_ + 1, FormatDuration(timings_.reconnectWindow));
    autoReconnect_ = false;
    closeLink(true);
    spdlog::warn("<{}> Restarting adapter after 5 minutes", name_);
    // Only one restart timer is armed; after restartDelay it calls exitFn_ with 1.
    if (!restartTimer_) {
      restartTimer_ = loop_.After(timings_.restartDelay, [this] {
        restartTimer_ = 0;
        spdlog::warn("<{}> Restarting adapter", name_);
        exitFn_(1);
      });
    }
  }
  ++reconnectCount_;
  lastCheck_ = now;
  return tripped;
}

// ---- publishing -------------------------------------------------------------------------------

Status BaseClient::Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                           bool wait) {
  if (checkPayloadSize_ && payload.size() > kMaxPayload)
    return Fail("msg exceeded AWS msg size limit of 128KB");
  if (auto ok = CheckTopicName(topic); !ok) return ok;
  if (qos > 2) return Fail(fmt::format("invalid qos {}", qos));
  if (wait && loop_.InLoop()) return Fail(kOnLoop);
  // Encoded before entering the loop, so the loop only writes bytes.
  auto pub = mqtt::EncodePublish(topic, payload, qos);
  const size_t bytes = payload.size();
  auto done =
      loop_.Call([&, pub = std::move(pub)]() mutable -> std::shared_ptr<std::promise<Status>> {
        if (!link_.IsUp()) return Done(Fail(kNotConnected));
        lastPublish_ = loop_.Now();
        // QoS 0 has no acknowledgement, so it is counted as sent when written.
        if (qos == 0) {
          link_.Send(pub.bytes);
          if (auto* d = traffic()) {
            d->MqttTxBytes += bytes;
            d->MqttTxMsg += 1;
          }
          return Done(Ok());
        }
        const uint16_t id = link_.NewId();
        // 0 means every packet id is in use.
        if (id == 0) return Done(Fail("no packet id free"));
        pub.SetPacketId(id);
        link_.Send(pub.bytes);
        Op op;
        op.kind = OpKind::kPublish;
        op.done = std::make_shared<std::promise<Status>>();
        op.bytes = bytes;
        // On timeout the op stays in ops_ marked expired. Its id stays reserved until a late ack
        // or failOps, and a late ack is not counted as traffic.
        op.timer = loop_.After(timings_.publishTimeout, [this, id] {
          auto it = ops_.find(id);
          if (it == ops_.end() || it->second.expired) return;
          it->second.timer = 0;
          it->second.expired = true;
          spdlog::error("<{}> Publish operation timed out", name_);
          // Taking done out keeps finishOp from fulfilling the promise a second time.
          std::exchange(it->second.done, nullptr)->set_value(Fail("publish timeout"));
        });
        auto result = op.done;
        ops_.emplace(id, std::move(op));
        return result;
      });
  if (!done) return Fail("client stopped");
  auto future = (*done)->get_future();
  if (!wait) {
    // Only what is known at once: a link that is down.
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
    return {};
  }
  return future.get();
}

Status BaseClient::Forward(std::string_view topic, std::string_view payload, bool priority,
                           bool watched) {
  if (checkPayloadSize_ && payload.size() > kMaxPayload)
    return Fail("msg exceeded AWS msg size limit of 128KB");
  if (auto ok = CheckTopicName(topic); !ok) return ok;
  // Forwards always go at QoS 1, so the outbox can wait for each PUBACK.
  auto pub = mqtt::EncodePublish(topic, payload, 1);
  // The weight counts topic plus payload against the outbox byte limits; the confirmed hook
  // subtracts the topic again.
  const size_t weight = topic.size() + payload.size();
  const Lane lane = priority ? Lane::kPriority : Lane::kOrdinary;
  if (loop_.InLoop()) {
    outbox_.Push(lane, std::move(pub), weight, watched);
    pump();
    return {};
  }
  // Off the loop the push is queued and success returned at once; a later drop under the outbox
  // limits is reported through its hooks.
  loop_.Post([this, lane, weight, watched, pub = std::move(pub)]() mutable {
    outbox_.Push(lane, std::move(pub), weight, watched);
    pump();
  });
  return {};
}

void BaseClient::SetWatchHandler(WatchHandler h) {
  loop_.Call([&] { watch_ = std::move(h); });
}

bool BaseClient::FanOut(std::string_view topic, std::string_view payload, uint8_t qos) {
  // False only when the message is rejected here; later drops are counted by the dropped hook.
  if (checkPayloadSize_ && payload.size() > kMaxPayload) return false;
  if (!CheckTopicName(topic) || qos > 2) return false;
  auto pub = mqtt::EncodePublish(topic, payload, qos);
  const size_t weight = topic.size() + payload.size();
  auto push = [this, weight, pub = std::move(pub)]() mutable {
    outbox_.Push(Lane::kFanout, std::move(pub), weight);
    pump();
  };
  if (loop_.InLoop())
    push();
  else
    loop_.Post(std::move(push));
  return true;
}

void BaseClient::tick() {
  tickTimer_ = 0;
  // Tick says whether another tick is due; otherwise pump re-arms the timer when NeedsTick is
  // true.
  if (outbox_.Tick(timings_.spoolInterval))
    tickTimer_ = loop_.After(timings_.spoolInterval, [this] { tick(); });
  pump();
}

void BaseClient::SetSpool(std::optional<SpoolSettings> settings) {
  loop_.Call([&] {
    // Equal settings change nothing and keep the spool open.
    if (settings == spoolSettings_) return;
    // The outbox is detached before the worker is destroyed, so it never holds a pointer to a
    // freed worker.
    outbox_.SetSpool(nullptr);
    spool_.reset();
    spoolSettings_ = std::move(settings);
    spoolWarned_ = false;
    if (!spoolSettings_) return;
    spool_ =
        std::make_unique<SpoolWorker>(loop_, Spool::Options{.dir = spoolSettings_->dir,
                                                            .maxBytes = spoolSettings_->maxBytes,
                                                            .identity = spoolSettings_->identity,
                                                            .segmentBytes = 0});
    outbox_.SetSpool(spool_.get());
  });
}

void BaseClient::StowHeld(std::chrono::milliseconds timeout) {
  // On the loop this returns at once, because waiting would block the loop that does the stowing.
  if (loop_.InLoop()) return;
  auto stowed = std::make_shared<std::promise<void>>();
  auto future = stowed->get_future();
  // The wait is bounded by timeout; the shared promise keeps a late completion valid after this
  // returns.
  loop_.Call([&] { outbox_.Stow([stowed] { stowed->set_value(); }); });
  (void)future.wait_for(timeout);
}

void BaseClient::pump() {
  // Messages that wait are looked at every write interval, to go to disk.
  if (!tickTimer_ && outbox_.NeedsTick())
    tickTimer_ = loop_.After(timings_.spoolInterval, [this] { tick(); });
  // Ticks are armed even while the link is down, so waiting messages still reach the disk; writing
  // needs the link up.
  if (!link_.IsUp()) return;
  const size_t before = link_.Unwritten();
  // again is the time at which pump should run once more, if any.
  auto again = outbox_.Pump(link_);
  // Forwarded publishes are the bridge's own too: a loss right after one is told as such.
  if (link_.Unwritten() != before) lastPublish_ = loop_.Now();
  // At most one pump timer exists at a time.
  if (!again || pumpTimer_) return;
  pumpTimer_ = loop_.At(*again, [this] {
    pumpTimer_ = 0;
    pump();
  });
}

void BaseClient::onAcked(uint16_t id) {
  // Forwards and direct publishes share packet ids; an id owned by the outbox is settled there and
  // ends here.
  if (outbox_.OnAck(id, link_)) {
    pump();
    return;
  }
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  // A timed-out publish is not counted when its late ack arrives.
  if (it->second.kind == OpKind::kPublish && !it->second.expired) {
    if (auto* d = traffic()) {
      d->MqttTxBytes += it->second.bytes;
      d->MqttTxMsg += 1;
    }
  }
  finishOp(id, Ok());
}

void BaseClient::finishOp(uint16_t id, const Status& st) {
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  // Moved out and erased before the promise is fulfilled, so anything woken by it sees the op
  // gone.
  Op op = std::move(it->second);
  ops_.erase(it);
  link_.ReleaseId(id);
  if (op.timer) loop_.Cancel(op.timer);
  if (op.done) op.done->set_value(st);
}

void BaseClient::failOps(const Error& err) {
  // Moved out first, so callbacks run by set_value cannot see or change the entries being failed.
  auto ops = std::move(ops_);
  ops_.clear();
  for (auto& [id, op] : ops) {
    link_.ReleaseId(id);
    if (op.timer) loop_.Cancel(op.timer);
    // An unanswered subscribe is undone: the registry gets back the entry it replaced, or loses
    // the topic. Expired ones were already rolled back by their timer.
    if (op.kind == OpKind::kSubscribe && !op.expired) {
      if (op.previous)
        subscribed_[op.topic] = *op.previous;
      else
        subscribed_.erase(op.topic);
    }
    if (op.done) op.done->set_value(Fail(err));
  }
  // No re-subscription is in flight after this.
  resubId_ = 0;
}

// ---- receiving --------------------------------------------------------------------------------

void BaseClient::onMessage(const mqtt::Publish& pub) {
  spdlog::debug("<{}> New msg from topic:{}", name_, pub.topic);
  if (auto* d = traffic()) {
    d->MqttRxBytes += pub.payload.size();
    d->MqttRxMsg += 1;
  }
  const MessageView view{pub.topic, pub.payload};
  // A fault in one handler costs that handler's message only.
  auto guarded = [&](const MessageHandler& h) {
    try {
      h(view);
    } catch (...) {
      // The exception is swallowed, so the remaining handlers still get the message.
      spdlog::error("<{}> onMessage CRASHED with error : {}", name_, CurrentExceptionText());
    }
  };
  // Example: filters a (with a handler) and b (without) both match, so a's handler and the sink
  // both run. With no matching filter, only the sink runs.
  bool handled = false;
  bool toSink = false;
  // Each matching filter's handler runs, so overlapping filters deliver one message several times.
  for (const auto& [filter, e] : subscribed_) {
    if (!RouteIncludesTopic(filter, pub.topic)) continue;
    if (e.handler) {
      handled = true;
      guarded(e.handler);
    } else {
      toSink = true;
    }
  }
  // A message no handler takes goes to the sink, also one that arrives on a filter that is
  // being changed.
  if ((toSink || !handled) && sink_) guarded(sink_);
}

void BaseClient::onOversized(const mqtt::OversizedPublish& o) {
  spdlog::debug("<{}> Payload of {} bytes on {} is over the limit", name_, o.size, o.topic);
  if (auto* d = drops()) d->MsgOversizeDropped += 1;
  oversizeDrops_.Dropped(1, loop_.Now());
}

// ---- subscriptions ----------------------------------------------------------------------------

Status BaseClient::Subscribe(const std::string& topic, uint8_t qos) {
  return subscribe(topic, qos, nullptr);
}

Status BaseClient::SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                           MessageHandler handler) {
  return subscribe(topic, qos, std::move(handler));
}

Status BaseClient::subscribe(const std::string& topic, uint8_t qos, MessageHandler handler) {
  spdlog::debug("<{}> Client subscribing to topic: {}", name_, topic);
  if (loop_.InLoop()) return Fail(kOnLoop);
  Status early;
  // startSubscribe fills early when it returns no promise.
  auto done = loop_.Call([&] { return startSubscribe(topic, qos, std::move(handler), early); });
  if (!done) return Fail("client stopped");
  if (!*done) return early;
  Status st = await(*done);
  // A subscribe timeout is returned without an error log here.
  if (!st && st.error().text() != "subscribe timed out")
    spdlog::error("<{}> Can't subscribe. Error: {}", name_, st.error());
  return st;
}

std::shared_ptr<std::promise<Status>> BaseClient::startSubscribe(const std::string& topic,
                                                                 uint8_t qos,
                                                                 MessageHandler handler,
                                                                 Status& early) {
  // An open link with a bad filter reports the filter before the link that is not yet up.
  if (!opts_ || !link_.IsOpen()) {
    spdlog::debug("<{}> CLIENT IS NIL", name_);
    early = Fail(kNotConnected);
    return nullptr;
  }
  if (auto ok = CheckTopicFilter(topic); !ok) {
    early = ok;
    return nullptr;
  }
  if (qos > 2) {
    early = Fail(fmt::format("invalid qos {}", qos));
    return nullptr;
  }
  if (!link_.IsUp()) {
    early = Fail(kNotConnected);
    return nullptr;
  }
  lastSubscribe_ = loop_.Now();
  const uint16_t id = link_.NewId();
  if (id == 0) {
    early = Fail("no packet id free");
    return nullptr;
  }
  // The handler is in place before the SUBACK, so a retained message that follows it at once
  // reaches the right handler; re-subscriptions use confirmed entries only.
  Op op;
  op.kind = OpKind::kSubscribe;
  op.topic = topic;
  // The replaced entry is kept so a refusal, timeout or link failure can restore it.
  if (auto it = subscribed_.find(topic); it != subscribed_.end()) op.previous = it->second;
  // The new entry counts as confirmed only if the one it replaces was, so a confirmed topic stays
  // in the re-subscription set while it waits.
  subscribed_[topic] = Entry{qos, std::move(handler), op.previous && op.previous->confirmed};
  op.done = std::make_shared<std::promise<Status>>();
  op.timer = loop_.After(timings_.subscribeTimeout, [this, id] {
    auto it = ops_.find(id);
    if (it == ops_.end() || it->second.expired) return;
    Op& o = it->second;
    o.timer = 0;
    o.expired = true;
    if (o.previous)
      subscribed_[o.topic] = *o.previous;
    else
      subscribed_.erase(o.topic);
    std::exchange(o.done, nullptr)->set_value(Fail("subscribe timed out"));
  });
  std::string packet;
  // One filter per packet, so the SUBACK's first code is this topic's answer.
  const std::pair<std::string, uint8_t> filters[] = {{topic, qos}};
  mqtt::WriteSubscribe(packet, id, filters);
  link_.Send(packet);
  auto result = op.done;
  ops_.emplace(id, std::move(op));
  return result;
}

void BaseClient::onSubacked(const mqtt::Suback& s) {
  auto it = ops_.find(s.id);
  if (it == ops_.end()) return;
  Op& op = it->second;
  if (op.kind == OpKind::kResubscribe) {
    std::vector<std::string> refused;
    for (size_t i = 0; i < op.topics.size(); ++i) {
      // Codes 0x80 and above are refusals; a missing code counts as granted.
      if (i < s.codes.size() && s.codes[i] >= 0x80) refused.push_back(op.topics[i]);
    }
    const bool late = op.expired;
    const size_t asked = op.topics.size();
    // A re-subscribe op has no promise, so this only releases the id and cancels the timer.
    finishOp(s.id, Ok());  // `op` is gone from here on
    // A late answer is ignored: the timer already reported failure and a retry may be under way.
    if (late) return;
    resubId_ = 0;
    // A topic the broker refuses is not kept: retrying it would never end.
    for (const auto& t : refused) subscribed_.erase(t);
    if (!refused.empty()) {
      Error err(fmt::format("subscription refused by the broker: {}", fmt::join(refused, ", ")));
      spdlog::error("<{}> Subscribe error: {}", name_, err);
      resubscribeDone(Fail(Error::Wrap("subscription error: ", err)));
      return;
    }
    spdlog::info("<{}> Successfully subscribed to {} topics", name_, asked);
    resubscribeDone(Ok());
    return;
  }
  if (op.kind != OpKind::kSubscribe) return;
  if (op.expired) {
    finishOp(s.id, Ok());
    return;
  }
  // No code at all is treated as a refusal.
  const bool refused = s.codes.empty() || s.codes[0] >= 0x80;
  if (refused) {
    if (op.previous)
      subscribed_[op.topic] = *op.previous;
    else
      subscribed_.erase(op.topic);
    finishOp(s.id, Fail("subscription refused by the broker"));
    return;
  }
  auto entry = subscribed_.find(op.topic);
  // The entry is confirmed only if it is still present when the SUBACK arrives.
  if (entry != subscribed_.end()) entry->second.confirmed = true;
  finishOp(s.id, Ok());
}

Status BaseClient::Unsubscribe(const std::string& topic) {
  spdlog::debug("<{}> Client unsubscribing from topic: {}", name_, topic);
  if (loop_.InLoop()) return Fail(kOnLoop);
  Status early;
  auto done = loop_.Call([&] { return startUnsubscribe(topic, early); });
  if (!done) return Fail("client stopped");
  if (!*done) return early;
  return await(*done);
}

std::shared_ptr<std::promise<Status>> BaseClient::startUnsubscribe(const std::string& topic,
                                                                   Status& early) {
  if (!link_.IsUp()) {
    early = Fail(kNotConnected);
    return nullptr;
  }
  if (auto ok = CheckTopicFilter(topic); !ok) {
    early = ok;
    return nullptr;
  }
  const uint16_t id = link_.NewId();
  if (id == 0) {
    early = Fail("no packet id free");
    return nullptr;
  }
  Op op;
  op.kind = OpKind::kUnsubscribe;
  op.topic = topic;
  op.done = std::make_shared<std::promise<Status>>();
  op.timer = loop_.After(timings_.subscribeTimeout, [this, id] {
    auto it = ops_.find(id);
    if (it == ops_.end() || it->second.expired) return;
    it->second.timer = 0;
    it->second.expired = true;
    std::exchange(it->second.done, nullptr)->set_value(Fail("unsubscribe timed out"));
  });
  std::string packet;
  const std::string filters[] = {topic};
  mqtt::WriteUnsubscribe(packet, id, filters);
  link_.Send(packet);
  auto result = op.done;
  ops_.emplace(id, std::move(op));
  return result;
}

void BaseClient::onUnsubacked(uint16_t id) {
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  // Only a timely UNSUBACK removes the entry; an expired unsubscribe leaves the registry
  // unchanged.
  if (it->second.kind == OpKind::kUnsubscribe && !it->second.expired)
    subscribed_.erase(it->second.topic);
  finishOp(id, Ok());
}

// ---- re-subscription --------------------------------------------------------------------------

void BaseClient::SubscribeOnConnect(std::function<void(const Status&)> done) {
  if (resubTimer_) loop_.Cancel(std::exchange(resubTimer_, 0));
  // A new connection restarts the task; the previous waiter is told it stopped.
  if (auto previous = std::exchange(resubDone_, nullptr))
    previous(Fail("subscription task stopped"));
  resubDone_ = std::move(done);
  resubFailures_ = 0;
  resubscribeAttempt();
}

void BaseClient::resubscribeDone(const Status& st) {
  if (!resubDone_) return;
  if (st) {
    std::exchange(resubDone_, nullptr)(st);
    return;
  }
  // Tried again after a pause, until it works or the link drops.
  ++resubFailures_;
  // Example: with backoffLongAfter 3, failures 1 and 2 wait backoffShort, and the third onward
  // wait backoffLong.
  const Ms pause =
      resubFailures_ < timings_.backoffLongAfter ? timings_.backoffShort : timings_.backoffLong;
  resubTimer_ = loop_.After(pause, [this] {
    resubTimer_ = 0;
    resubscribeAttempt();
  });
}

void BaseClient::resubscribeAttempt() {
  if (!resubDone_) return;
  // Every re-subscription asks for QoS 1, whatever the registry holds.
  std::vector<std::pair<std::string, uint8_t>> filters;
  // Only confirmed entries are replayed, and all at QoS 1.
  for (const auto& [topic, e] : subscribed_)
    if (e.confirmed) filters.emplace_back(topic, 1);
  // An empty registry completes at once with success.
  if (filters.empty()) {
    spdlog::info("<{}> Sub OnConnect: no topics to subscribe", name_);
    std::exchange(resubDone_, nullptr)(Ok());
    return;
  }
  spdlog::info("<{}> Sub OnConnect: client subscribing to {} topics", name_, filters.size());
  lastSubscribe_ = loop_.Now();
  // A down link goes through the retry path too; onLost ends the task by taking resubDone_.
  if (!link_.IsUp()) {
    Error err(kNotConnected);
    spdlog::error("<{}> Subscribe error: {}", name_, err);
    resubscribeDone(Fail(Error::Wrap("subscription error: ", err)));
    return;
  }
  const uint16_t id = link_.NewId();
  Op op;
  op.kind = OpKind::kResubscribe;
  for (const auto& [t, q] : filters) op.topics.push_back(t);
  op.timer = loop_.After(timings_.resubscribeTimeout, [this, id] {
    auto it = ops_.find(id);
    if (it == ops_.end() || it->second.expired) return;
    it->second.timer = 0;
    it->second.expired = true;
    resubId_ = 0;
    spdlog::error("<{}> Subscribe operation timed out", name_);
    resubscribeDone(Fail("subscribe operation timed out"));
  });
  std::string packet;
  mqtt::WriteSubscribe(packet, id, filters);
  link_.Send(packet);
  // resubId_ marks an attempt in flight; its answer, its timeout or failOps clears it.
  resubId_ = id;
  ops_.emplace(id, std::move(op));
}

}  // namespace corvane::client
