#pragma once
// MessageExchange: the forwarding engine of the bridge. Two loops (local -> cloud, cloud -> local)
// take the messages the broker clients put on bounded queues, in order; on the way the bridge's
// command topic goes to the command API, echoes of messages brought down are suppressed, device
// messages are enriched and traced requests get compressed responses. A loop never waits for the
// network: it hands each message to the other side's client (Forward), which keeps a window of
// publishes unconfirmed and holds the rest, in order, while the link is slow or down; commands
// run on a worker of their own, looked up in a table by message type. The active route table is a
// RouteRegistry the exchange owns. A third task turns the cloud client's connection events into
// diagnostics and lifecycle state.
// Thread-safety: every public member is safe to call from any thread. Configure and Start may be
// called again: the loops, handlers and monitors exist once, and a previous session manager is
// shut down before its replacement is made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "client/client_intf.hpp"
#include "metrics/diagnostics.hpp"
#include "msgex/loop_prevention.hpp"
#include "msgex/msg_tracer.hpp"
#include "msgex/ports.hpp"
#include "msgex/route_registry.hpp"
#include "session/cv_key_store.hpp"
#include "session/session_manager.hpp"
#include "utils/drop_report.hpp"
#include "utils/exit.hpp"
#include "zelk/address.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex {

inline constexpr std::string_view kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
inline constexpr std::string_view kEventTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";
inline constexpr std::string_view kAuthEventTopic = "pt:j1/mt:evt/rt:cloud/rn:auth-api/ad:1";
inline constexpr size_t kApiQueueCapacity = 100;

struct ExchangeTimings {
  std::chrono::milliseconds cloudWaitPoll{std::chrono::seconds(5)};
  int cloudWaitTries = 11;
  int routeActivationTries = 3;
  std::chrono::milliseconds startSettle{std::chrono::seconds(1)};
  std::chrono::milliseconds restartDelay{std::chrono::seconds(1)};
  std::chrono::milliseconds echoTtl{std::chrono::seconds(30)};
  // How often the event handler checks whether the cloud client changed its event queue.
  std::chrono::milliseconds eventQueueCheck{std::chrono::milliseconds(200)};
  // Between rate-limited warnings about dropped messages.
  std::chrono::milliseconds dropWarningEvery{std::chrono::seconds(10)};
  TracerTimings tracer;
  session::SessionTimings session;
};

// Commands from the cloud that are also published on the local bus.
bool AlsoPublishedLocally(std::string_view type);

struct ActivationResult {
  Status error;
  bool siteRoutesActive = false;
  bool hubRoutesActive = false;
};

class MessageExchange {
 public:
  // Also starts the tracer's monitor and the "diagnostics" listener.
  MessageExchange(app::Lifecycle& lifecycle, std::shared_ptr<metrics::Diagnostics> diagnostics,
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
  std::shared_ptr<client::BrokerMessageChan> CloudInChan() const { return cloudInChan; }
  std::shared_ptr<client::BrokerMessageChan> LocalInChan() const { return localInChan; }
  void SetSiteId(std::string siteId);
  void PublishBridgeConfigurationStatus(const std::string& op, const std::string& status);
  Status EnrichDeviceMessage(std::string_view topic, const zelk::Address& addr,
                             zelk::ZelkMessage& msg);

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

  // The command API: true when a message from the cloud is also to be published locally.
  bool apiHandler(const std::string& topic, std::string_view payload, uint8_t qos, bool fromHpr,
                  bool fromLocal);

  std::shared_ptr<session::SessionManager> SessionMan() const;
  std::shared_ptr<session::CvKeyStore> PublicKeyStore() const;
  MsgTracer& Tracer() { return msgTracer; }
  LoopPreventionList& LoopPrevention() { return loopPreventionList; }
  bool IsConfigured() const { return isConfigured.load(); }

 private:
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

  struct ApiJob {
    client::BrokerMessage msg;
    bool fromLocal = false;
  };

  // Runs one unit of a loop's work: a fault is logged as "<msgex> <what> CRASHED with error : "
  // and costs that unit only.
  static void guarded(std::string_view what, const std::function<void()>& fn) noexcept;
  std::shared_ptr<client::ClientIntf> cloudClient() const;
  std::shared_ptr<client::ClientIntf> localClient() const;
  void localToCloudLoop();
  void cloudToLocalLoop();
  void apiLoop();
  void handleLocalMessage(client::BrokerMessage& m);
  void handleCloudMessage(client::BrokerMessage& m);
  void toApi(client::BrokerMessage m, bool fromLocal);
  void publishUp(client::ClientIntf& cloud, std::string cloudTopic, std::string payload,
                 uint8_t qos);
  void applyForwardingSettings();
  void systemEventsHandler(std::stop_token st);
  void handleSystemEvent(const client::BrokerEvent& e);
  void diagnosticsListener(std::shared_ptr<app::SystemEventChan> ch, std::stop_token st);
  Status activateWithRetries(const app::Route& r, const char* kind, bool& allActive);

  // Command API (api_handler.cpp): a table of commands, each with the value it reads.
  struct ApiContext;
  struct ApiCommand;
  static const ApiCommand* findCommand(std::string_view type);
  friend bool AlsoPublishedLocally(std::string_view type);
  void reply(const ApiContext& c, const std::string& localTopic, const zelk::ZelkMessage& msg);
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

  app::Lifecycle& appLifecycle;
  const std::shared_ptr<metrics::Diagnostics> diagnostics;
  const std::shared_ptr<HubAuthTokenSource> hAuthClient;
  const ExitFn exitFn_;
  const ExchangeTimings timings_;

  std::shared_ptr<client::BrokerMessageChan> cloudInChan;
  std::shared_ptr<client::BrokerMessageChan> localInChan;
  std::shared_ptr<Chan<ApiJob>> apiChan_;
  DropReport apiDrops_{"<msgex> Command queue is full, the command is dropped"};
  RouteRegistry registry_;
  LoopPreventionList loopPreventionList;
  zelk::MsgCompressor compressor;
  MsgTracer msgTracer;
  std::atomic<bool> isConfigured{false};
  std::stop_source stop_;  // ends waits and sleeps at shutdown

  mutable std::mutex mu_;  // guards the fields below
  Peers peers_;
  std::shared_ptr<client::BrokerEventChan> systemEventsChan_;

  std::mutex apiMu_;  // one command at a time, whichever loop delivered it
  std::mutex tasksMu_;
  std::vector<std::future<void>> hprSends_;  // guarded by tasksMu_
  // Local askers for the hub token waiting for the fetch that runs on authTask_.
  struct TokenAsker {
    zelk::ZelkMessage request;
    std::shared_ptr<client::ClientIntf> local;
  };
  std::vector<TokenAsker> tokenAskers_;  // guarded by tasksMu_
  bool authRunning_ = false;             // guarded by tasksMu_
  std::jthread authTask_;                // guarded by tasksMu_

  std::mutex threadsMu_;  // guards starting and stopping the tasks below
  std::jthread localLoop_;
  std::jthread cloudLoop_;
  std::jthread apiWorker_;
  std::jthread systemEvents_;
  std::jthread diagListener_;
};

}  // namespace corvane::msgex
