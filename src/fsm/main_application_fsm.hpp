#pragma once
// MainApplicationFSM: drives the bridge through its life. It keeps no state of its own; it acts
// on the state messages of the lifecycle bus and ends every action by publishing an event, which
// the lifecycle's transition table turns into the next state.
// Thread-safety: all actions run on the one handler task; the constructor subscribes to the bus,
// Start() starts the task, Stop()/the destructor end it.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/lifecycle.hpp"
#include "fsm/ports.hpp"
#include "utils/clock.hpp"
#include "utils/exit.hpp"

namespace corvane::fsm {

struct FsmTimings {
  std::chrono::nanoseconds regV2DisconnectPause = std::chrono::seconds(3);
  // One second of the connect back-off (10 + 2^n units, at most 300).
  std::chrono::nanoseconds connectBackoffUnit = std::chrono::seconds(1);
  // Wait before retrying a connection the cloud refused for an unknown certificate.
  std::chrono::nanoseconds unknownCertificatePause = std::chrono::seconds(10);
  std::chrono::nanoseconds incompatiblePause = std::chrono::seconds(60);
  std::chrono::nanoseconds hubDeletedPause = std::chrono::seconds(600);
  std::chrono::nanoseconds hubDeletedV2Pause = std::chrono::seconds(1200);
  std::chrono::nanoseconds terminateDelay = std::chrono::seconds(60);
  std::chrono::nanoseconds emptyCloudHostExitDelay = std::chrono::seconds(10);
  std::chrono::nanoseconds actualResetPause = std::chrono::seconds(600);
  std::chrono::nanoseconds unpairedResetPause = std::chrono::seconds(60);
  std::chrono::nanoseconds reconnectPause = std::chrono::seconds(2);
  std::chrono::nanoseconds reconnectRetryPause = std::chrono::seconds(5);
  int waitForConnectionPolls = 10;
};

// Everything the state machine drives; the lifecycle must outlive it. Only siteStruct and auth
// may be null.
struct FsmParts {
  app::Lifecycle& lifecycle;
  std::shared_ptr<ConfigPort> config;
  std::shared_ptr<CloudBrokerPort> cloud;
  std::shared_ptr<LocalBrokerPort> local;
  std::shared_ptr<ExchangePort> exchange;
  std::shared_ptr<RegistrationPort> registration;
  std::shared_ptr<HubFilesPort> files;
  std::shared_ptr<SiteStructPort> siteStruct;  // absent: site structure can't start
  std::shared_ptr<AuthTokenPort> auth;         // absent: no token
  std::shared_ptr<Clock> clock = RealClock();
  ExitFn exit = DefaultExitFn();
};

class MainApplicationFSM {
 public:
  // Subscribes "mainFSM" (capacity 5); the handler starts with StartApplicationFSM.
  MainApplicationFSM(FsmParts parts, FsmTimings timings = {});
  ~MainApplicationFSM();
  MainApplicationFSM(const MainApplicationFSM&) = delete;
  MainApplicationFSM& operator=(const MainApplicationFSM&) = delete;

  // Starts the handler task and returns.
  void StartApplicationFSM();
  void Stop();

  // Runs the action of one state message to its end, pauses included; the handler task calls it
  // for every state message it takes.
  void HandleState(const app::SystemEvent& msg, std::stop_token st);

 private:
  static constexpr const char* kSubscriber = "mainFSM";
  // The bridge's own command topic, subscribed on the local broker whenever routes are set.
  static constexpr const char* kCorvaneCmdTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";

  void Handler(std::stop_token st);
  bool Pause(std::stop_token st, std::chrono::nanoseconds d);
  void Publish(std::string_view event, std::string info = {},
               std::optional<app::Params> params = std::nullopt);

  void confLoadingAction(std::stop_token st);
  void regV1Action(std::stop_token st);
  void regV2Action(std::stop_token st);
  Status configureBrokersAction(std::stop_token st);
  void connectingAction(std::stop_token st);
  void startingMsgExAction(std::stop_token st);
  void terminateAction(std::stop_token st);
  void runningAction();
  void StartSiteStructureSyncAction();
  void resettingToUnpairedAction(std::stop_token st);
  bool addHubToSiteAction(const app::SystemEvent& msg, std::stop_token st);
  void removeFromSiteAction(const app::SystemEvent& msg, std::stop_token st);
  void MigrateFromV1ToV2Action();
  bool reconnectCloudBrokerAction(std::stop_token st);
  // The site id of a pairing command; when it has none, logs that and publishes MEX_STARTED.
  std::string SiteIdOrResume(const app::SystemEvent& msg);
  // After a pairing change: the cloud reconnected (so it applies the hub's new permissions), the
  // command topic and the rebuilt route table activated. Nothing when the reconnection failed
  // (INCOMP_STATE has been published).
  std::optional<RouteActivation> ReconnectAndActivateRoutes(std::stop_token st);
  void sendHubFactoryResetCommand();
  std::string FetchAuthToken();

  FsmParts parts_;
  const FsmTimings timings_;
  std::shared_ptr<app::SystemEventChan> sysEventChan_;
  int unpairedResetCounter_ = 0;
  std::jthread handler_;
};

}  // namespace corvane::fsm
