#pragma once
// What the state machine drives. Its actions decide and then ask these ports; start-up binds them
// to the real objects (fsm/adapters.hpp), tests to fakes. The site-structure port may be absent
// until the integration is built: RUNNING then logs that site structure cannot start.
// Thread-safety: called from the state machine's handler task only (Shutdown of the registration
// also from the owner's thread while stopping).

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/routes.hpp"
#include "utils/error.hpp"

namespace corvane::fsm {

class CloudBrokerPort {
 public:
  virtual ~CloudBrokerPort() = default;
  virtual bool IsConnected() const = 0;
  virtual Status Disconnect() = 0;
  // From Host, Port, ClientId, CleanSession and CertDir of the entry.
  virtual Status SetOptions(const app::BrokerConfig& entry) = 0;
  virtual Status Connect() = 0;
  // Polls the connection `polls` times, one second apart.
  virtual bool WaitForConnection(int polls) = 0;
  // Disconnects if connected, waits `pauseSeconds`, connects.
  virtual Status Reconnect(int64_t pauseSeconds) = 0;
};

class LocalBrokerPort {
 public:
  virtual ~LocalBrokerPort() = default;
  virtual bool IsConnected() const = 0;
  virtual Status Disconnect() = 0;
  // From Host, Port, ClientId and CleanSession of the entry.
  virtual Status SetOptions(const app::BrokerConfig& entry) = 0;
  virtual void SetUsernameAndPassword(const std::string& user, const std::string& password) = 0;
  // Returns once the local broker is connected (the client retries on its own).
  virtual Status Start() = 0;
  virtual Status Subscribe(const std::string& topic, uint8_t qos) = 0;
  virtual Status Publish(const std::string& topic, const std::string& payload, uint8_t qos,
                         bool wait) = 0;
};

// Outcome of activating the route table: an error when the cloud stayed disconnected, otherwise
// whether every site route and every hub route was activated.
struct RouteActivation {
  Status error;
  bool siteRoutesActive = false;
  bool hubRoutesActive = false;
};

class ExchangePort {
 public:
  virtual ~ExchangePort() = default;
  // Binds the exchange to the two broker clients under this prefix and hub id.
  virtual void Configure(const std::string& cloudTopicPrefix, const std::string& hubId) = 0;
  virtual void SetRoutes(std::vector<app::Route> routes) = 0;
  virtual RouteActivation ActivateAllRoutes() = 0;
  // Starts forwarding; publishes MEX_STARTED.
  virtual void Start() = 0;
  virtual void RemoveAllRoutes() = 0;
  virtual void SetSiteId(const std::string& siteId) = 0;
  virtual void PublishBridgeConfigurationStatus(const std::string& op,
                                                const std::string& status) = 0;
};

// The configuration record and the files it is kept in.
class ConfigPort {
 public:
  virtual ~ConfigPort() = default;
  // Loads of CONF_LOADING; on failure they have published their own event.
  virtual Status LoadV1(std::stop_token st) = 0;
  virtual Status LoadV2() = 0;
  virtual app::ConfigData Snapshot() const = 0;
  virtual void Update(const std::function<void(app::ConfigData&)>& change) = 0;
  virtual Status Save() = 0;
  virtual std::string AuthToken() const = 0;
  virtual void SetAuthToken(std::string token) = 0;
  // Fills the endpoint defaults.
  virtual void ConfigureUrls() = 0;
  // Rebuilds the route table for the current prefix and site type.
  virtual void ConfigureRoutes() = 0;
  virtual std::vector<app::Route> Routes() const = 0;
  virtual void SetRoutes(std::vector<app::Route> routes) = 0;
  virtual Status SaveUserRoutes() = 0;
};

// Getting the hub's cloud certificate.
class RegistrationPort {
 public:
  virtual ~RegistrationPort() = default;
  // Backend 1: registers the gateway, retrying until it succeeds (true) or `st` stops (false).
  virtual bool RegisterV1(std::stop_token st) = 0;
  // Backend 2: starts waiting for the registration command, in place of any earlier wait. The
  // registration publishes REGISTERED itself.
  virtual void StartV2() = 0;
  virtual void Shutdown() = 0;
};

class AuthTokenPort {
 public:
  virtual ~AuthTokenPort() = default;
  // The hub's cloud token, empty when there is none.
  virtual std::string GetHubAuthToken() = 0;
};

// Files of the hub outside the configuration.
class HubFilesPort {
 public:
  virtual ~HubFilesPort() = default;
  virtual Status WriteSiteData(const std::string& siteId) = 0;
};

class SiteStructPort {
 public:
  virtual ~SiteStructPort() = default;
  virtual void Start() = 0;
  virtual void Reconfigure(const std::string& baseUrl, const std::string& hubId,
                           const std::string& siteId, const std::string& token) = 0;
  virtual Status SiteSync(const std::string& mode) = 0;
  virtual void Disable() = 0;
};

}  // namespace corvane::fsm
