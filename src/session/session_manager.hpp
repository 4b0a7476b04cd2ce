#pragma once
// SessionManager: the table of remote sessions, their expiry, and the broadcast of local events
// to every open session. Its own local subscriptions exist only while a session is active.
// Thread-safety: every member is safe to call from any thread; sesMux guards the table and is
// never held across a wait for a broker: subscriptions are brought in line with the table after
// it is released. Broadcasts run on the event loop (the local client's handler) and read a
// published list of the active sessions, without the table's lock; each message joins the cloud
// client's fan-out queue, behind every forwarded message, and never waits. Expiry scans are a
// timer of the loop; the stops they cause run off the loop (they unsubscribe).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/routes.hpp"
#include "client/client_intf.hpp"
#include "metrics/diagnostics.hpp"
#include "session/session.hpp"
#include "utils/event_loop.hpp"
#include "utils/snapshot.hpp"

namespace corvane::session {

struct SessionTimings {
  std::chrono::seconds ttl{600};
  std::chrono::milliseconds expiryScan{std::chrono::seconds(20)};
};

inline constexpr size_t kMaxSessions = 20;

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // NewSessionManager: also starts the expiry monitor.
  static std::shared_ptr<SessionManager> Create(EventLoop& loop,
                                                std::shared_ptr<client::ClientIntf> localClient,
                                                std::shared_ptr<client::ClientIntf> cloudClient,
                                                std::string siteId,
                                                std::shared_ptr<metrics::Diagnostics> diagnostics,
                                                app::Lifecycle& lifecycle,
                                                SessionTimings timings = {});
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The three local filters whose messages go to sessions.
  static std::vector<app::Route> GetDefaultRoutes();

  void StartSession(const std::string& clientId, const std::string& token,
                    const std::string& username, const std::string& deviceId,
                    const std::string& compression);
  void StopSession(const std::string& clientId);
  void DeleteAllSessions();
  void SetPublishParameters(uint8_t qos, bool sync);
  void SetSiteId(std::string siteId);
  void BroadcastMsg(std::string_view topic, std::string_view payload, uint8_t qos, bool sync);
  void onMessageReceived(const client::MessageView& m);

  // Ends the monitor and drops every session and subscription; the manager is then inert.
  void Shutdown();

  // Readers of the table (each takes sesMux for reading).
  std::shared_ptr<Session> GetSession(const std::string& clientId) const;
  std::vector<std::shared_ptr<Session>> Sessions() const;
  size_t SessionCount() const;
  std::vector<metrics::SessionResponse> SessionReports() const;

 private:
  SessionManager(EventLoop& loop, std::shared_ptr<client::ClientIntf> localClient,
                 std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
                 std::shared_ptr<metrics::Diagnostics> diagnostics, app::Lifecycle& lifecycle,
                 SessionTimings timings);
  void startMonitor();
  void scan();                            // on the loop
  size_t numberOfActiveSessions() const;  // sesMux held
  void publishActive();                   // sesMux held (for writing)
  // Subscribes the manager's routes while a session is active, unsubscribes them otherwise.
  void syncSubscriptions();
  void subscribeRoutes();    // subMu_ held
  void unsubscribeRoutes();  // subMu_ held
  // Broadcast outcomes: the first failure of a run is logged, and the recovery with the count.
  void deliveryFailed(const Error& err);
  void deliveryOk();

  EventLoop& loop_;
  const std::shared_ptr<client::ClientIntf> localClient_;
  const std::shared_ptr<client::ClientIntf> cloudClient_;
  const std::shared_ptr<metrics::Diagnostics> diagnostics_;
  app::Lifecycle& appLifecycle_;
  const SessionTimings timings_;
  const Clock& clock_;
  const std::vector<app::Route> routes_;

  mutable std::shared_mutex sesMux;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by sesMux
  std::string siteId_;                                        // guarded by sesMux
  // The active sessions, for broadcasts; replaced whole under sesMux.
  Published<std::vector<std::shared_ptr<Session>>> active_;
  // The broadcast's copy of it (on the loop).
  SnapshotReader<std::vector<std::shared_ptr<Session>>> activeReader_;

  std::mutex subMu_;         // one subscription change at a time
  bool subscribed_ = false;  // guarded by subMu_

  std::atomic<uint64_t> failures_{0};  // failed deliveries since the last success

  std::atomic<uint8_t> sessionQos_{0};
  std::atomic<bool> syncPublish_{true};

  std::atomic<bool> shutdown_{false};
  EventLoop::TimerId monitor_ = 0;  // loop only
};

}  // namespace corvane::session
