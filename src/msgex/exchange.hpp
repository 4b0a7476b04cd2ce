#pragma once
// MessageExchange: the bridge between the two broker connections, in three parts:
//  - forwarding (Forwarder): both directions on the event loop that owns the connections;
//  - the command API (api_handler.cpp): the bridge's own commands on a worker of their own, fed
//    by a queue that is bounded by count and bytes and serves local and cloud commands in turn;
//  - route activation (exchange_routes.cpp): the subscriptions that follow the route table, run
//    by the state machine and by commands on their own threads.
// It also turns the cloud client's connection events into diagnostics and lifecycle state.
// Thread-safety: every public member is safe to call from any thread. Configure and Start may be
// called again: the worker and the handlers exist once, and a previous session manager is shut
// down before its replacement is made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "client/client_intf.hpp"
#include "metrics/diagnostics.hpp"
#include "msgex/command_queue.hpp"
#include "msgex/forwarder.hpp"
#include "msgex/ports.hpp"
#include "msgex/route_registry.hpp"
#include "session/cv_key_store.hpp"
#include "session/session_manager.hpp"
#include "utils/drop_report.hpp"
#include "utils/event_loop.hpp"
#include "utils/exit.hpp"
#include "zelk/address.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex {

// What a command that carries "resp_to" gets there when it is not run: an unknown type, a value
// of the wrong type, a refused value, a full command queue. Its str_map value has the keys of
// the route operation reports: "op" (the command's type), "op_status" ("error") and "op_error".
// Commands with an answer of their own (route operations, the configuration update) answer
// refusals in it instead.
inline constexpr std::string_view kErrorReportType = "evt.corvane.error_report";
// Local askers for the hub token kept while a fetch runs (reply topic and uid each).
inline constexpr size_t kMaxTokenAskers = 32;
inline constexpr size_t kMaxTokenAskerBytes = 64 * 1024;

// The error report answering `request`.
zelk::ZelkMessage ErrorReport(const zelk::ZelkMessage& request, std::string_view op,
                              std::string_view error);

struct ExchangeTimings {
  std::chrono::milliseconds cloudWaitPoll{std::chrono::seconds(5)};
  int cloudWaitTries = 11;
  int routeActivationTries = 3;
  std::chrono::milliseconds startSettle{std::chrono::seconds(1)};
  std::chrono::milliseconds restartDelay{std::chrono::seconds(1)};
  std::chrono::milliseconds echoTtl{std::chrono::seconds(30)};
  // Between rate-limited warnings about dropped messages and ignored command types.
  std::chrono::milliseconds dropWarningEvery{std::chrono::seconds(10)};
  TracerTimings tracer;
  session::SessionTimings session;
};

struct ActivationResult {
  Status error;
  bool siteRoutesActive = false;
  bool hubRoutesActive = false;
};

class MessageExchange {
 public:
  // Also starts the "diagnostics" listener.
  MessageExchange(EventLoop& loop, app::Lifecycle& lifecycle,
                  std::shared_ptr<metrics::Diagnostics> diagnostics,
                  std::shared_ptr<HubAuthTokenSource> authClient,
                  std::shared_ptr<HprControl> hprService, ExitFn exitFn = DefaultExitFn(),
                  ExchangeTimings timings = {});
  ~MessageExchange();
  MessageExchange(const MessageExchange&) = delete;
  MessageExchange& operator=(const MessageExchange&) = delete;

  void Configure(std::shared_ptr<client::ClientIntf> localClient,
                 std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
                 std::string hubId);
  void Start();
  void Stop();

  void SetConfigs(std::shared_ptr<app::Config> config);
  void SetSiteStructIntegration(std::shared_ptr<SiteStructure> integration);
  void SetHprService(std::shared_ptr<HprControl> hpr);
  // A task of the report service: handled like a message from the cloud, with a local topic.
  // False when the exchange is not running.
  bool InjectTask(client::BrokerMessage m);
  void SetSiteId(std::string siteId);
  void PublishBridgeConfigurationStatus(const std::string& op, const std::string& status);

  // The active route table and its topic mapping.
  RouteRegistry& Registry() { return registry_; }
  const RouteRegistry& Registry() const { return registry_; }

  // Routes: subscriptions of the broker clients that follow the registry's table.
  void SetRoutes(std::vector<app::Route> routes);
  Status ActivateRoute(const app::Route& r);
  Status DeactivateRoute(const app::Route& r);
  ActivationResult ActivateAllRoutes();
  void DeactivateAllRoutes();
  void RemoveAllRoutes();
  Status AddUserRoutes(std::vector<app::Route> routes);
  Status DeleteUserRoutes(const std::vector<app::Route>& entries);
  Status WaitForConnection();

  // The command API, run at once on the caller's thread: true when a message from the cloud is
  // also to be published locally.
  bool apiHandler(std::string_view payload, bool fromLocal);

  std::shared_ptr<session::SessionManager> SessionMan() const;
  std::shared_ptr<session::CvKeyStore> PublicKeyStore() const;
  Forwarder& Forwarding() { return *forwarder_; }
  bool IsConfigured() const { return isConfigured.load(); }
  EventLoop& loop() const { return loop_; }

 private:
  friend struct ApiCommand;
  friend const ApiCommand* FindCommand(std::string_view type);
  // What the exchange works with; copied out under mu_ so no call to them holds the lock.
  struct Peers {
    std::shared_ptr<client::ClientIntf> local;
    std::shared_ptr<client::ClientIntf> cloud;
    std::shared_ptr<app::Config> config;
    std::shared_ptr<session::SessionManager> sessions;
    std::shared_ptr<session::CvKeyStore> keys;
    std::shared_ptr<SiteStructure> siteStruct;
    std::shared_ptr<HprControl> hpr;
    std::string siteId;
    std::string hubId;
  };
  Peers peers() const;

  // Runs one unit of work: a fault is logged as "<msgex> <what> CRASHED with error : " and
  // costs that unit only.
  static void guarded(std::string_view what, const std::function<void()>& fn) noexcept;
  void toApi(ApiJob job);
  void apiLoop(std::stop_token st);
  void runCommand(const ApiJob& job);
  void applyForwardingSettings();
  void handleSystemEvent(const client::BrokerEvent& e);
  void diagnosticsListener(std::shared_ptr<app::SystemEventChan> ch, std::stop_token st);
  Status activateWithRetries(const app::Route& r, const char* kind, bool& allActive);

  // Command API (api_handler.cpp): a table of commands, each with the value it reads.
  struct ApiContext;
  void reply(const ApiContext& c, const std::string& localTopic, const zelk::ZelkMessage& msg);
  // The command is not run: an error report to the asker's "resp_to", when it named one.
  void refuse(const ApiContext& c, std::string_view error);
  void refuse(const ApiContext& c, std::string_view op, std::string_view error);
  void cmdSessionStart(const ApiContext& c);
  void cmdSessionStop(const ApiContext& c);
  void cmdSessionConfig(const ApiContext& c);
  void cmdSiteSync(const ApiContext& c);
  void cmdMigrateSite(const ApiContext& c);
  void cmdAddToSite(const ApiContext& c);
  void cmdRemoveFromSite(const ApiContext& c);
  void cmdSiteMembership(const ApiContext& c, std::string_view event, const char* emptyLog);
  void cmdSetClientKey(const ApiContext& c);
  void cmdSetLogLevel(const ApiContext& c);
  void cmdAddRoutes(const ApiContext& c);
  void cmdDeleteRoutes(const ApiContext& c);
  void cmdRoutes(const ApiContext& c, bool add);
  void cmdRoutesReport(const ApiContext& c);
  void cmdUpdateConfig(const ApiContext& c);
  void cmdDropUserRoutes(const ApiContext& c);
  void cmdDiagnostics(const ApiContext& c);
  void cmdAuthToken(const ApiContext& c);
  void authTokenTask();
  // True when a message on this local topic would reach the cloud: a route or a cloud rule sends
  // it up, or session fan-out would broadcast it.
  bool leavesHub(const std::string& localTopic) const;
  void cmdUpdateHprInterval(const ApiContext& c);
  void cmdSendHpr(const ApiContext& c);
  void restart();

  EventLoop& loop_;
  app::Lifecycle& appLifecycle;
  const std::shared_ptr<metrics::Diagnostics> diagnostics;
  const std::shared_ptr<HubAuthTokenSource> hAuthClient;
  const ExitFn exitFn_;
  const ExchangeTimings timings_;

  RouteRegistry registry_;
  std::unique_ptr<Forwarder> forwarder_;
  CommandQueue commands_;
  DropReport apiDrops_;
  std::atomic<bool> isConfigured{false};
  std::atomic<bool> running_{false};  // between Configure and Stop: tasks are taken
  std::stop_source stop_;             // ends waits and sleeps at shutdown

  mutable std::mutex mu_;  // guards the fields below
  Peers peers_;

  std::mutex apiMu_;  // one command at a time, whichever way it arrived
  // Ignored command types since the last line about them, and when it was logged.
  uint64_t unknownIgnored_ = 0;                       // guarded by apiMu_
  std::optional<Clock::SteadyTime> unknownLoggedAt_;  // guarded by apiMu_
  std::mutex tasksMu_;
  std::vector<std::future<void>> hprSends_;  // guarded by tasksMu_
  // Local askers for the hub token waiting for the fetch that runs on authTask_: where the
  // answer goes and what it answers, nothing more.
  struct TokenAsker {
    std::string replyTo;
    std::string uid;
    std::shared_ptr<client::ClientIntf> local;
  };
  std::vector<TokenAsker> tokenAskers_;  // guarded by tasksMu_
  size_t tokenAskerBytes_ = 0;           // guarded by tasksMu_
  bool authRunning_ = false;             // guarded by tasksMu_
  std::jthread authTask_;                // guarded by tasksMu_

  std::mutex threadsMu_;  // guards starting and stopping the tasks below
  std::jthread apiWorker_;
  std::jthread diagListener_;
};

}  // namespace corvane::msgex
