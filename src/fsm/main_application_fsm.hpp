#pragma once
// MainApplicationFSM: drives the bridge through its life. It keeps no state of its own; it acts
// on the state messages of the lifecycle bus and ends every action by publishing an event, which
// the lifecycle's transition table turns into the next state.
// Thread-safety: all actions run on the one handler task; the constructor subscribes to the bus,
// Start() starts the task, Stop()/the destructor end it.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "fsm/ports.hpp"
#include "integration/auth_client.hpp"
#include "msgex/exchange.hpp"
#include "process/hub_registration_v2.hpp"
#include "utils/exit.hpp"
#include "utils/hub_paths.hpp"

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
  process::RegistrationTimings registration;
};

// Everything the state machine drives; the references must outlive it.
struct FsmParts {
  app::Lifecycle& lifecycle;
  app::Config& config;
  std::shared_ptr<client::AwsClient> cloud;
  std::shared_ptr<client::LocalClient> local;
  std::shared_ptr<msgex::MessageExchange> exchange;
  std::shared_ptr<SiteStructPort> siteStruct;            // absent: site structure can't start
  std::shared_ptr<integration::SkerrinAuthClient> auth;  // absent: no token
};

class MainApplicationFSM {
 public:
  // NewMainApplicationFSM: subscribes "mainFSM" (capacity 5).
  MainApplicationFSM(FsmParts parts, FsmTimings timings = {}, HubPaths paths = {},
                     ExitFn exit = DefaultExitFn());
  ~MainApplicationFSM();
  MainApplicationFSM(const MainApplicationFSM&) = delete;
  MainApplicationFSM& operator=(const MainApplicationFSM&) = delete;

  // StartApplicationFSM: starts the handler task and returns.
  void StartApplicationFSM();
  void Stop();

 private:
  void Handler(std::stop_token st);
  void HandleState(const app::SystemEvent& msg, std::stop_token st);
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
  void sendHubFactoryResetCommand();
  std::string FetchAuthToken();

  FsmParts parts_;
  const FsmTimings timings_;
  const HubPaths paths_;
  ExitFn exit_;
  std::shared_ptr<app::SystemEventChan> sysEventChan_;
  int unpairedResetCounter_ = 0;
  std::unique_ptr<process::HubRegistrationProcV2> regProc_;
  std::jthread handler_;
};

}  // namespace corvane::fsm
