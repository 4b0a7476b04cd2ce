#pragma once
// Defaults the configuration file may leave out: the cloud endpoints of the hub's environment,
// and the internet connection checker's settings.
// Thread-safety: plain values and free functions.

#include <string>

#include "app/config_file.hpp"
#include "utils/hub_paths.hpp"
#include "utils/internet/connection_checker.hpp"

namespace corvane::app {

// Cloud endpoints per environment (settings of the build, overridable for tests).
struct CloudEndpoints {
  std::string registryBeta = "https://hub-registry.beta.corvane-cloud.net";
  std::string registryProd = "https://hub-registry.corvane-cloud.net";
  std::string siteStructBeta = "https://site-struct.beta.corvane-cloud.net/";
  std::string siteStructProd = "https://site-struct.corvane-cloud.net/";
  // Host name of the beta environment's cloud broker; only used to tell the environments apart.
  std::string betaBrokerHost = "iot-beta.corvane-cloud.net";
};

// Fills the environment (from the cloud broker's host when unset), the endpoints of that
// environment and the key store path where the record leaves them empty, and logs the result.
void ApplyEndpointDefaults(ConfigData& d, const CloudEndpoints& endpoints, const HubPaths& paths);

// The checker's settings with a warning and a default for each one unset or unusable.
internet::ConnectionCheckerConfig ConnectionCheckerFrom(const InternetConnectionCheckerSettings& s);

}  // namespace corvane::app
