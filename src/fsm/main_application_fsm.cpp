/*
 * Runs one action per lifecycle state message on a single jthread. Each action ends by publishing
 * an event, tagged "mainFSM", through the lifecycle, and the lifecycle's table turns that event
 * into the next state. Where an action publishes nothing, as on a failed config load or a stop
 * request, the lifecycle stays in the current state. If an action fails in a way that RunGuarded
 * reports, the whole process exits with status 1. The actions here cover loading, registration,
 * broker setup, connecting, starting the message exchange and resetting to unpaired;
 * pairing_actions.cpp adds the site actions.
 */
#include "fsm/main_application_fsm.hpp"

#include <spdlog/spdlog.h>

#include "fsm/connect_backoff.hpp"
#include "utils/duration.hpp"
#include "utils/task.hpp"

namespace corvane::fsm {
namespace {

namespace st = app::states;
namespace ev = app::events;

// The queue capacity passed to Lifecycle::Subscribe for this subscriber.
constexpr size_t kQueueCapacity = 5;
// Unpaired resets counted before one really clears the pairing.
constexpr int kUnpairedResetsCounted = 5;

}  // namespace

// sysEventChan_ is built from parts_.lifecycle, so parts_ must stay declared before it.
MainApplicationFSM::MainApplicationFSM(FsmParts parts, FsmTimings timings)
    : parts_(std::move(parts)),
      timings_(timings),
      sysEventChan_(parts_.lifecycle.Subscribe(kSubscriber, kQueueCapacity)) {}

// Joins the handler before the members it uses (parts_, the channel) are destroyed.
MainApplicationFSM::~MainApplicationFSM() {
  Stop();
}

void MainApplicationFSM::StartApplicationFSM() {
  // A second call while the handler exists does nothing.
  if (handler_.joinable()) return;
  handler_ = std::jthread([this](std::stop_token s) { Handler(s); });
}

// Joins the handler first and only then ends registration, so no action can start a new V2 process
// after it. A repeated call only repeats the registration shutdown.
void MainApplicationFSM::Stop() {
  if (handler_.joinable()) {
    handler_.request_stop();
    handler_.join();
  }
  parts_.registration->Shutdown();
}

// Returns the clock's result; actions treat false as a stop and leave without publishing an event.
bool MainApplicationFSM::Pause(std::stop_token stop, std::chrono::nanoseconds d) {
  return parts_.clock->Pause(stop, d);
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
  // The loop ends when recv yields no message.
  while (auto msg = sysEventChan_->recv(stop)) {
    // Only state messages drive actions; other message types on the same bus are skipped.
    if (msg->Type != app::kTypeState) continue;
    if (RunGuarded(fmt::format("<sysStateH> State handler of {}", msg->State),
                   [&] { HandleState(*msg, stop); }))
      continue;
    // The action ended half way without its event: the lifecycle would stay in this state for
    // good, so let the supervisor start the bridge afresh.
    spdlog::error("<sysStateH> The application will be restarted");
    parts_.exit(1);
    return;
  }
}

// States not listed here are ignored, and RUNNING_UNPAIRED only logs.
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
  // Backend 1 loads with the stop token; any other version loads V2.
  Status loaded = parts_.lifecycle.BackendVersion() == 1 ? parts_.config->LoadV1(stop)
                                                         : parts_.config->LoadV2();
  if (!loaded) {
    spdlog::error("<sysStateH> Failed to load config. Error : {}", loaded.error());
    // No CONF_LOADED is published, so the lifecycle stays in this state.
    return;
  }
  Publish(ev::kConfLoaded);
}

void MainApplicationFSM::regV1Action(std::stop_token stop) {
  spdlog::info("<sysStateH> Gateway is not registered . Starting RegistrationProcV1 ....");
  // A failed or stopped registration publishes nothing.
  if (!parts_.registration->RegisterV1(stop)) return;
  Publish(ev::kRegistered);
}

void MainApplicationFSM::regV2Action(std::stop_token stop) {
  spdlog::info("<sysStateH> Gateway is not registered . Starting RegistrationProcV2 ....");
  // Both clients are disconnected, with a pause after each, before V2 registration. StartV2
  // publishes no event here; the V2 process is given the lifecycle in
  // RegistrationAdapter::StartV2.
  if (parts_.local->IsConnected()) {
    spdlog::info("<sysStateH> Local MQTT client is connected , disconnecting");
    (void)parts_.local->Disconnect();
    Pause(stop, timings_.regV2DisconnectPause);
  }
  if (parts_.cloud->IsConnected()) {
    (void)parts_.cloud->Disconnect();
    Pause(stop, timings_.regV2DisconnectPause);
  }
  parts_.registration->StartV2();
}

Status MainApplicationFSM::configureBrokersAction(std::stop_token stop) {
  spdlog::info("Configuring brokers");
  auto cfg = parts_.config->Snapshot();
  // Brokers with other names are skipped. The first failure returns at once, so later brokers stay
  // unconfigured and CONFIGURED is not published.
  for (const auto& b : cfg.Brokers) {
    if (b.Name == app::kLocalBroker) {
      // A local client that is already connected keeps its options.
      if (parts_.local->IsConnected()) continue;
      auto r = parts_.local->SetOptions(b);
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
        // With no host, the process pauses and then exits with status 1.
        Pause(stop, timings_.emptyCloudHostExitDelay);
        parts_.exit(1);
        return Fail("empty cloud broker host");
      }
      if (auto r = parts_.cloud->SetOptions(b); !r) {
        constexpr const char* kNoPem = "failed to find any PEM data in certificate";
        // Both failure paths publish HUB_NOT_REGISTERED; only the info differs, being the PEM
        // message or "unknown error".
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
  // A stop request ends the loop without publishing any event.
  while (!stop.stop_requested()) {
    auto r = parts_.cloud->Connect();
    if (r) {
      Publish(ev::kConnected);
      return;
    }
    // A refused certificate gets a fixed pause and leaves n unchanged, so the back-off does not
    // grow for it.
    if (r.error().Contains("tls: unknown certificate")) {
      spdlog::error("Can't connect , unknown certificate. Retrying registration ");
      // Paced like the first back-off step so a refused certificate cannot flood the cloud.
      Pause(stop, timings_.unknownCertificatePause);
      continue;
    }
    spdlog::error("<sysStateH> Failed to connect to AWS IoT Core . Error : {}", r.error());
    // n=0 gives 11 units (11 s by default), then 12, 14 and 18, up to a cap of 300. The attempt is
    // logged after the increment, so the first failure shows 1.000000.
    auto delay = timings_.connectBackoffUnit * ConnectRetryDelay(n).count();
    n += 1;
    spdlog::error("<sysStateH> Retrying after {}, attempt = {:.6f} ", FormatDuration(delay), n);
    Pause(stop, delay);
  }
}

void MainApplicationFSM::startingMsgExAction(std::stop_token stop) {
  auto cfg = parts_.config->Snapshot();
  parts_.exchange->Configure(cfg.CloudTopicPrefix, cfg.HubId);
  (void)parts_.local->Subscribe(kCorvaneCmdTopic, 1);
  parts_.exchange->SetRoutes(parts_.config->Routes());
  auto act = parts_.exchange->ActivateAllRoutes();
  // act.error is a Status that is true on success, so this branch handles a failed activation.
  if (!act.error) {
    spdlog::error(
        "<sysStateH> Can't establish AWS connection . Changing to Incompatible State .Err:{}",
        act.error.error());
    Pause(stop, timings_.incompatiblePause);
    Publish(ev::kIncompState);
    return;
  }
  // With site routes active, the exchange is started and no event is published here.
  if (act.siteRoutesActive) {
    spdlog::info("<sysStateH> All routes activated successfully ");
    parts_.exchange->Start();
    spdlog::info("<sysStateH> Message Exchange is started ");
    return;
  }
  // If only hub routes activate, the hub's policy no longer covers the site, so it resets to
  // unpaired.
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
  // Neither kind of route is active. If the cloud still connects within the polls, its
  // subscriptions were refused.
  if (parts_.cloud->WaitForConnection(timings_.waitForConnectionPolls)) {
    spdlog::error(
        "<sysStateH> Connection is established but the system can't subscribe to any of "
        "topics.Most likely the hub was deleted from cloud broker ");
    if (!Pause(stop, timings_.hubDeletedPause)) return;
    // A backend version other than 1 or 2 publishes nothing.
    int backend = parts_.lifecycle.BackendVersion();
    if (backend == 1) {
      Publish(ev::kHubNotRegistered);
    } else if (backend == 2) {
      if (!Pause(stop, timings_.hubDeletedV2Pause)) return;
      Publish(ev::kIncompState);
    }
    return;
  }
  // Reached when the cloud does not connect within waitForConnectionPolls.
  spdlog::error("<sysStateH> Can't establish AWS connection . Changing to Incompatible State ");
  Pause(stop, timings_.incompatiblePause);
  Publish(ev::kIncompState);
}

void MainApplicationFSM::terminateAction(std::stop_token stop) {
  spdlog::info("<sysStateH> The application will be terminated after 60 seconds");
  // The pause comes from timings; the "60 seconds" in the log matches only the default.
  Pause(stop, timings_.terminateDelay);
  parts_.exit(1);
}

std::string MainApplicationFSM::FetchAuthToken() {
  // With no auth port the token is empty, which StartSiteStructureSyncAction treats as a failure.
  if (!parts_.auth) return {};
  return parts_.auth->GetHubAuthToken();
}

void MainApplicationFSM::runningAction() {
  spdlog::info("<sysStateH> CV is ready , changing state to RUNNING");
  // A token is fetched only when the config holds none, and whatever comes back is stored, even an
  // empty one.
  if (parts_.config->AuthToken().empty()) parts_.config->SetAuthToken(FetchAuthToken());
  if (parts_.lifecycle.BackendVersion() == 2) StartSiteStructureSyncAction();
}

void MainApplicationFSM::StartSiteStructureSyncAction() {
  if (parts_.lifecycle.BackendVersion() == 1) return;
  spdlog::info("Initializing Site-structure integration");
  if (parts_.config->AuthToken().empty()) parts_.config->SetAuthToken(FetchAuthToken());
  if (parts_.config->AuthToken().empty()) {
    spdlog::error("Site structure failed to start . Empty auth token.");
    return;
  }
  if (!parts_.siteStruct) {
    spdlog::error("Site structure failed to start . Site structure integration is not available.");
    return;
  }
  spdlog::info("Starting site struct");
  auto cfg = parts_.config->Snapshot();
  parts_.siteStruct->Start();
  parts_.siteStruct->Reconfigure(cfg.SiteStructApiUrl, cfg.HubId, cfg.CloudTopicPrefix,
                                 cfg.AuthToken);
  // Re-entry from STARTED_MSG_EX with a synced structure skips the sync; every other entry runs a
  // "boot" sync.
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
  // The counter starts at 0 and is incremented on each call that does not reset. Calls 1 to 6 see
  // 0 to 5 and only increment; call 7 sees 6, really resets and sets the counter back to 0. The
  // counter is kept in memory only.
  if (unpairedResetCounter_ > kUnpairedResetsCounted) {
    spdlog::warn(
        "<sysStateH> -----Actually Resetting hub to UNPAIRED state and Backend "
        "V2------------------------------. ");
    parts_.config->Update([](app::ConfigData& d) {
      d.CloudTopicPrefix.clear();
      d.BackendVersion = 2;
    });
    // Saved, or the reload below would read the old prefix back and undo the reset.
    (void)parts_.config->Save();
    parts_.lifecycle.SetBackendVersion(2);
    parts_.lifecycle.SetPaired(false);
    unpairedResetCounter_ = 0;
    Pause(stop, timings_.actualResetPause);
  } else {
    ++unpairedResetCounter_;
  }
  // Both branches pause here, and a stop request then ends the action without an event.
  Pause(stop, timings_.unpairedResetPause);
  if (stop.stop_requested()) return;
  (void)parts_.local->Disconnect();
  (void)parts_.cloud->Disconnect();
  // Both clients are dropped, and the whole chain runs again from config loading.
  Publish(ev::kStartConfLoading);
}

}  // namespace corvane::fsm
