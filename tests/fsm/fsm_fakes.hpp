#pragma once
// Fakes of the state machine's ports that write every call, every pause, every exit and every
// event the machine publishes into one journal, in the order they happen, so a test compares
// what an action did with one list.

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "fsm/main_application_fsm.hpp"
#include "fsm/ports.hpp"
#include "support/manual_clock.hpp"

namespace corvane::fsm::testing {

inline constexpr const char* kCmdSubscribe =
    "local.Subscribe pt:j1/mt:cmd/rt:app/rn:corvane/ad:1 1";

inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Events published on the bus are taken into the journal before each entry, so they land in
// the order they were published relative to the port calls.
class Journal {
 public:
  explicit Journal(app::Lifecycle& lifecycle);
  void Note(std::string entry);
  std::vector<std::string> Entries();
  void Clear();

 private:
  void DrainLocked();
  std::shared_ptr<app::SystemEventChan> events_;
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// "10s", "1m0s"... would hide the value in another unit: pauses are written in whole seconds
// ("pause 600s"), or in milliseconds when they are not whole seconds.
std::string PauseEntry(std::chrono::nanoseconds d);

class FakeCloud : public CloudBrokerPort {
 public:
  explicit FakeCloud(Journal& j) : j_(j) {}
  bool IsConnected() const override { return connected; }
  Status Disconnect() override;
  Status SetOptions(const app::BrokerConfig& entry) override;
  Status Connect() override;
  bool WaitForConnection(int polls) override;
  Status Reconnect(int64_t pauseSeconds) override;

  bool connected = false;
  Status setOptionsResult;
  std::deque<Status> connectResults;    // then success
  std::deque<Status> reconnectResults;  // then success
  bool waitForConnectionResult = false;

 private:
  Journal& j_;
};

class FakeLocal : public LocalBrokerPort {
 public:
  explicit FakeLocal(Journal& j) : j_(j) {}
  bool IsConnected() const override { return connected; }
  Status Disconnect() override;
  Status SetOptions(const app::BrokerConfig& entry) override;
  void SetUsernameAndPassword(const std::string& user, const std::string& password) override;
  Status Start() override;
  Status Subscribe(const std::string& topic, uint8_t qos) override;
  Status Publish(const std::string& topic, const std::string& payload, uint8_t qos,
                 bool wait) override;

  bool connected = false;
  Status setOptionsResult;
  Status startResult;
  std::vector<std::string> published;  // payloads

 private:
  Journal& j_;
};

// Start publishes MEX_STARTED, as the real exchange does.
class FakeExchange : public ExchangePort {
 public:
  FakeExchange(Journal& j, app::Lifecycle& lifecycle) : j_(j), lifecycle_(lifecycle) {}
  void Configure(const std::string& cloudTopicPrefix, const std::string& hubId) override;
  void SetRoutes(std::vector<app::Route> routes) override;
  RouteActivation ActivateAllRoutes() override;
  void Start() override;
  void RemoveAllRoutes() override;
  void SetSiteId(const std::string& siteId) override;
  void PublishBridgeConfigurationStatus(const std::string& op, const std::string& status) override;

  RouteActivation activation{{}, true, true};

 private:
  Journal& j_;
  app::Lifecycle& lifecycle_;
};

// ConfigureRoutes builds a marker table whose one route's topic names what it was built for,
// "table:<site type>:<prefix>", so a test sees which table reached the exchange.
class FakeConfig : public ConfigPort {
 public:
  explicit FakeConfig(Journal& j) : j_(j) {}
  Status LoadV1(std::stop_token st) override;
  Status LoadV2() override;
  app::ConfigData Snapshot() const override;
  void Update(const std::function<void(app::ConfigData&)>& change) override;
  Status Save() override;
  std::string AuthToken() const override;
  void SetAuthToken(std::string token) override;
  void ConfigureUrls() override;
  void ConfigureRoutes() override;
  std::vector<app::Route> Routes() const override;
  void SetRoutes(std::vector<app::Route> routes) override;
  Status SaveUserRoutes() override;

  static app::Route Marker(const std::string& topic, bool isDefault = false);

  app::ConfigData data;
  std::vector<app::Route> routes;
  Status loadResult;
  std::optional<app::ConfigData> saved;

 private:
  Journal& j_;
};

class FakeRegistration : public RegistrationPort {
 public:
  explicit FakeRegistration(Journal& j) : j_(j) {}
  bool RegisterV1(std::stop_token st) override;
  void StartV2() override { j_.Note("reg.StartV2"); }
  void Shutdown() override {}

  bool registerV1Result = true;

 private:
  Journal& j_;
};

class FakeAuth : public AuthTokenPort {
 public:
  explicit FakeAuth(Journal& j) : j_(j) {}
  std::string GetHubAuthToken() override {
    j_.Note("auth.GetHubAuthToken");
    return token;
  }
  std::string token = "token-1";

 private:
  Journal& j_;
};

class FakeFiles : public HubFilesPort {
 public:
  explicit FakeFiles(Journal& j) : j_(j) {}
  Status WriteSiteData(const std::string& siteId) override {
    j_.Note("files.WriteSiteData " + siteId);
    return {};
  }

 private:
  Journal& j_;
};

class FakeSiteStruct : public SiteStructPort {
 public:
  explicit FakeSiteStruct(Journal& j) : j_(j) {}
  void Start() override { j_.Note("site.Start"); }
  void Reconfigure(const std::string& baseUrl, const std::string& hubId, const std::string& siteId,
                   const std::string& token) override {
    j_.Note("site.Reconfigure " + baseUrl + " " + hubId + " " + siteId + " " + token);
  }
  Status SiteSync(const std::string& mode) override {
    j_.Note("site.SiteSync " + mode);
    return {};
  }
  void Disable() override { j_.Note("site.Disable"); }

 private:
  Journal& j_;
};

// A state machine over fakes, on a backend-2 hub paired to "site-1" with a token.
struct FsmBench {
  FsmBench();
  ~FsmBench();

  // Runs the action of `state` on the calling thread, as the handler task would, after moving
  // the lifecycle to that state.
  void Run(std::string_view state, std::optional<app::Params> params = std::nullopt);
  std::vector<std::string> Entries() { return journal.Entries(); }

  app::Lifecycle lifecycle;
  Journal journal{lifecycle};
  std::shared_ptr<corvane::testing::ManualClock> clock =
      std::make_shared<corvane::testing::ManualClock>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>(journal);
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>(journal);
  std::shared_ptr<FakeLocal> local = std::make_shared<FakeLocal>(journal);
  std::shared_ptr<FakeExchange> exchange = std::make_shared<FakeExchange>(journal, lifecycle);
  std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>(journal);
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>(journal);
  std::shared_ptr<FakeSiteStruct> siteStruct = std::make_shared<FakeSiteStruct>(journal);
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>(journal);
  std::unique_ptr<MainApplicationFSM> fsm;
};

// One row of an action table: the state run (with its parameters), the set-up of the fakes, the
// journal expected, lines that must have been logged, and the lifecycle's state afterwards (not
// checked when empty).
struct ActionCase {
  const char* name;
  std::string_view state;
  std::optional<app::Params> params;
  std::function<void(FsmBench&)> setup;
  std::vector<std::string> journal;
  std::vector<std::string> logs = {};
  std::string_view endState = {};
};

void CheckAction(const ActionCase& c);

}  // namespace corvane::fsm::testing
