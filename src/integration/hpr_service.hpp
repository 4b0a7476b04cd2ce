#pragma once
// hprService: the hub periodic report. On a timer (first one shortly after Start) it gathers the
// system reports of sysorm and the bridge diagnostics, publishes them on the local bus, posts
// them to the report endpoint with the hub's bearer token, and runs the tasks the endpoint
// answers with: restart, configuration update, interval update; every other task goes into the
// exchange's cloud queue.
// Threads: one scheduler thread of its own (started by Start, never two); reports also run on
// the callers' threads (command API). Thread-safety: every public member is safe from any
// thread; one report runs at a time, others are turned away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "client/client_intf.hpp"
#include "hub/report.hpp"
#include "integration/clients/sysorm_client.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/error.hpp"
#include "utils/exit.hpp"
#include "utils/http_client.hpp"
#include "utils/hub_paths.hpp"
#include "zelk/transport.hpp"

namespace corvane::integration {

inline constexpr int64_t kHprDisabled = -1;
inline constexpr int64_t kDefaultHprInterval = 3600;
inline constexpr std::string_view kHprEventTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";

struct HprTimings {
  // One second of the report interval (the interval itself is configured in seconds).
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds firstReportDelay{15000};
  std::chrono::milliseconds httpTimeout{15000};
  // Pause between the restart log line and the exit.
  std::chrono::milliseconds exitDelay{1000};
  zelk::SyncClientTimings sysorm{};
  zelk::TransportTimings transport{};
};

// What start-up and the command API use.
class HPRService {
 public:
  virtual ~HPRService() = default;
  virtual Result<std::vector<hub::App>> GetApps(clients::SysormClient& sysorm) = 0;
  virtual hub::CvDiagnostics GetCvDiagnostics() = 0;
  virtual std::string GetHubModel(const std::string& path) = 0;
  virtual std::optional<hub::SysResourceUtilization> GetSysResourceUtilization(
      clients::SysormClient& sysorm) = 0;
  virtual std::vector<hub::WanConnection> GetWanConnection(
      const clients::SysormFullSystemInfo& info) = 0;
  virtual hub::Report PrepareHprMessage(clients::SysormClient& sysorm) = 0;
  virtual void ReconfigureCV(const app::ConfigData& update) = 0;
  virtual Status SendHprToCloud() = 0;
  virtual void SetTaskChannel(std::shared_ptr<client::BrokerMessageChan> ch) = 0;
  virtual Status Start() = 0;
  virtual void UpdateHprInterval(int64_t seconds) = 0;
};

class hprService : public HPRService {
 public:
  hprService(std::string brokerUri, std::string brokerUsername, std::string brokerPass,
             metrics::Diagnostics& diagnostics, app::Config& config,
             ExitFn exitFn = DefaultExitFn(), HprTimings timings = {}, HubPaths paths = {});
  ~hprService() override;
  hprService(const hprService&) = delete;
  hprService& operator=(const hprService&) = delete;

  Result<std::vector<hub::App>> GetApps(clients::SysormClient& sysorm) override;
  hub::CvDiagnostics GetCvDiagnostics() override;
  std::string GetHubModel(const std::string& path) override;
  std::optional<hub::SysResourceUtilization> GetSysResourceUtilization(
      clients::SysormClient& sysorm) override;
  std::vector<hub::WanConnection> GetWanConnection(
      const clients::SysormFullSystemInfo& info) override;
  hub::Report PrepareHprMessage(clients::SysormClient& sysorm) override;
  // Saves the changed configuration and ends the process with status 0; returns only when the
  // configuration could not be saved.
  void ReconfigureCV(const app::ConfigData& update) override;
  Status SendHprToCloud() override;
  void SetTaskChannel(std::shared_ptr<client::BrokerMessageChan> ch) override;
  Status Start() override;
  // 0, negative values other than -1 and values beyond 30 days are refused, the old interval
  // stays.
  void UpdateHprInterval(int64_t seconds) override;

  // Ends the scheduler (also done by the destructor).
  void Stop();
  int64_t ReportInterval() const;
  std::shared_ptr<zelk::MqttTransport> Transport() const { return mqt; }

 private:
  enum class TaskOutcome { Next, Forward, Exited };

  Status SendLocked();
  Status EnsureLocalConnection();
  void RunTasks(const std::vector<hub::Task>& tasks);
  TaskOutcome RunOwnTask(const zelk::ZelkMessage& msg);
  // Exited when the process end was requested (only returns in tests).
  TaskOutcome Reconfigure(const app::ConfigData& update);
  void Schedule(std::stop_token st);
  void StartLocked();

  const std::string brokerUri;
  const std::string brokerUsername;
  const std::string brokerPass;
  metrics::Diagnostics& cvDiagnostics;
  app::Config& config;
  const ExitFn exitFn_;
  const HprTimings timings_;
  const HubPaths paths_;
  std::shared_ptr<zelk::MqttTransport> mqt;

  std::atomic_flag isRequestActive;

  std::mutex taskMu_;
  std::shared_ptr<client::BrokerMessageChan> taskChannel;  // guarded by taskMu_

  // Scheduler state, guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::string cloudEndpoint;
  std::shared_ptr<HttpClient> httpClient;
  int64_t reportInterval;
  bool started_ = false;
  bool changed_ = false;
  std::optional<std::chrono::steady_clock::time_point> nextTick_;
  std::optional<std::chrono::steady_clock::time_point> firstReport_;
  std::jthread ticker;
};

std::unique_ptr<hprService> NewHprService(std::string brokerUri, std::string brokerUsername,
                                          std::string brokerPass, metrics::Diagnostics& diagnostics,
                                          app::Config& config, ExitFn exitFn = DefaultExitFn(),
                                          HprTimings timings = {}, HubPaths paths = {});

}  // namespace corvane::integration
