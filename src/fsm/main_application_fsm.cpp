#include "fsm/main_application_fsm.hpp"

#include <spdlog/spdlog.h>

#include "fsm/connect_backoff.hpp"
#include "process/hub_registration_v1.hpp"
#include "utils/duration.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"
#include "zelk/message.hpp"

namespace corvane::fsm {
namespace {

namespace st = app::states;
namespace ev = app::events;

constexpr const char* kSubscriber = "mainFSM";
constexpr size_t kQueueCapacity = 5;
constexpr const char* kCorvaneCmdTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
constexpr const char* kMorvexCmdTopic = "pt:j1/mt:cmd/rt:app/rn:morvex/ad:1";
constexpr int kReconnectTries = 3;
// Unpaired resets counted before one really clears the pairing.
constexpr int kUnpairedResetsCounted = 5;

std::string ParamOf(const app::SystemEvent& msg, const char* key) {
  if (!msg.Params) return {};
  auto it = msg.Params->find(key);
  return it == msg.Params->end() ? std::string() : it->second;
}

}  // namespace

MainApplicationFSM::MainApplicationFSM(FsmParts parts, FsmTimings timings, HubPaths paths,
                                       ExitFn exit)
    : parts_(std::move(parts)),
      timings_(timings),
      paths_(std::move(paths)),
      exit_(std::move(exit)),
      sysEventChan_(parts_.lifecycle.Subscribe(kSubscriber, kQueueCapacity)) {}

MainApplicationFSM::~MainApplicationFSM() {
  Stop();
}

void MainApplicationFSM::StartApplicationFSM() {
  if (handler_.joinable()) return;
  handler_ = std::jthread([this](std::stop_token s) { Handler(s); });
}

void MainApplicationFSM::Stop() {
  if (handler_.joinable()) {
    handler_.request_stop();
    handler_.join();
  }
  if (regProc_) regProc_->Shutdown();
  regProc_.reset();
}

void MainApplicationFSM::Publish(std::string_view event, std::string info,
                                 std::optional<app::Params> params) {
  app::SystemEvent e;
  e.Name = std::string(event);
  e.Info = std::move(info);
  parts_.lifecycle.PublishEvent(std::move(e), kSubscriber, std::move(params));
}

void MainApplicationFSM::Handler(std::stop_token stop) {
  spdlog::info("<sysStateH> Starting Application lifecycle state handler");
  while (auto msg = sysEventChan_->recv(stop)) {
    if (msg->Type != app::kTypeState) continue;
    if (RunGuarded(fmt::format("<sysStateH> State handler of {}", msg->State),
                   [&] { HandleState(*msg, stop); }))
      continue;
    // The action ended half way without its event: the lifecycle would stay in this state for
    // good, so let the supervisor start the bridge afresh.
    spdlog::error("<sysStateH> The application will be restarted");
    exit_(1);
    return;
  }
}

void MainApplicationFSM::HandleState(const app::SystemEvent& msg, std::stop_token stop) {
  const std::string& s = msg.State;
  if (s == st::kConfLoading) {
    confLoadingAction(stop);
  } else if (s == st::kRegV1) {
    regV1Action(stop);
  } else if (s == st::kRegV2) {
    regV2Action(stop);
  } else if (s == st::kConfBrokers) {
    (void)configureBrokersAction(stop);
  } else if (s == st::kConnecting) {
    connectingAction(stop);
  } else if (s == st::kStartingMsgEx) {
    startingMsgExAction(stop);
  } else if (s == st::kTerminate) {
    terminateAction(stop);
  } else if (s == st::kRunning) {
    runningAction();
  } else if (s == st::kRunningUnpaired) {
    spdlog::info("<sysStateH> Hub is connected to AWS but is not paired to any site");
  } else if (s == st::kAddingToSite) {
    (void)addHubToSiteAction(msg, stop);
  } else if (s == st::kRemovingFromSite) {
    spdlog::info("<sysStateH> Removing the hub from the site . ");
    removeFromSiteAction(msg, stop);
  } else if (s == st::kMigratingBackendV1ToV2) {
    MigrateFromV1ToV2Action();
  } else if (s == st::kResettingToUnpaired) {
    resettingToUnpairedAction(stop);
  }
}

void MainApplicationFSM::confLoadingAction(std::stop_token stop) {
  Status loaded =
      parts_.lifecycle.BackendVersion() == 1 ? parts_.config.LoadV1(stop) : parts_.config.LoadV2();
  if (!loaded) {
    spdlog::error("<sysStateH> Failed to load config. Error : {}", loaded.error());
    return;
  }
  Publish(ev::kConfLoaded);
}

void MainApplicationFSM::regV1Action(std::stop_token stop) {
  spdlog::info("<sysStateH> Gateway is not registered . Starting RegistrationProcV1 ....");
  process::HubRegistrationProcV1 proc(std::string(app::kAwsIotBroker), parts_.config,
                                      timings_.registration);
  if (!proc.RegisterNewGatewayWithRetry(stop)) return;
  Publish(ev::kRegistered);
}

void MainApplicationFSM::regV2Action(std::stop_token stop) {
  spdlog::info("<sysStateH> Gateway is not registered . Starting RegistrationProcV2 ....");
  if (parts_.local->IsConnected()) {
    spdlog::info("<sysStateH> Local MQTT client is connected , disconnecting");
    (void)parts_.local->Disconnect();
    SleepFor(stop, timings_.regV2DisconnectPause);
  }
  if (parts_.cloud->IsConnected()) {
    (void)parts_.cloud->Disconnect();
    SleepFor(stop, timings_.regV2DisconnectPause);
  }
  // An earlier registration still waiting would hold a second connection and a stale wait.
  if (regProc_) regProc_->Shutdown();
  regProc_ = std::make_unique<process::HubRegistrationProcV2>(
      std::string(app::kAwsIotBroker), parts_.config, parts_.lifecycle, 0, timings_.registration);
  (void)regProc_->StartRegApiCmdHandler();
}

Status MainApplicationFSM::configureBrokersAction(std::stop_token stop) {
  spdlog::info("Configuring brokers");
  auto cfg = parts_.config.Snapshot();
  for (const auto& b : cfg.Brokers) {
    if (b.Name == app::kLocalBroker) {
      if (parts_.local->IsConnected()) continue;
      auto r = parts_.local->SetOptions(b.Host, b.Port, b.ClientId, b.CleanSession);
      if (!r) {
        Publish(ev::kIncompState, "unknown error");
        spdlog::error("Failed to load configs for broker = {} . Error : {}", b.Name, r.error());
        return r;
      }
      parts_.local->SetUsernameAndPassword(b.Username, b.Password);
      spdlog::info("Local broker is configured");
    } else if (b.Name == app::kAwsIotBroker) {
      spdlog::info("Configuring Cloud broker");
      if (b.Host.empty()) {
        spdlog::error("AwsIot broker hostname is empty.Wrong configuration");
        SleepFor(stop, timings_.emptyCloudHostExitDelay);
        exit_(1);
        return Fail("empty cloud broker host");
      }
      if (auto r = parts_.cloud->SetOptions(b.Host, b.Port, b.ClientId, b.CleanSession, b.CertDir);
          !r) {
        constexpr const char* kNoPem = "failed to find any PEM data in certificate";
        if (r.error().Contains(kNoPem)) {
          Publish(ev::kHubNotRegistered, kNoPem);
          return r;
        }
        Publish(ev::kHubNotRegistered, "unknown error");
        spdlog::error("Cloud broker is not configured{}", r.error());
        return r;
      }
      spdlog::info("AwsIot broker is configured");
    }
  }
  Publish(ev::kConfigured);
  return {};
}

void MainApplicationFSM::connectingAction(std::stop_token stop) {
  if (auto r = parts_.local->Start(); !r) return;
  double n = 0;
  while (!stop.stop_requested()) {
    auto r = parts_.cloud->Connect();
    if (r) {
      Publish(ev::kConnected);
      return;
    }
    if (r.error().Contains("tls: unknown certificate")) {
      spdlog::error("Can't connect , unknown certificate. Retrying registration ");
      // Paced like the first back-off step so a refused certificate cannot flood the cloud.
      SleepFor(stop, timings_.unknownCertificatePause);
      continue;
    }
    spdlog::error("<sysStateH> Failed to connect to AWS IoT Core . Error : {}", r.error());
    auto delay = timings_.connectBackoffUnit * ConnectRetryDelay(n).count();
    n += 1;
    spdlog::error("<sysStateH> Retrying after {}, attempt = {:.6f} ", FormatDuration(delay), n);
    SleepFor(stop, delay);
  }
}

void MainApplicationFSM::startingMsgExAction(std::stop_token stop) {
  auto cfg = parts_.config.Snapshot();
  parts_.exchange->Configure(parts_.local, parts_.cloud, cfg.CloudTopicPrefix, cfg.HubId);
  (void)parts_.local->Subscribe(kCorvaneCmdTopic, 1);
  parts_.exchange->SetRoutes(*parts_.config.Routes());
  auto act = parts_.exchange->ActivateAllRoutes();
  if (!act.error) {
    spdlog::error(
        "<sysStateH> Can't establish AWS connection . Changing to Incompatible State .Err:{}",
        act.error.error());
    SleepFor(stop, timings_.incompatiblePause);
    Publish(ev::kIncompState);
    return;
  }
  if (act.siteRoutesActive) {
    spdlog::info("<sysStateH> All routes activated successfully ");
    parts_.exchange->Start();
    spdlog::info("<sysStateH> Message Exchange is started ");
    return;
  }
  if (act.hubRoutesActive) {
    spdlog::warn(
        "<sysStateH> AWS Broker policy has changed . The site was deleted or unpaired from "
        "cloud. ");
    spdlog::warn(
        "<sysStateH> ----- Changing CV state to UNPAIRED "
        "-------------------------------------. ");
    Publish(ev::kResetToUnpaired);
    return;
  }
  if (parts_.cloud->WaitForConnection(timings_.waitForConnectionPolls)) {
    spdlog::error(
        "<sysStateH> Connection is established but the system can't subscribe to any of "
        "topics.Most likely the hub was deleted from cloud broker ");
    if (!SleepFor(stop, timings_.hubDeletedPause)) return;
    int backend = parts_.lifecycle.BackendVersion();
    if (backend == 1) {
      Publish(ev::kHubNotRegistered);
    } else if (backend == 2) {
      if (!SleepFor(stop, timings_.hubDeletedV2Pause)) return;
      Publish(ev::kIncompState);
    }
    return;
  }
  spdlog::error("<sysStateH> Can't establish AWS connection . Changing to Incompatible State ");
  SleepFor(stop, timings_.incompatiblePause);
  Publish(ev::kIncompState);
}

void MainApplicationFSM::terminateAction(std::stop_token stop) {
  spdlog::info("<sysStateH> The application will be terminated after 60 seconds");
  SleepFor(stop, timings_.terminateDelay);
  exit_(1);
}

std::string MainApplicationFSM::FetchAuthToken() {
  if (!parts_.auth) return {};
  return parts_.auth->GetHubAuthToken();
}

void MainApplicationFSM::runningAction() {
  spdlog::info("<sysStateH> CV is ready , changing state to RUNNING");
  if (parts_.config.AuthToken().empty()) parts_.config.SetAuthToken(FetchAuthToken());
  if (parts_.lifecycle.BackendVersion() == 2) StartSiteStructureSyncAction();
}

void MainApplicationFSM::StartSiteStructureSyncAction() {
  if (parts_.lifecycle.BackendVersion() == 1) return;
  spdlog::info("Initializing Site-structure integration");
  if (parts_.config.AuthToken().empty()) parts_.config.SetAuthToken(FetchAuthToken());
  if (parts_.config.AuthToken().empty()) {
    spdlog::error("Site structure failed to start . Empty auth token.");
    return;
  }
  if (!parts_.siteStruct) {
    spdlog::error("Site structure failed to start . Site structure integration is not available.");
    return;
  }
  spdlog::info("Starting site struct");
  auto cfg = parts_.config.Snapshot();
  parts_.siteStruct->Start();
  parts_.siteStruct->Reconfigure(cfg.SiteStructApiUrl, cfg.HubId, cfg.CloudTopicPrefix,
                                 cfg.AuthToken);
  if (parts_.lifecycle.PreviousState() == st::kStartedMsgEx && cfg.FixedSiteStructureSynced) return;
  (void)parts_.siteStruct->SiteSync("boot");
  // FixedSiteStructureSynced is set by the integration once this sync has really gone through.
  spdlog::info("<sysStateH> Site structure sync started.");
}

void MainApplicationFSM::resettingToUnpairedAction(std::stop_token stop) {
  spdlog::warn(
      "<sysStateH> ----- Resetting hub to UNPAIRED state and Backend V2.Attempt "
      "{}------------------------------. ",
      unpairedResetCounter_);
  if (unpairedResetCounter_ > kUnpairedResetsCounted) {
    spdlog::warn(
        "<sysStateH> -----Actually Resetting hub to UNPAIRED state and Backend "
        "V2------------------------------. ");
    parts_.config.Update([](app::ConfigData& d) {
      d.CloudTopicPrefix.clear();
      d.BackendVersion = 2;
    });
    // Saved, or the reload below would read the old prefix back and undo the reset.
    (void)parts_.config.Save();
    parts_.lifecycle.SetBackendVersion(2);
    parts_.lifecycle.SetPaired(false);
    unpairedResetCounter_ = 0;
    SleepFor(stop, timings_.actualResetPause);
  } else {
    ++unpairedResetCounter_;
  }
  SleepFor(stop, timings_.unpairedResetPause);
  if (stop.stop_requested()) return;
  (void)parts_.local->Disconnect();
  (void)parts_.cloud->Disconnect();
  Publish(ev::kStartConfLoading);
}

bool MainApplicationFSM::reconnectCloudBrokerAction(std::stop_token stop) {
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(timings_.reconnectPause).count();
  for (int i = 1; i <= kReconnectTries; ++i) {
    spdlog::info("<sysStateH> Reconnecting Cloud Broker ....");
    if (parts_.cloud->Reconnect(pause)) return true;
    if (i < kReconnectTries) SleepFor(stop, timings_.reconnectRetryPause);
  }
  Publish(ev::kIncompState);
  return false;
}

bool MainApplicationFSM::addHubToSiteAction(const app::SystemEvent& msg, std::stop_token stop) {
  std::string siteId = ParamOf(msg, "site-id");
  if (siteId.empty()) {
    spdlog::warn("<sysStateH> Empty site-id params ");
    Publish(ev::kMexStarted);
    return false;
  }
  std::string siteType = ParamOf(msg, "site-type");
  spdlog::info("<sysStateH> site-id = {}", siteId);
  if (parts_.lifecycle.BackendVersion() == 2)
    (void)WriteFileAtomic(paths_.siteDataFile, siteId, 0644);

  parts_.exchange->RemoveAllRoutes();
  parts_.exchange->SetSiteId(siteId);
  parts_.config.Update([&](app::ConfigData& d) {
    d.CloudTopicPrefix = siteId;
    d.BackendVersion = 2;
    d.SiteType = siteType;
  });
  (void)parts_.config.Save();
  parts_.lifecycle.SetBackendVersion(2);
  parts_.config.ConfigureRoutes();

  if (!reconnectCloudBrokerAction(stop)) return false;
  (void)parts_.local->Subscribe(kCorvaneCmdTopic, 1);
  parts_.exchange->SetRoutes(*parts_.config.Routes());
  auto act = parts_.exchange->ActivateAllRoutes();
  if (act.error && act.siteRoutesActive) {
    parts_.exchange->PublishBridgeConfigurationStatus("add_to_site", "ok");
    // Paired from now on, so a later re-walk of the states ends in RUNNING with this prefix.
    parts_.lifecycle.SetPaired(true);
    Publish(ev::kPaired, {}, msg.Params);
    return true;
  }
  if (act.error && act.hubRoutesActive) {
    spdlog::warn("<sysStateH> The gateway has incompatible AWS IoT security policy 1");
  } else {
    spdlog::warn("<sysStateH> The gateway has incompatible AWS IoT security policy 2 ");
  }
  spdlog::warn(
      "<sysStateH> ----- Changing CV state to UNPAIRED -------------------------------------. ");
  Publish(ev::kResetToUnpaired);
  return false;
}

void MainApplicationFSM::removeFromSiteAction(const app::SystemEvent& msg, std::stop_token stop) {
  std::string siteId = ParamOf(msg, "site-id");
  if (siteId.empty()) {
    spdlog::warn("<sysStateH> Empty site-id params ");
    Publish(ev::kMexStarted);
    return;
  }
  std::string mode = ParamOf(msg, "mode");
  spdlog::info("<sysStateH> site-id = {} , mode = {}", siteId, mode);
  if (parts_.siteStruct) parts_.siteStruct->Disable();
  parts_.exchange->RemoveAllRoutes();

  std::vector<app::Route> defaults;
  for (const auto& r : *parts_.config.Routes())
    if (r.IsDefault) defaults.push_back(r);
  parts_.config.SetRoutes(std::move(defaults));
  (void)parts_.config.SaveUserRoutes();
  parts_.config.Update([](app::ConfigData& d) { d.CloudTopicPrefix.clear(); });
  (void)parts_.config.Save();
  parts_.config.ConfigureRoutes();
  // No longer paired: a later reload must not bring the hub back to RUNNING without a site.
  parts_.lifecycle.SetPaired(false);

  if (!reconnectCloudBrokerAction(stop)) return;
  (void)parts_.local->Subscribe(kCorvaneCmdTopic, 1);
  parts_.exchange->SetRoutes(*parts_.config.Routes());
  (void)parts_.exchange->ActivateAllRoutes();
  if (mode == "remove_and_factory_reset") sendHubFactoryResetCommand();
  parts_.exchange->PublishBridgeConfigurationStatus("remove_from_site", "ok");
  Publish(ev::kRemovedFromSite, {}, msg.Params);
}

void MainApplicationFSM::MigrateFromV1ToV2Action() {
  if (parts_.lifecycle.BackendVersion() != 1) {
    // Only a backend-1 hub has anything to migrate; go back to running as before.
    spdlog::warn("<sysStateH> Migration skipped , the hub is not on Backend V1");
    Publish(ev::kMexStarted);
    return;
  }
  parts_.config.Update([](app::ConfigData& d) { d.BackendVersion = 2; });
  parts_.config.ConfigureUrls();
  (void)parts_.config.Save();
  parts_.lifecycle.SetBackendVersion(2);
  parts_.lifecycle.SetPaired(true);
  Publish(ev::kMexStarted);
}

void MainApplicationFSM::sendHubFactoryResetCommand() {
  spdlog::info("<msgex> Sending Morvex FACTORY RESET command");
  nlohmann::ordered_json req;
  req["cmd"] = "delete";
  req["component"] = "config";
  req["param"] = nlohmann::ordered_json::object();
  req["requestId"] = 1000;
  auto msg = zelk::NewObjectMessage("cmd.pd7.request", "morvex", zelk::ObjectValue(req));
  msg.Source = "corvane";
  msg.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:corvane/ad:1";
  if (auto bytes = msg.SerializeToJson())
    (void)parts_.local->Publish(kMorvexCmdTopic, *bytes, 1, true);
  spdlog::info("<msgex> Morvex FACTORY RESET command was sent ");
}

}  // namespace corvane::fsm
