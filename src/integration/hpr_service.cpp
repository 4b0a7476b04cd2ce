/*
 * Sends the hub report to the cloud and runs the tasks the cloud answers with. The scheduler calls
 * SendHprToCloud, which lets one send run at a time. A send connects the local MQTT transport if
 * needed, builds the report with a sysorm client on that transport, publishes it as a local event,
 * posts it with the hub token, and hands the decoded tasks to tasks_. Interval changes come back
 * from tasks_ through UpdateHprInterval. cloudEndpoint is shared under mu_ by Start,
 * UpdateHprInterval and Post.
 */
#include "integration/hpr_service.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelk/message.hpp"

namespace corvane::integration {
namespace {

std::string ReportEndpoint(const app::ConfigData& conf) {
  // An endpoint E and a hub id H give "E/H/report".
  return fmt::format("{}/{}/report", conf.HprEndpoint, conf.HubId);
}

int64_t InitialInterval(const app::Config& config) {
  const int64_t configured = config.Snapshot().HprInterval;
  // Zero means unset. A zero or an unusable value gives the default, so the scheduler never starts
  // with a refused interval.
  if (configured == 0) return kDefaultHprInterval;
  if (!app::UsableHprInterval(configured)) {
    spdlog::warn("<hpr> Invalid HPR interval {} in the configuration, using {}", configured,
                 kDefaultHprInterval);
    return kDefaultHprInterval;
  }
  return configured;
}

// Releases the one-report-at-a-time flag however the report ends.
struct FlagRelease {
  std::atomic_flag& flag;
  // Clears the flag on every exit from the send, including an early return or an exception.
  ~FlagRelease() { flag.clear(); }
};

}  // namespace

// Without an injected client, a curl client with the configured timeout is made. The callbacks of
// tasks_ and scheduler_ capture this. The transport is only connected by the first send.
hprService::hprService(EventLoop& loop, std::string uri, std::string user, std::string pass,
                       metrics::Diagnostics& diagnostics, app::Config& cfg, ExitFn exitFn,
                       HprTimings timings, HubPaths paths, std::shared_ptr<HttpClient> http,
                       Clock& clock)
    : config(cfg),
      timings_(timings),
      httpClient(http ? std::move(http) : NewCurlHttpClient(timings.httpTimeout)),
      mqt(zelk::NewMqttTransport(loop, std::move(uri), "cv-hpr-service", std::move(user),
                                 std::move(pass), true, 1, 1, timings.transport)),
      builder_(diagnostics, std::move(paths.modelFile)),
      tasks_(
          cfg, std::move(exitFn), timings.exitDelay,
          [this](int64_t seconds) { UpdateHprInterval(seconds); }, clock),
      scheduler_(
          timings.second, timings.firstReportDelay, InitialInterval(cfg),
          [this] { (void)SendHprToCloud(); }, clock) {}

hprService::~hprService() {
  // The scheduler is stopped first, which waits for a running report, so no send is still using
  // the transport when it stops.
  Stop();
  mqt->Stop();
}

void hprService::Stop() {
  scheduler_.Stop();
}

void hprService::SetTaskSink(client::BrokerMessageSink sink) {
  tasks_.SetTaskSink(std::move(sink));
}

Status hprService::Start() {
  {
    std::lock_guard lock(mu_);
    // The endpoint is cached here and rebuilt only when UpdateHprInterval restarts a disabled
    // scheduler.
    cloudEndpoint = ReportEndpoint(config.Snapshot());
  }
  scheduler_.Start();
  return {};
}

void hprService::UpdateHprInterval(int64_t seconds) {
  // A refused value changes neither the configuration nor the scheduler.
  if (!app::UsableHprInterval(seconds)) {
    spdlog::warn("<hpr> HPR interval {} refused, keeping {}", seconds, ReportInterval());
    return;
  }
  config.Update([&](app::ConfigData& d) { d.HprInterval = seconds; });
  (void)config.SaveCoalesced();  // a command or a report task asks: no peer may rewrite at will
  if (scheduler_.SetInterval(seconds)) {
    // Started again from disabled: the endpoint is taken anew, as by Start.
    std::lock_guard lock(mu_);
    cloudEndpoint = ReportEndpoint(config.Snapshot());
  }
  spdlog::info("<hpr> HPR interval is set to = {}", seconds);
}

void hprService::ReconfigureCV(const app::ConfigData& update) {
  tasks_.ReconfigureCV(update);
}

Status hprService::SendHprToCloud() {
  // test_and_set returns the previous state. A call that overlaps a running send returns success
  // at once without sending.
  if (isRequestActive.test_and_set()) {
    spdlog::info("<hpr> Another HRP request is already running");
    return {};
  }
  FlagRelease release{isRequestActive};
  // Every exception is logged and turned into success, so nothing is thrown back into the
  // scheduler's thread.
  try {
    return Send();
  } catch (const std::exception& e) {
    spdlog::error("<hpr> SendHprToCloud crashed while sending or processing request.");
    spdlog::error("{}", e.what());
  } catch (...) {
    spdlog::error("<hpr> SendHprToCloud crashed while sending or processing request.");
    spdlog::error("unknown fault");
  }
  return {};
}

Status hprService::EnsureLocalConnection() {
  // Connecting and subscribing happen only while disconnected, so the subscription is renewed on
  // each reconnect made here.
  if (mqt->IsConnected()) return {};
  if (auto st = mqt->Start(); !st) {
    spdlog::error("<hpr> Can't establish local mqtt connection");
    return st;
  }
  spdlog::debug("<hpr> HPR service connected to local broker");
  if (auto st = mqt->Subscribe(std::string(clients::kSysormResponseTopic)); !st) {
    spdlog::error("<hpr> Failed to subscribe on CV response topic ");
    return st;
  }
  return {};
}

Status hprService::Send() {
  if (auto st = EnsureLocalConnection(); !st) return st;
  // A new sysorm client is made for every send, over the same transport.
  clients::SysormClient sysorm = clients::NewSysormClient(mqt, timings_.sysorm);

  const std::string token = config.AuthToken();
  // With an empty token the send fails before sysorm is asked for anything.
  if (token.empty()) {
    spdlog::debug("<hpr> Empty hub token , HPR message skipped ");
    return Fail("empty hub token");
  }

  const hub::Report report = PrepareHprMessage(sysorm);
  auto body = hub::EncodeReport(report);
  if (!body) {
    spdlog::error("<hpr> Error sending HPR message . Err:{}", body.error());
    return std::unexpected(body.error());
  }
  zelk::ZelkMessage event = zelk::NewObjectMessage("evt.corvane.hpr_report", "corvane",
                                                   zelk::ObjectValue::FromJsonText(*body));
  (void)mqt->PublishToTopic(std::string(kHprEventTopic), event);

  auto rsp = Post(*body, token);
  if (!rsp) {
    spdlog::error("<hpr> Error sending HPR message . Err:{}", rsp.error());
    return std::unexpected(rsp.error());
  }
  // Status 300 and anything below it counts as success and goes on to task decoding.
  if (rsp->status_code > 300) {
    spdlog::error("Error response from HPR service . code =  {}", rsp->status);
    spdlog::error("Body:{}", rsp->body);
    return Fail(fmt::format("error response from HPR service . code =  {}", rsp->status));
  }
  // A body without decodable tasks returns an error even though the cloud accepted the report.
  auto tasks = hub::DecodeTasks(rsp->body);
  if (!tasks) {
    spdlog::debug("<hpr> Response doesn't contain any tasks. Err:{}", tasks.error());
    return std::unexpected(tasks.error());
  }
  tasks_.Run(*tasks);
  spdlog::debug("<hpr> Cloud endpoint response code = {}", rsp->status);
  return {};
}

Result<HttpResponse> hprService::Post(const std::string& body, const std::string& token) {
  std::string endpoint;
  {
    std::lock_guard lock(mu_);
    // If Start never ran, the endpoint is built fresh from the current configuration.
    endpoint = cloudEndpoint ? *cloudEndpoint : ReportEndpoint(config.Snapshot());
  }
  spdlog::debug("Sending HPR to endpoint :{}", endpoint);
  spdlog::debug("<hpr> HPR report body :{}", body);
  // The bearer token goes nowhere but to a TLS endpoint.
  if (auto st = RequireHttpsForSecret(endpoint); !st) return std::unexpected(st.error());
  return httpClient->Post(
      endpoint, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, body);
}

hub::CvDiagnostics hprService::GetCvDiagnostics() {
  return builder_.GetCvDiagnostics();
}

std::optional<hub::SysResourceUtilization> hprService::GetSysResourceUtilization(
    clients::SystemReports& sysorm) {
  return HprReportBuilder::GetSysResourceUtilization(sysorm);
}

Result<std::vector<hub::App>> hprService::GetApps(clients::SystemReports& sysorm) {
  return HprReportBuilder::GetApps(sysorm);
}

std::vector<hub::WanConnection> hprService::GetWanConnection(
    const clients::SysormFullSystemInfo& info) {
  return HprReportBuilder::GetWanConnection(info);
}

std::string hprService::GetHubModel(const std::string& path) {
  return HprReportBuilder::GetHubModel(path);
}

hub::Report hprService::PrepareHprMessage(clients::SystemReports& sysorm) {
  // Passes the current interval so the report carries it.
  return builder_.PrepareHprMessage(sysorm, ReportInterval());
}

std::unique_ptr<hprService> NewHprService(EventLoop& loop, std::string brokerUri,
                                          std::string brokerUsername, std::string brokerPass,
                                          metrics::Diagnostics& diagnostics, app::Config& config,
                                          ExitFn exitFn, HprTimings timings, HubPaths paths,
                                          std::shared_ptr<HttpClient> http, Clock& clock) {
  return std::make_unique<hprService>(loop, std::move(brokerUri), std::move(brokerUsername),
                                      std::move(brokerPass), diagnostics, config, std::move(exitFn),
                                      timings, std::move(paths), std::move(http), clock);
}

}  // namespace corvane::integration
