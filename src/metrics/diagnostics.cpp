/*
 * Keeps the daemon's status figures (connection state, site-structure update stats, sessions,
 * identity) for one process and renders them as one JSON record. Each setter and getter takes
 * `mu_` for a single field, while the traffic and drop counters are atomics that callers bump
 * directly. `RegisterConnect` and `RegisterDisconnect` track the cloud link.
 * `StartSiteStructureUpdate` marks the start that the next successful `SiteStructureUpdated`
 * measures against. `ToJson` reads everything for reporting.
 */
#include "metrics/diagnostics.hpp"

#include "zelk/json_write.hpp"

namespace corvane::metrics {
namespace {

// Every timestamp in the record, including those in sessions, is written in the same RFC 3339
// nanosecond form.
void TimeField(zelk::JsonWriter& w, std::string_view key, TimePoint t) {
  w.Field(key, FormatRfc3339Nano(t));
}

}  // namespace

void Diagnostics::RegisterConnect() {
  std::lock_guard lk(mu_);
  lastConnectedAt_ = clock_.WallNow();
  connectionState_ = "CONNECTED";
}

// Each disconnect counts as one reconnect. The time and the state string change together under the
// lock, so a snapshot never pairs the new state with the old time.
void Diagnostics::RegisterDisconnect() {
  std::lock_guard lk(mu_);
  lastDisconnectedAt_ = clock_.WallNow();
  ReconnectCounter.fetch_add(1);
  connectionState_ = "DISCONNECTED";
}

// Takes `clock_.Now()`, the same reading that `SiteStructureUpdated` subtracts from, while the
// reported timestamps use `WallNow`.
void Diagnostics::StartSiteStructureUpdate() {
  std::lock_guard lk(mu_);
  updateStartedAt_ = clock_.Now();
}

// A failure only counts as an error: `UpdatesCnt`, `LastUpdatedAt` and the min and max stay as
// they were. For example, a start at 10.00 s and a success at 10.25 s give 250 ms; as the first
// success, that sets both min and max to 250 ms.
void Diagnostics::SiteStructureUpdated(const std::optional<Error>& err) {
  std::lock_guard lk(mu_);
  auto now = clock_.WallNow();
  auto& s = siteStruct_;
  if (err) {
    s.ErrorsCnt++;
    s.LastError = err->text();
    s.LastErrorAt = now;
    return;
  }
  // Without a recorded start there is no duration to measure.
  if (updateStartedAt_) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - *updateStartedAt_);
    if (elapsed > s.MaxUpdateTime) s.MaxUpdateTime = elapsed;
    // The first measured update sets the minimum; a zero start would never be undercut.
    if (s.UpdatesCnt == 0 || elapsed < s.MinUpdateTime) s.MinUpdateTime = elapsed;
  }
  s.UpdatesCnt++;
  s.LastUpdatedAt = now;
}

void Diagnostics::SetAppState(std::string_view v) {
  std::lock_guard lk(mu_);
  appState_ = std::string(v);
}
void Diagnostics::SetEnv(std::string_view v) {
  std::lock_guard lk(mu_);
  env_ = std::string(v);
}
void Diagnostics::SetStartTime(TimePoint t) {
  std::lock_guard lk(mu_);
  startTime_ = t;
}
void Diagnostics::SetBackendVersion(int v) {
  std::lock_guard lk(mu_);
  backendVersion_ = v;
}
void Diagnostics::SetActiveSessions(int n) {
  std::lock_guard lk(mu_);
  activeSessions_ = n;
}
void Diagnostics::SetSiteId(std::string_view v) {
  std::lock_guard lk(mu_);
  siteId_ = std::string(v);
}
void Diagnostics::SetHubId(std::string_view v) {
  std::lock_guard lk(mu_);
  hubId_ = std::string(v);
}
void Diagnostics::SetVersion(std::string_view v) {
  std::lock_guard lk(mu_);
  version_ = std::string(v);
}
void Diagnostics::SetSessions(std::vector<SessionResponse> sessions) {
  std::lock_guard lk(mu_);
  sessions_ = std::move(sessions);
}

// Each getter returns a copy made under the lock, so a caller keeps no reference into the guarded
// state.
std::string Diagnostics::AppState() const {
  std::lock_guard lk(mu_);
  return appState_;
}
std::string Diagnostics::ConnectionState() const {
  std::lock_guard lk(mu_);
  return connectionState_;
}
std::string Diagnostics::Env() const {
  std::lock_guard lk(mu_);
  return env_;
}
TimePoint Diagnostics::StartTime() const {
  std::lock_guard lk(mu_);
  return startTime_;
}
int Diagnostics::BackendVersion() const {
  std::lock_guard lk(mu_);
  return backendVersion_;
}
TimePoint Diagnostics::LastConnectedAt() const {
  std::lock_guard lk(mu_);
  return lastConnectedAt_;
}
TimePoint Diagnostics::LastDisconnectedAt() const {
  std::lock_guard lk(mu_);
  return lastDisconnectedAt_;
}
int Diagnostics::ActiveSessions() const {
  std::lock_guard lk(mu_);
  return activeSessions_;
}
std::string Diagnostics::SiteId() const {
  std::lock_guard lk(mu_);
  return siteId_;
}
std::string Diagnostics::HubId() const {
  std::lock_guard lk(mu_);
  return hubId_;
}
std::string Diagnostics::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}
SiteStruct Diagnostics::SiteStructStats() const {
  std::lock_guard lk(mu_);
  return siteStruct_;
}
std::vector<SessionResponse> Diagnostics::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

// All lock-guarded fields are written under one lock hold, so they form one consistent snapshot.
// The atomic counters are loaded one at a time and may move between loads.
Result<std::string> Diagnostics::ToJson() const {
  zelk::JsonWriter w(1024);
  std::lock_guard lk(mu_);
  w.BeginObject()
      .Field("AppState", appState_)
      .Field("ConnectionState", connectionState_)
      .Field("Env", env_);
  TimeField(w, "StartTime", startTime_);
  w.Field("BackendVersion", backendVersion_)
      .Key("MqttTxBytes")
      .Uint(MqttTxBytes.load())
      .Key("MqttRxBytes")
      .Uint(MqttRxBytes.load())
      .Key("MqttTxMsg")
      .Uint(MqttTxMsg.load())
      .Key("MqttRxMsg")
      .Uint(MqttRxMsg.load())
      .Key("ReconnectCounter")
      .Uint(ReconnectCounter.load());
  TimeField(w, "LastDisconnectedAt", lastDisconnectedAt_);
  TimeField(w, "LastConnectedAt", lastConnectedAt_);
  w.Key("MsgDropped")
      .Uint(MsgDropped.load())
      .Field("ActiveSessions", activeSessions_)
      .Key("TotalStartedSessions")
      .Uint(TotalStartedSessions.load());
  const auto& s = siteStruct_;
  // `MaxUpdateTime` and `MinUpdateTime` go out as raw nanosecond counts. Both read 0 until a
  // measured success.
  w.Key("SiteStruct")
      .BeginObject()
      .Key("UpdatesCnt")
      .Int(s.UpdatesCnt)
      .Key("ErrorsCnt")
      .Int(s.ErrorsCnt)
      .Key("MaxUpdateTime")
      .Int(s.MaxUpdateTime.count())
      .Key("MinUpdateTime")
      .Int(s.MinUpdateTime.count())
      .Key("BatchMaxSize")
      .Int(s.BatchMaxSize);
  TimeField(w, "LastUpdatedAt", s.LastUpdatedAt);
  w.Field("LastError", s.LastError);
  TimeField(w, "LastErrorAt", s.LastErrorAt);
  w.EndObject();
  w.Field("SiteId", siteId_).Field("HubId", hubId_).Field("Version", version_);
  w.Key("Sessions").BeginArray();
  // Each session becomes one object in the array; with no sessions, the array is written empty.
  for (const auto& ses : sessions_) {
    w.BeginObject();
    TimeField(w, "StartTime", ses.StartTime);
    TimeField(w, "LastKeepAliveMsg", ses.LastKeepAliveMsg);
    w.Field("IsActive", ses.IsActive)
        .Field("Username", ses.Username)
        .Field("DeviceId", ses.DeviceId)
        .EndObject();
  }
  w.EndArray();
  // Newer counters go last, so readers of the older record find it unchanged.
  w.Key("MsgQueueDropped")
      .Uint(MsgQueueDropped.load())
      .Key("MsgOversizeDropped")
      .Uint(MsgOversizeDropped.load())
      .Key("MsgExpired")
      .Uint(MsgExpired.load())
      .Key("SpoolBytes")
      .Uint(SpoolBytes.load())
      .EndObject();
  // Any failure of the writer reaches the caller through the returned `Result` rather than as a
  // partial string.
  return std::move(w).Finish();
}

}  // namespace corvane::metrics
