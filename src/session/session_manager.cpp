#include "session/session_manager.hpp"

#include <condition_variable>

#include <spdlog/spdlog.h>

#include "zelk/address.hpp"

namespace corvane::session {

std::shared_ptr<SessionManager> SessionManager::Create(
    std::shared_ptr<client::ClientIntf> localClient,
    std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
    std::shared_ptr<metrics::Diagnostics> diagnostics, app::Lifecycle& lifecycle,
    SessionTimings timings, const Clock& clock) {
  std::shared_ptr<SessionManager> m(
      new SessionManager(std::move(localClient), std::move(cloudClient), std::move(siteId),
                         std::move(diagnostics), lifecycle, timings, clock));
  m->startMonitor();
  return m;
}

SessionManager::SessionManager(std::shared_ptr<client::ClientIntf> localClient,
                               std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
                               std::shared_ptr<metrics::Diagnostics> diagnostics,
                               app::Lifecycle& lifecycle, SessionTimings timings,
                               const Clock& clock)
    : localClient_(std::move(localClient)),
      cloudClient_(std::move(cloudClient)),
      diagnostics_(std::move(diagnostics)),
      appLifecycle_(lifecycle),
      timings_(timings),
      clock_(clock),
      routes_(GetDefaultRoutes()),
      siteId_(std::move(siteId)) {}

SessionManager::~SessionManager() {
  std::lock_guard lk(monitorMu_);
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
}

std::vector<app::Route> SessionManager::GetDefaultRoutes() {
  std::vector<app::Route> out;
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
  std::lock_guard lk(monitorMu_);
  monitor_ = std::jthread([this](std::stop_token st) { runMonitor(st); });
}

void SessionManager::runMonitor(std::stop_token st) {
  // Only the clock and a stop end the pause between scans; nothing else notifies it.
  std::mutex pauseMu;
  std::condition_variable_any pauseCv;
  while (!st.stop_requested()) {
    std::string expired;
    {
      std::shared_lock lk(sesMux);
      auto now = clock_.WallNow();
      for (const auto& [id, s] : sessions_) {
        if (s->IsExpired(now)) {
          expired = id;
          break;
        }
      }
    }
    if (!expired.empty()) {
      spdlog::debug("<sesman> Session {} has expired and will be deleted", expired);
      StopSession(expired);
      continue;
    }
    std::unique_lock lk(pauseMu);
    clock_.WaitUntil(pauseCv, lk, st, clock_.Now() + timings_.expiryScan, [] { return false; });
  }
}

size_t SessionManager::numberOfActiveSessions() const {
  size_t n = 0;
  for (const auto& [id, s] : sessions_) n += s->IsActive() ? 1 : 0;
  return n;
}

void SessionManager::subscribeRoutes() {
  std::weak_ptr<SessionManager> weak = weak_from_this();
  for (const auto& r : routes_) {
    if (r.Type != app::kLocalToCloud && r.Type != app::kFullSync) continue;
    auto st = localClient_->SubscribeWithMsgHandler(r.Topic, r.LocalQos,
                                                    [weak](const client::BrokerMessage& m) {
                                                      // The manager may have been replaced by a
                                                      // newer one; its late messages are dropped.
                                                      if (auto self = weak.lock())
                                                        self->onMessageReceived(m);
                                                    });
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
    if (sessions_.size() >= kMaxSessions) {
      spdlog::error(
          "<sesman> Exceeded number of allowed active sessions (20 sessions) . New session is "
          "dropped.");
      return;
    }
    if (auto it = sessions_.find(clientId); it != sessions_.end() && it->second->IsActive()) {
      spdlog::debug("<sesman> Keep alive for session = {}", clientId);
      it->second->RegisterKeepAlive();
      return;
    }
    s = std::make_shared<Session>(SessionParams{0, token, timings_.ttl, localClient_, cloudClient_,
                                                clientId, siteId_, username, deviceId, &clock_});
    sessions_[clientId] = s;
    s->EnableCompression(compression);
    s->Activate();
  }
  // The broker's waits happen outside the table lock: broadcasts and readers go on meanwhile.
  syncSubscriptions();
  s->SendReport();
}

void SessionManager::StopSession(const std::string& clientId) {
  {
    std::unique_lock lk(sesMux);
    if (auto it = sessions_.find(clientId); it != sessions_.end()) {
      it->second->Stop();
      sessions_.erase(it);
    }
  }
  syncSubscriptions();
  spdlog::debug("<sesman> Session {} is stopped", clientId);
}

void SessionManager::DeleteAllSessions() {
  {
    std::unique_lock lk(sesMux);
    for (auto& [id, s] : sessions_) s->Stop();
    sessions_.clear();
  }
  syncSubscriptions();
}

void SessionManager::syncSubscriptions() {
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
  {
    std::lock_guard lk(monitorMu_);
    if (monitor_.joinable()) {
      monitor_.request_stop();
      monitor_.join();
    }
  }
  {
    std::unique_lock lk(sesMux);
    for (auto& [id, s] : sessions_) s->Stop();
    sessions_.clear();
  }
  std::lock_guard sub(subMu_);
  if (subscribed_) unsubscribeRoutes();
}

void SessionManager::SetPublishParameters(uint8_t qos, bool sync) {
  {
    std::lock_guard lk(paramsMu_);
    sessionQos_ = qos;
    syncPublish_ = sync;
  }
  spdlog::info("<sesman> Publish parameters updated. qos = {} , sync = {}", qos, sync);
}

void SessionManager::SetSiteId(std::string siteId) {
  std::unique_lock lk(sesMux);
  siteId_ = std::move(siteId);
}

void SessionManager::onMessageReceived(const client::BrokerMessage& m) {
  spdlog::debug("<sesman> New local msg . topic = {} , size = {} KB ", m.Topic,
                m.Payload.size() / 1000);
  if (appLifecycle_.CurrentState() != app::states::kRunning) {
    spdlog::warn("<sesman> Message broadcast is skipped , incompatible state ");
    return;
  }
  uint8_t qos;
  bool sync;
  {
    std::lock_guard lk(paramsMu_);
    qos = sessionQos_;
    sync = syncPublish_;
  }
  BroadcastMsg(m.Topic, m.Payload, qos, sync);
}

void SessionManager::BroadcastMsg(const std::string& topic, std::string_view payload, uint8_t qos,
                                  bool sync) {
  // Publishing (and with `sync` waiting for each confirmation) happens on a copy of the list.
  std::vector<std::shared_ptr<Session>> targets;
  bool several = false;
  {
    std::shared_lock lk(sesMux);
    several = sessions_.size() > 1;
    targets.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_)
      if (s->IsActive()) targets.push_back(s);
  }
  bool precompressed = false;
  if (auto addr = zelk::NewAddressFromString(topic); addr && addr->PayloadType == "j1c1")
    precompressed = true;
  // Only bytes made during this broadcast are shared: a failed compression must not hand the
  // previous message to the other sessions.
  std::optional<std::string> shared;
  for (const auto& s : targets) {
    if (!s->IsActive()) continue;
    const bool compressing = s->IsCompressionEnabled();
    if (compressing && precompressed) {
      shared = std::string(payload);
      if (several) s->SetLastCompressedMsg(*shared);
    }
    Status st;
    if (shared && compressing) {
      st = s->PublishBinMsg(topic, *shared, qos, sync);
    } else {
      if (compressing) s->SetLastCompressedMsg({});
      st = s->Publish(topic, payload, qos, sync);
    }
    if (!st) {
      deliveryFailed(st.error());
    } else {
      deliveryOk();
      if (diagnostics_) {
        diagnostics_->MqttRxBytes += payload.size();
        diagnostics_->MqttRxMsg += 1;
      }
    }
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
  if (failures_.load(std::memory_order_relaxed) == 0) return;
  if (uint64_t n = failures_.exchange(0))
    spdlog::info("<sesman> Broadcasting to sessions works again after {} failed deliveries", n);
}

std::shared_ptr<Session> SessionManager::GetSession(const std::string& clientId) const {
  std::shared_lock lk(sesMux);
  auto it = sessions_.find(clientId);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> SessionManager::Sessions() const {
  std::shared_lock lk(sesMux);
  std::vector<std::shared_ptr<Session>> out;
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
  for (const auto& [id, s] : sessions_)
    out.push_back(
        {s->StartTime(), s->LastKeepAliveMsg(), s->IsActive(), s->Username(), s->DeviceId()});
  return out;
}

}  // namespace corvane::session
