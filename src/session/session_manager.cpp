/*
 * Keeps the table of remote sessions, keyed by client id, and fans local events out to the active
 * ones. Start, stop and delete change the table under sesMux, publish a new list of active
 * sessions in active_, and then call syncSubscriptions after releasing the lock, so the local
 * subscriptions follow the table. Local messages come in through the route handlers to
 * onMessageReceived and BroadcastMsg, which read only the published list. A timer on the loop
 * scans for expired sessions every expiryScan and hands their stops to Offload. Create must be
 * used to build the manager, because the monitor needs weak_from_this.
 */
#include "session/session_manager.hpp"

#include <condition_variable>

#include <spdlog/spdlog.h>

#include "zelk/address.hpp"

namespace corvane::session {

std::shared_ptr<SessionManager> SessionManager::Create(
    EventLoop& loop, std::shared_ptr<client::ClientIntf> localClient,
    std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
    std::shared_ptr<metrics::Diagnostics> diagnostics, app::Lifecycle& lifecycle,
    SessionTimings timings) {
  // The constructor is private and the monitor is started only here: weak_from_this is empty until
  // a shared_ptr owns the object, so startMonitor cannot run inside the constructor.
  std::shared_ptr<SessionManager> m(new SessionManager(loop, std::move(localClient),
                                                       std::move(cloudClient), std::move(siteId),
                                                       std::move(diagnostics), lifecycle, timings));
  m->startMonitor();
  return m;
}

SessionManager::SessionManager(EventLoop& loop, std::shared_ptr<client::ClientIntf> localClient,
                               std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
                               std::shared_ptr<metrics::Diagnostics> diagnostics,
                               app::Lifecycle& lifecycle, SessionTimings timings)
    : loop_(loop),
      localClient_(std::move(localClient)),
      cloudClient_(std::move(cloudClient)),
      diagnostics_(std::move(diagnostics)),
      appLifecycle_(lifecycle),
      timings_(timings),
      clock_(loop.clock()),
      routes_(GetDefaultRoutes()),
      siteId_(std::move(siteId)) {}

SessionManager::~SessionManager() {
  // monitor_ is touched only on the loop, so the pending scan timer is cancelled from there; a
  // timer that fires anyway finds its weak pointer expired.
  loop_.Call([this] {
    if (monitor_) loop_.Cancel(std::exchange(monitor_, 0));
  });
}

std::vector<app::Route> SessionManager::GetDefaultRoutes() {
  std::vector<app::Route> out;
  // Each filter becomes a local-to-cloud route with QoS 1 on both sides and the site prefix, so
  // subscribeRoutes acts on all three together.
  for (const char* topic : {"pt:j1/mt:evt/#", "pt:j1/mt:rsp/rt:cloud/rn:remote-client/#",
                            "pt:j1c1/mt:evt/+/rn:cloud_adapter/#"}) {
    app::Route r;
    r.TypeName = std::string(app::kRouteLocalToCloud);
    r.Type = app::kLocalToCloud;
    r.Topic = topic;
    r.CloudPrefixType = app::kSitePrefix;
    r.RemoteQos = 1;
    r.LocalQos = 1;
    out.push_back(std::move(r));
  }
  return out;
}

void SessionManager::startMonitor() {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  loop_.Call([this, weak] {
    // The first scan runs one expiryScan after creation, 20 s by default; the weak pointer keeps
    // the timer from extending the manager's life.
    monitor_ = loop_.After(timings_.expiryScan, [weak] {
      if (auto self = weak.lock()) self->scan();
    });
  });
}

void SessionManager::scan() {
  // The timer that called this has already fired, so its id is cleared before anything can cancel
  // it again.
  monitor_ = 0;
  // After Shutdown the scan neither stops sessions nor schedules itself again, which ends the
  // chain.
  if (shutdown_) return;
  std::vector<std::string> expired;
  {
    // Only ids are collected under the shared lock; StopSession takes sesMux exclusively, so it
    // must not run while this lock is held.
    std::shared_lock lk(sesMux);
    auto now = clock_.WallNow();
    for (const auto& [id, s] : sessions_)
      if (s->IsExpired(now)) expired.push_back(id);
  }
  if (!expired.empty()) {
    // Stopping may unsubscribe, which waits for the broker: not on the loop.
    std::weak_ptr<SessionManager> weak = weak_from_this();
    // An id collected here may be removed by another caller before the offloaded task runs;
    // StopSession then finds nothing, but still publishes the list and syncs the subscriptions.
    loop_.Offload([weak, expired = std::move(expired)] {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& id : expired) {
        spdlog::debug("<sesman> Session {} has expired and will be deleted", id);
        self->StopSession(id);
      }
    });
  }
  std::weak_ptr<SessionManager> weak = weak_from_this();
  // The scan reschedules itself every time, with or without expired sessions, so one timer stays
  // pending until shutdown.
  monitor_ = loop_.After(timings_.expiryScan, [weak] {
    if (auto self = weak.lock()) self->scan();
  });
}

void SessionManager::publishActive() {
  // A fresh vector is published each time instead of editing the old one, so a broadcast still
  // holding the previous list sees it unchanged.
  auto list = std::make_shared<std::vector<std::shared_ptr<Session>>>();
  for (const auto& [id, s] : sessions_)
    if (s->IsActive()) list->push_back(s);
  active_.Publish(std::move(list));
}

// Counts only active entries, so a table that holds only inactive sessions counts as zero and lets
// syncSubscriptions unsubscribe.
size_t SessionManager::numberOfActiveSessions() const {
  size_t n = 0;
  for (const auto& [id, s] : sessions_) n += s->IsActive() ? 1 : 0;
  return n;
}

void SessionManager::subscribeRoutes() {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  for (const auto& r : routes_) {
    // Only local-to-cloud and full-sync routes are subscribed; with the default routes that is all
    // three.
    if (r.Type != app::kLocalToCloud && r.Type != app::kFullSync) continue;
    auto st = localClient_->SubscribeWithMsgHandler(r.Topic, r.LocalQos,
                                                    [weak](const client::MessageView& m) {
                                                      // The manager may have been replaced by a
                                                      // newer one; its late messages are dropped.
                                                      if (auto self = weak.lock())
                                                        self->onMessageReceived(m);
                                                    });
    // A failed subscription is logged and the loop goes on; subscribed_ is set regardless, so
    // syncSubscriptions acts next only when no session is active.
    if (!st) spdlog::error("<sesman> Failed to subscribe to local topic . Error:{}", st.error());
  }
  subscribed_ = true;
}

void SessionManager::unsubscribeRoutes() {
  for (const auto& r : routes_) {
    if (r.Type != app::kLocalToCloud && r.Type != app::kFullSync) continue;
    auto st = localClient_->Unsubscribe(r.Topic);
    if (!st) spdlog::error("<sesman> Failed to unsubscribe to local topic . Error:{}", st.error());
  }
  subscribed_ = false;
}

void SessionManager::StartSession(const std::string& clientId, const std::string& token,
                                  const std::string& username, const std::string& deviceId,
                                  const std::string& compression) {
  spdlog::debug("<sesman> Starting session {} .Compression = {} ", clientId, compression);
  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(sesMux);
    // The limit counts every entry in the table, active or not, and it is checked before the
    // keep-alive lookup below.
    if (sessions_.size() >= kMaxSessions) {
      spdlog::error(
          "<sesman> Exceeded number of allowed active sessions (20 sessions) . New session is "
          "dropped.");
      return;
    }
    // Only an active entry counts as a keep-alive; an inactive entry with the same id is replaced
    // by the new session below.
    if (auto it = sessions_.find(clientId); it != sessions_.end() && it->second->IsActive()) {
      spdlog::debug("<sesman> Keep alive for session = {}", clientId);
      it->second->RegisterKeepAlive();
      return;
    }
    // The current siteId_ becomes the session's cloud prefix, so SetSiteId affects only sessions
    // created afterwards.
    s = std::make_shared<Session>(SessionParams{0, token, timings_.ttl, localClient_, cloudClient_,
                                                clientId, siteId_, username, deviceId, &clock_});
    sessions_[clientId] = s;
    // Compression is set and the session activated before publishActive, which lists only active
    // sessions, so the first broadcast that reaches the session already uses its compression
    // choice.
    s->EnableCompression(compression);
    s->Activate();
    publishActive();
  }
  // The broker's waits happen outside the table lock: broadcasts and readers go on meanwhile.
  syncSubscriptions();
  // The report goes out after the subscriptions have been brought in line, and outside the table
  // lock because it publishes.
  s->SendReport();
}

void SessionManager::StopSession(const std::string& clientId) {
  {
    std::unique_lock lk(sesMux);
    // An unknown id is not an error: the list is published and the subscriptions synced either
    // way.
    if (auto it = sessions_.find(clientId); it != sessions_.end()) {
      it->second->Stop();
      sessions_.erase(it);
    }
    publishActive();
  }
  syncSubscriptions();
  spdlog::debug("<sesman> Session {} is stopped", clientId);
}

void SessionManager::DeleteAllSessions() {
  {
    std::unique_lock lk(sesMux);
    // Every session is stopped before the table is emptied; the published list then becomes empty,
    // so broadcasts stop at once.
    for (auto& [id, s] : sessions_) s->Stop();
    sessions_.clear();
    publishActive();
  }
  syncSubscriptions();
}

void SessionManager::syncSubscriptions() {
  // subMu_ is taken before sesMux here, so callers must not hold sesMux when they call this;
  // holding subMu_ across both the count and the change keeps two callers from subscribing and
  // unsubscribing at the same time.
  std::lock_guard sub(subMu_);
  bool wanted = false;
  {
    std::shared_lock lk(sesMux);
    wanted = numberOfActiveSessions() > 0;
  }
  // Whoever comes last sees the table last, so the subscriptions end up matching it.
  if (wanted && !subscribed_)
    subscribeRoutes();
  else if (!wanted && subscribed_)
    unsubscribeRoutes();
}

void SessionManager::Shutdown() {
  // Set first so that a scan already running on the loop does not schedule itself again after the
  // cancel below.
  shutdown_ = true;
  loop_.Call([this] {
    if (monitor_) loop_.Cancel(std::exchange(monitor_, 0));
  });
  {
    std::unique_lock lk(sesMux);
    for (auto& [id, s] : sessions_) s->Stop();
    sessions_.clear();
    publishActive();
  }
  // The routes are unsubscribed directly, since no session is left and the result is the one
  // syncSubscriptions would reach.
  std::lock_guard sub(subMu_);
  if (subscribed_) unsubscribeRoutes();
}

void SessionManager::SetPublishParameters(uint8_t qos, bool sync) {
  // Both are atomics read for every local message in onMessageReceived, so the change applies from
  // the next message on, without any lock.
  sessionQos_ = qos;
  syncPublish_ = sync;
  spdlog::info("<sesman> Publish parameters updated. qos = {} , sync = {}", qos, sync);
}

void SessionManager::SetSiteId(std::string siteId) {
  std::unique_lock lk(sesMux);
  siteId_ = std::move(siteId);
}

void SessionManager::onMessageReceived(const client::MessageView& m) {
  // The size is logged in whole thousands of bytes: a 2500-byte payload logs as 2 KB.
  spdlog::debug("<sesman> New local msg . topic = {} , size = {} KB ", m.Topic,
                m.Payload.size() / 1000);
  // Messages that arrive while the application is not running are dropped without counting as
  // failed deliveries.
  if (!appLifecycle_.IsRunning()) {
    spdlog::warn("<sesman> Message broadcast is skipped , incompatible state ");
    return;
  }
  BroadcastMsg(m.Topic, m.Payload, sessionQos_.load(), syncPublish_.load());
}

void SessionManager::BroadcastMsg(std::string_view topicView, std::string_view payload, uint8_t qos,
                                  bool sync) {
  // The published list of active sessions: no lock, and a table changed meanwhile is seen whole.
  const auto* targetsPtr = activeReader_.Get(active_);
  // If no list has been published yet, or no session is active, nothing is sent and no outcome is
  // recorded.
  if (!targetsPtr || targetsPtr->empty()) return;
  const auto& targets = *targetsPtr;
  // The compressed bytes are cached on a session and reused only when there is more than one
  // target.
  const bool several = targets.size() > 1;
  const std::string topic(topicView);
  bool precompressed = false;
  // A topic whose address has payload type j1c1 carries a payload that is already compressed, and
  // compressing sessions receive it byte for byte.
  if (auto addr = zelk::NewAddressFromString(topic); addr && addr->PayloadType == "j1c1")
    precompressed = true;
  // Only bytes made during this broadcast are shared: a failed compression must not hand the
  // previous message to the other sessions.
  std::optional<std::string> shared;
  for (const auto& s : targets) {
    // A session stopped after the list was published is skipped.
    if (!s->IsActive()) continue;
    const bool compressing = s->IsCompressionEnabled();
    // In the precompressed case every compressing session gets the payload itself; it is stored as
    // the session's last compressed message only when there are several targets.
    if (compressing && precompressed) {
      shared = std::string(payload);
      if (several) s->SetLastCompressedMsg(*shared);
    }
    Status st;
    // Fan-out never waits for the cloud: `sync` applies to direct publishes only. What it
    // delivers is counted as sent by the cloud client once confirmed.
    if (shared && compressing) {
      st = s->PublishBinMsg(topic, *shared, qos, sync, true);
    } else {
      // Clearing first means that whatever LastCompressedMsg holds after the publish below was
      // made for this message.
      if (compressing) s->SetLastCompressedMsg({});
      st = s->Publish(topic, payload, qos, sync, true);
    }
    if (!st)
      deliveryFailed(st.error());
    else
      deliveryOk();
    // Example with sessions A (compressing), B (plain) and C (compressing) on a topic that is not
    // j1c1: A compresses through Publish and its bytes become shared, B gets the plain payload,
    // and C sends A's bytes through PublishBinMsg without compressing again.
    if (several && !shared && compressing) {
      auto made = s->LastCompressedMsg();
      if (!made.empty()) {
        spdlog::debug("Saving compressed payload for next session");
        shared = std::move(made);
      }
    }
  }
}

void SessionManager::deliveryFailed(const Error& err) {
  if (diagnostics_) diagnostics_->RegisterDroppedMessage();
  // An outage fails every event for every session: one line when it starts.
  if (failures_.fetch_add(1) == 0)
    spdlog::error("<sesman> Error broadcasting message to session {}", err.text());
}

void SessionManager::deliveryOk() {
  // The relaxed load avoids a write on the common path; the exchange reads and resets the count in
  // one step, so if two successes race, only one of them logs.
  if (failures_.load(std::memory_order_relaxed) == 0) return;
  if (uint64_t n = failures_.exchange(0))
    spdlog::info("<sesman> Broadcasting to sessions works again after {} failed deliveries", n);
}

std::shared_ptr<Session> SessionManager::GetSession(const std::string& clientId) const {
  std::shared_lock lk(sesMux);
  auto it = sessions_.find(clientId);
  // Returns nullptr when no session has that id.
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> SessionManager::Sessions() const {
  std::shared_lock lk(sesMux);
  std::vector<std::shared_ptr<Session>> out;
  // Copies the shared pointers, so the caller can use the sessions after the lock is released.
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

size_t SessionManager::SessionCount() const {
  std::shared_lock lk(sesMux);
  return sessions_.size();
}

std::vector<metrics::SessionResponse> SessionManager::SessionReports() const {
  std::shared_lock lk(sesMux);
  std::vector<metrics::SessionResponse> out;
  // LastKeepAliveMsg is the zero time for every session.
  for (const auto& [id, s] : sessions_)
    out.push_back(
        {s->StartTime(), s->LastKeepAliveMsg(), s->IsActive(), s->Username(), s->DeviceId()});
  return out;
}

}  // namespace corvane::session
