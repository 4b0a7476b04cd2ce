#pragma once
// The bridge's state and counters, read out by the diagnostics command and the hub report.
// Thread-safety: counters are atomics updated directly by their writers; every other field is
// behind the record's lock; ToJson() and the getters give a consistent copy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/timefmt.hpp"

namespace corvane::metrics {

inline constexpr std::string_view kVersion = "1.7.2";

struct SessionResponse {
  TimePoint StartTime = kZeroTime;
  TimePoint LastKeepAliveMsg = kZeroTime;
  bool IsActive = false;
  std::string Username;
  std::string DeviceId;
};

struct SiteStruct {
  int64_t UpdatesCnt = 0;
  int64_t ErrorsCnt = 0;
  std::chrono::nanoseconds MaxUpdateTime{0};
  std::chrono::nanoseconds MinUpdateTime{0};
  int64_t BatchMaxSize = 0;
  TimePoint LastUpdatedAt = kZeroTime;
  std::string LastError;
  TimePoint LastErrorAt = kZeroTime;
};

class Diagnostics {
 public:
  explicit Diagnostics(const Clock& clock = *RealClock()) : clock_(clock) {}
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Written directly by their owners: diag.MqttTxBytes += n.
  std::atomic<uint64_t> MqttTxBytes{0};
  std::atomic<uint64_t> MqttRxBytes{0};
  std::atomic<uint64_t> MqttTxMsg{0};
  std::atomic<uint64_t> MqttRxMsg{0};
  std::atomic<uint64_t> ReconnectCounter{0};
  std::atomic<uint64_t> MsgDropped{0};
  std::atomic<uint64_t> TotalStartedSessions{0};
  // Messages a forwarding queue dropped (the oldest) because a count or byte bound was exceeded.
  std::atomic<uint64_t> MsgQueueDropped{0};
  // Local messages dropped on receipt because their payload was over the size bound.
  std::atomic<uint64_t> MsgOversizeDropped{0};
  // Held messages dropped, not sent, because they were older than Forwarding.MessageTtl.
  std::atomic<uint64_t> MsgExpired{0};
  // Bytes the disk spool holds now (0 without one).
  std::atomic<uint64_t> SpoolBytes{0};

  void RegisterConnect();
  void RegisterDisconnect();
  void RegisterDroppedMessage() { MsgDropped.fetch_add(1); }
  void StartSiteStructureUpdate();
  // Outcome of the update started last: an error, or none.
  void SiteStructureUpdated(const std::optional<Error>& err);

  void SetAppState(std::string_view s);
  void SetEnv(std::string_view env);
  void SetStartTime(TimePoint t);
  void SetBackendVersion(int v);
  void SetActiveSessions(int n);
  void SetSiteId(std::string_view id);
  void SetHubId(std::string_view id);
  void SetVersion(std::string_view v);
  void SetSessions(std::vector<SessionResponse> sessions);

  std::string AppState() const;
  std::string ConnectionState() const;
  std::string Env() const;
  TimePoint StartTime() const;
  int BackendVersion() const;
  TimePoint LastConnectedAt() const;
  TimePoint LastDisconnectedAt() const;
  int ActiveSessions() const;
  std::string SiteId() const;
  std::string HubId() const;
  std::string Version() const;
  SiteStruct SiteStructStats() const;
  std::vector<SessionResponse> Sessions() const;

  // The whole record: times RFC 3339 with fraction, durations in ns, Sessions [] when empty.
  Result<std::string> ToJson() const;

 private:
  mutable std::mutex mu_;
  std::string appState_;
  std::string connectionState_;
  std::string env_;
  TimePoint startTime_ = kZeroTime;
  int backendVersion_ = 0;
  TimePoint lastDisconnectedAt_ = kZeroTime;
  TimePoint lastConnectedAt_ = kZeroTime;
  int activeSessions_ = 0;
  SiteStruct siteStruct_;
  // Durations are measured on the steady clock: the wall clock may be set while one runs.
  std::optional<Clock::SteadyTime> updateStartedAt_;
  std::string siteId_;
  std::string hubId_;
  std::string version_;
  std::vector<SessionResponse> sessions_;
  const Clock& clock_;
};

}  // namespace corvane::metrics
