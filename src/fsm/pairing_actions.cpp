// The actions of the hub's relation to a site: adding it to one, removing it (optionally with a
// factory reset of the core service) and migrating a backend-1 hub to backend 2.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "fsm/main_application_fsm.hpp"
#include "zelk/message.hpp"

namespace corvane::fsm {
namespace {

namespace ev = app::events;

// The topic on which the factory-reset command is published to the local broker.
constexpr const char* kMorvexCmdTopic = "pt:j1/mt:cmd/rt:app/rn:morvex/ad:1";
// Reconnect attempts made before INCOMP_STATE is published.
constexpr int kReconnectTries = 3;

// Returns empty when there are no params or the key is missing, which reads the same as an empty
// value.
std::string ParamOf(const app::SystemEvent& msg, const char* key) {
  if (!msg.Params) return {};
  auto it = msg.Params->find(key);
  return it == msg.Params->end() ? std::string() : it->second;
}

}  // namespace

bool MainApplicationFSM::reconnectCloudBrokerAction(std::stop_token stop) {
  // Truncated to whole seconds: the 2 s default stays 2, and anything under 1 s becomes 0.
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(timings_.reconnectPause).count();
  for (int i = 1; i <= kReconnectTries; ++i) {
    spdlog::info("<sysStateH> Reconnecting Cloud Broker ....");
    if (parts_.cloud->Reconnect(pause)) return true;
    // 5 s between tries and none after the last one, so three failures cost two pauses.
    if (i < kReconnectTries) Pause(stop, timings_.reconnectRetryPause);
  }
  Publish(ev::kIncompState);
  return false;
}

std::string MainApplicationFSM::SiteIdOrResume(const app::SystemEvent& msg) {
  std::string siteId = ParamOf(msg, "site-id");
  // MEX_STARTED is already published at this point, so callers must return on an empty id.
  if (siteId.empty()) {
    spdlog::warn("<sysStateH> Empty site-id params ");
    // Back to the running state the command came from.
    Publish(ev::kMexStarted);
  }
  return siteId;
}

std::optional<RouteActivation> MainApplicationFSM::ReconnectAndActivateRoutes(
    std::stop_token stop) {
  // Reconnects first, so the cloud applies the hub's new permissions before the routes subscribe.
  // On failure, INCOMP_STATE has already been published.
  if (!reconnectCloudBrokerAction(stop)) return std::nullopt;
  (void)parts_.local->Subscribe(kCorvaneCmdTopic, 1);
  parts_.exchange->SetRoutes(parts_.config->Routes());
  return parts_.exchange->ActivateAllRoutes();
}

bool MainApplicationFSM::addHubToSiteAction(const app::SystemEvent& msg, std::stop_token stop) {
  const std::string siteId = SiteIdOrResume(msg);
  if (siteId.empty()) return false;
  std::string siteType = ParamOf(msg, "site-type");
  spdlog::info("<sysStateH> site-id = {}", siteId);
  // Checked before the backend is set to 2 below, so the site file is written only for a hub that
  // is already on backend 2.
  if (parts_.lifecycle.BackendVersion() == 2) (void)parts_.files->WriteSiteData(siteId);

  // The old routes are removed before the site id and the topic prefix change.
  parts_.exchange->RemoveAllRoutes();
  parts_.exchange->SetSiteId(siteId);
  parts_.config->Update([&](app::ConfigData& d) {
    d.CloudTopicPrefix = siteId;
    d.BackendVersion = 2;
    d.SiteType = siteType;
  });
  (void)parts_.config->Save();
  parts_.lifecycle.SetBackendVersion(2);
  parts_.config->ConfigureRoutes();

  auto reactivated = ReconnectAndActivateRoutes(stop);
  if (!reactivated) return false;
  const RouteActivation& act = *reactivated;
  // Success needs both a true Status and active site routes; the PAIRED event carries the
  // command's params.
  if (act.error && act.siteRoutesActive) {
    parts_.exchange->PublishBridgeConfigurationStatus("add_to_site", "ok");
    // Paired from now on, so a later re-walk of the states ends in RUNNING with this prefix.
    parts_.lifecycle.SetPaired(true);
    Publish(ev::kPaired, {}, msg.Params);
    return true;
  }
  // Any other result, including a failed Status, resets the hub to unpaired.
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
  const std::string siteId = SiteIdOrResume(msg);
  if (siteId.empty()) return;
  std::string mode = ParamOf(msg, "mode");
  spdlog::info("<sysStateH> site-id = {} , mode = {}", siteId, mode);
  // Site-structure syncing is disabled first, when that integration exists.
  if (parts_.siteStruct) parts_.siteStruct->Disable();
  parts_.exchange->RemoveAllRoutes();

  // Only default routes are kept, and they are saved as the user routes.
  std::vector<app::Route> defaults;
  for (const auto& r : parts_.config->Routes())
    if (r.IsDefault) defaults.push_back(r);
  parts_.config->SetRoutes(std::move(defaults));
  (void)parts_.config->SaveUserRoutes();
  parts_.config->Update([](app::ConfigData& d) { d.CloudTopicPrefix.clear(); });
  (void)parts_.config->Save();
  parts_.config->ConfigureRoutes();
  // No longer paired: a later reload must not bring the hub back to RUNNING without a site.
  parts_.lifecycle.SetPaired(false);

  // The activation result is not inspected. If the reconnect fails, INCOMP_STATE is published,
  // REMOVED_FROM_SITE is not, and the saved config changes remain.
  if (!ReconnectAndActivateRoutes(stop)) return;
  // A factory reset is sent only for this exact mode string.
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
  // The config is changed, its URLs are reconfigured and it is saved before the lifecycle takes
  // backend 2 and paired.
  parts_.config->Update([](app::ConfigData& d) { d.BackendVersion = 2; });
  parts_.config->ConfigureUrls();
  (void)parts_.config->Save();
  parts_.lifecycle.SetBackendVersion(2);
  parts_.lifecycle.SetPaired(true);
  Publish(ev::kMexStarted);
}

void MainApplicationFSM::sendHubFactoryResetCommand() {
  spdlog::info("<msgex> Sending Morvex FACTORY RESET command");
  // ordered_json keeps the keys in the order cmd, component, param, requestId.
  nlohmann::ordered_json req;
  req["cmd"] = "delete";
  req["component"] = "config";
  req["param"] = nlohmann::ordered_json::object();
  req["requestId"] = 1000;
  auto msg = zelk::NewObjectMessage("cmd.pd7.request", "morvex", zelk::ObjectValue(req));
  msg.Source = "corvane";
  msg.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:corvane/ad:1";
  // Published only when serialization yields bytes, at QoS 1 with wait set.
  if (auto bytes = msg.SerializeToJson())
    (void)parts_.local->Publish(kMorvexCmdTopic, *bytes, 1, true);
  spdlog::info("<msgex> Morvex FACTORY RESET command was sent ");
}

}  // namespace corvane::fsm
