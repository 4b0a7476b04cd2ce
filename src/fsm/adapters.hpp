/*
 * Binds each port the state machine drives to one real object: the cloud and local MQTT clients,
 * the message exchange, the config, the registration processes, the auth client and the hub's
 * files. Most adapters hold a shared_ptr and pass calls straight through. ConfigAdapter holds a
 * reference instead. RegistrationAdapter is the only one with state of its own: the live V2
 * registration process.
 */
#pragma once
// The state machine's ports bound to the real objects. Each adapter only forwards; what to do
// and when is decided by the actions.
// Thread-safety: as the objects they bind.

#include <memory>
#include <mutex>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "fsm/ports.hpp"
#include "integration/auth_client.hpp"
#include "msgex/exchange.hpp"
#include "process/hub_registration_v2.hpp"
#include "utils/hub_paths.hpp"

namespace corvane::fsm {

class CloudBrokerAdapter final : public CloudBrokerPort {
 public:
  explicit CloudBrokerAdapter(std::shared_ptr<client::AwsClient> c) : c_(std::move(c)) {}
  bool IsConnected() const override { return c_->IsConnected(); }
  Status Disconnect() override { return c_->Disconnect(); }
  // Unlike the local adapter, this passes the broker's certificate directory to the cloud client.
  Status SetOptions(const app::BrokerConfig& b) override {
    return c_->SetOptions(b.Host, b.Port, b.ClientId, b.CleanSession, b.CertDir);
  }
  Status Connect() override { return c_->Connect(); }
  bool WaitForConnection(int polls) override { return c_->WaitForConnection(polls); }
  // The pause is handed through unchanged, in seconds.
  Status Reconnect(int64_t pauseSeconds) override { return c_->Reconnect(pauseSeconds); }

 private:
  std::shared_ptr<client::AwsClient> c_;
};

class LocalBrokerAdapter final : public LocalBrokerPort {
 public:
  explicit LocalBrokerAdapter(std::shared_ptr<client::LocalClient> c) : c_(std::move(c)) {}
  bool IsConnected() const override { return c_->IsConnected(); }
  Status Disconnect() override { return c_->Disconnect(); }
  Status SetOptions(const app::BrokerConfig& b) override {
    // The local client takes no certificate directory; credentials reach it separately, through
    // SetUsernameAndPassword.
    return c_->SetOptions(b.Host, b.Port, b.ClientId, b.CleanSession);
  }
  void SetUsernameAndPassword(const std::string& user, const std::string& password) override {
    c_->SetUsernameAndPassword(user, password);
  }
  Status Start() override { return c_->Start(); }
  Status Subscribe(const std::string& topic, uint8_t qos) override {
    return c_->Subscribe(topic, qos);
  }
  Status Publish(const std::string& topic, const std::string& payload, uint8_t qos,
                 bool wait) override {
    return c_->Publish(topic, payload, qos, wait);
  }

 private:
  std::shared_ptr<client::LocalClient> c_;
};

// Keeps both broker clients only so that Configure can hand them to the exchange.
class ExchangeAdapter final : public ExchangePort {
 public:
  ExchangeAdapter(std::shared_ptr<msgex::MessageExchange> mex,
                  std::shared_ptr<client::LocalClient> local,
                  std::shared_ptr<client::AwsClient> cloud)
      : mex_(std::move(mex)), local_(std::move(local)), cloud_(std::move(cloud)) {}
  void Configure(const std::string& cloudTopicPrefix, const std::string& hubId) override {
    mex_->Configure(local_, cloud_, cloudTopicPrefix, hubId);
  }
  void SetRoutes(std::vector<app::Route> routes) override { mex_->SetRoutes(std::move(routes)); }
  // Copies the exchange's result into the port's RouteActivation, moving the error Status across.
  RouteActivation ActivateAllRoutes() override {
    auto r = mex_->ActivateAllRoutes();
    return {std::move(r.error), r.siteRoutesActive, r.hubRoutesActive};
  }
  void Start() override { mex_->Start(); }
  void RemoveAllRoutes() override { mex_->RemoveAllRoutes(); }
  void SetSiteId(const std::string& siteId) override { mex_->SetSiteId(siteId); }
  void PublishBridgeConfigurationStatus(const std::string& op, const std::string& status) override {
    mex_->PublishBridgeConfigurationStatus(op, status);
  }

 private:
  std::shared_ptr<msgex::MessageExchange> mex_;
  std::shared_ptr<client::LocalClient> local_;
  std::shared_ptr<client::AwsClient> cloud_;
};

class ConfigAdapter final : public ConfigPort {
 public:
  // Holds a reference, so the Config must outlive the adapter.
  explicit ConfigAdapter(app::Config& c) : c_(c) {}
  Status LoadV1(std::stop_token st) override { return c_.LoadV1(st); }
  Status LoadV2() override { return c_.LoadV2(); }
  app::ConfigData Snapshot() const override { return c_.Snapshot(); }
  void Update(const std::function<void(app::ConfigData&)>& change) override { c_.Update(change); }
  Status Save() override { return c_.Save(); }
  std::string AuthToken() const override { return c_.AuthToken(); }
  void SetAuthToken(std::string token) override { c_.SetAuthToken(std::move(token)); }
  void ConfigureUrls() override { c_.ConfigureUrls(); }
  void ConfigureRoutes() override { c_.ConfigureRoutes(); }
  // Dereferences what Config::Routes returns, so each call hands back a copy of the route list.
  std::vector<app::Route> Routes() const override { return *c_.Routes(); }
  void SetRoutes(std::vector<app::Route> routes) override { c_.SetRoutes(std::move(routes)); }
  Status SaveUserRoutes() override { return c_.SaveUserRoutes(); }

 private:
  app::Config& c_;
};

// Registration for the broker entry "awsiot".
class RegistrationAdapter final : public RegistrationPort {
 public:
  RegistrationAdapter(EventLoop& loop, app::Config& config, app::Lifecycle& lifecycle,
                      process::RegistrationTimings timings)
      : loop_(loop), config_(config), lifecycle_(lifecycle), timings_(timings) {}
  // Ends any V2 process that is still waiting before the referenced loop, config and lifecycle can
  // go away.
  ~RegistrationAdapter() override { Shutdown(); }
  bool RegisterV1(std::stop_token st) override;
  void StartV2() override;
  void Shutdown() override;

 private:
  EventLoop& loop_;
  app::Config& config_;
  app::Lifecycle& lifecycle_;
  // Copied at construction; every V1 and V2 process gets these same timings.
  const process::RegistrationTimings timings_;
  // Serializes StartV2 and Shutdown, so v2_ is never replaced while another call is shutting it
  // down.
  std::mutex mu_;
  // Null until the first StartV2, and again after Shutdown.
  std::unique_ptr<process::HubRegistrationProcV2> v2_;  // guarded by mu_
};

class AuthTokenAdapter final : public AuthTokenPort {
 public:
  explicit AuthTokenAdapter(std::shared_ptr<integration::SkerrinAuthClient> c) : c_(std::move(c)) {}
  std::string GetHubAuthToken() override { return c_->GetHubAuthToken(); }

 private:
  std::shared_ptr<integration::SkerrinAuthClient> c_;
};

class HubFilesAdapter final : public HubFilesPort {
 public:
  explicit HubFilesAdapter(HubPaths paths) : paths_(std::move(paths)) {}
  Status WriteSiteData(const std::string& siteId) override;

 private:
  // A copy of the paths; siteDataFile is the file that WriteSiteData writes.
  const HubPaths paths_;
};

}  // namespace corvane::fsm
