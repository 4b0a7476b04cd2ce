/*
 * Fills in what the configuration leaves blank. ApplyEndpointDefaults picks the environment and
 * writes its cloud endpoints into the record in place. ConnectionCheckerFrom turns the checker's
 * text settings into a typed config, falling back field by field with a warning.
 */
#include "app/endpoints.hpp"

#include <spdlog/spdlog.h>

#include "utils/duration.hpp"

namespace corvane::app {

void ApplyEndpointDefaults(ConfigData& d, const CloudEndpoints& endpoints, const HubPaths& paths) {
  if (d.EnvName.empty()) {
    const auto* aws = d.FindBroker(kAwsIotBroker);
    // The environment is beta only when an awsiot entry exists and its Host equals betaBrokerHost
    // exactly. No awsiot entry, or any other host, gives "prod".
    d.EnvName = aws && aws->Host == endpoints.betaBrokerHost ? "beta" : "prod";
  }
  spdlog::info("<ConfLoadV> Env : {}", d.EnvName);
  // Any stored EnvName other than "beta", for example "staging", selects the prod endpoints.
  const bool beta = d.EnvName == "beta";
  const std::string& registry = beta ? endpoints.registryBeta : endpoints.registryProd;
  if (d.HubRegistrationUrlV2.empty()) d.HubRegistrationUrlV2 = registry + "/hubs/factory";
  if (d.SiteStructApiUrl.empty())
    d.SiteStructApiUrl = beta ? endpoints.siteStructBeta : endpoints.siteStructProd;
  if (d.HprEndpoint.empty()) d.HprEndpoint = registry + "/hubs";
  if (d.PublicKeyStorePath.empty()) d.PublicKeyStorePath = paths.keyStore;
  spdlog::info("<ConfLoad> Hub registration endpoint : {}", d.HubRegistrationUrlV2);
  spdlog::info("<ConfLoad> Site struct endpoint : {}", d.SiteStructApiUrl);
  spdlog::info("<ConfLoad> HPR endpoint : {}", d.HprEndpoint);
}

internet::ConnectionCheckerConfig ConnectionCheckerFrom(
    const InternetConnectionCheckerSettings& s) {
  internet::ConnectionCheckerConfig out;
  out.Network = s.Network;
  if (out.Network.empty()) {
    spdlog::warn("Internet connection checker config: Network is not set. Defaulting to tcp.");
    out.Network = "tcp";
  }
  out.Address = s.Address;
  if (out.Address.empty()) {
    spdlog::warn(
        "Internet connection checker config: Address is not set. Defaulting to 1.1.1.1:53.");
    out.Address = "1.1.1.1:53";
  }
  // A Timeout of "5s" gives 5 seconds. An empty or unparsable text gives 10 seconds, with the
  // parse error logged.
  auto timeout = ParseDuration(s.Timeout);
  if (timeout) {
    out.Timeout = *timeout;
  } else {
    spdlog::warn(
        "Internet connection checker config: Timeout is not set or invalid. Defaulting to 10s. "
        "error=\"{}\"",
        timeout.error());
    out.Timeout = std::chrono::seconds(10);
  }
  return out;
}

}  // namespace corvane::app
