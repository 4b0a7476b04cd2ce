#pragma once
// hprService: the hub periodic report. On a timer (first one shortly after Start) it gathers the
// system reports of sysorm and the bridge diagnostics, publishes them on the local bus, posts
// them to the report endpoint with the hub's bearer token, and runs the tasks the endpoint
// answers with. The parts: HprScheduler (when), HprReportBuilder (what), HprTaskRunner (the
// answer); the HTTP client is given.
// Threads: the scheduler's thread; reports also run on the callers' threads (command API).
// Thread-safety: every public member is safe from any thread; one report runs at a time, others
// are turned away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "client/client_intf.hpp"
#include "hub/report.hpp"
#include "integration/clients/sysorm_client.hpp"
#include "integration/hpr_report.hpp"
#include "integration/hpr_scheduler.hpp"
#include "integration/hpr_tasks.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/event_loop.hpp"
#include "utils/exit.hpp"
#include "utils/http_client.hpp"
#include "utils/hub_paths.hpp"
#include "zelk/transport.hpp"

namespace corvane::integration {

inline constexpr int64_t kDefaultHprInterval = 3600;
inline constexpr std::string_view kHprEventTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";

struct HprTimings {
  // One second of the report interval (the interval itself is configured in seconds).
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds firstReportDelay{15000};
  // Of the HTTP client made when none is given.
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
  virtual Result<std::vector<hub::App>> GetApps(clients::SystemReports& sysorm) = 0;
  virtual hub::CvDiagnostics GetCvDiagnostics() = 0;
  virtual std::string GetHubModel(const std::string& path) = 0;
  virtual std::optional<hub::SysResourceUtilization> GetSysResourceUtilization(
      clients::SystemReports& sysorm) = 0;
  virtual std::vector<hub::WanConnection> GetWanConnection(
      const clients::SysormFullSystemInfo& info) = 0;
  virtual hub::Report PrepareHprMessage(clients::SystemReports& sysorm) = 0;
  virtual void ReconfigureCV(const app::ConfigData& update) = 0;
  virtual Status SendHprToCloud() = 0;
  virtual void SetTaskSink(client::BrokerMessageSink sink) = 0;
  virtual Status Start() = 0;
  virtual void UpdateHprInterval(int64_t seconds) = 0;
};

class hprService : public HPRService {
 public:
  // Without `http`, a libcurl client with `timings.httpTimeout`. The report timer and the pause
  // before an exit run on `clock`.
  hprService(EventLoop& loop, std::string brokerUri, std::string brokerUsername,
             std::string brokerPass, metrics::Diagnostics& diagnostics, app::Config& config,
             ExitFn exitFn = DefaultExitFn(), HprTimings timings = {}, HubPaths paths = {},
             std::shared_ptr<HttpClient> http = nullptr, Clock& clock = *RealClock());
  ~hprService() override;
  hprService(const hprService&) = delete;
  hprService& operator=(const hprService&) = delete;

  Result<std::vector<hub::App>> GetApps(clients::SystemReports& sysorm) override;
  hub::CvDiagnostics GetCvDiagnostics() override;
  std::string GetHubModel(const std::string& path) override;
  std::optional<hub::SysResourceUtilization> GetSysResourceUtilization(
      clients::SystemReports& sysorm) override;
  std::vector<hub::WanConnection> GetWanConnection(
      const clients::SysormFullSystemInfo& info) override;
  hub::Report PrepareHprMessage(clients::SystemReports& sysorm) override;
  // Saves the changed configuration and ends the process with status 0; returns only when the
  // configuration could not be saved.
  void ReconfigureCV(const app::ConfigData& update) override;
  Status SendHprToCloud() override;
  void SetTaskSink(client::BrokerMessageSink sink) override;
  Status Start() override;
  // 0, negative values other than -1 and values beyond 30 days are refused, the old interval
  // stays.
  void UpdateHprInterval(int64_t seconds) override;

  // Ends the scheduler (also done by the destructor).
  void Stop();
  int64_t ReportInterval() const { return scheduler_.Interval(); }
  std::shared_ptr<zelk::MqttTransport> Transport() const { return mqt; }
  HprScheduler& Scheduler() { return scheduler_; }

 private:
  Status Send();
  Status EnsureLocalConnection();
  Result<HttpResponse> Post(const std::string& body, const std::string& token);

  app::Config& config;
  const HprTimings timings_;
  const std::shared_ptr<HttpClient> httpClient;
  std::shared_ptr<zelk::MqttTransport> mqt;
  const HprReportBuilder builder_;
  HprTaskRunner tasks_;

  std::atomic_flag isRequestActive;

  std::mutex mu_;
  // Set by Start; before it, a report goes to the configured endpoint all the same.
  std::optional<std::string> cloudEndpoint;  // guarded by mu_

  // Last: its thread calls into the members above.
  HprScheduler scheduler_;
};

std::unique_ptr<hprService> NewHprService(EventLoop& loop, std::string brokerUri,
                                          std::string brokerUsername, std::string brokerPass,
                                          metrics::Diagnostics& diagnostics, app::Config& config,
                                          ExitFn exitFn = DefaultExitFn(), HprTimings timings = {},
                                          HubPaths paths = {},
                                          std::shared_ptr<HttpClient> http = nullptr,
                                          Clock& clock = *RealClock());

}  // namespace corvane::integration
