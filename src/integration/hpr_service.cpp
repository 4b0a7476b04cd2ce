#include "integration/hpr_service.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "zelk/json_write.hpp"
#include "zelk/message.hpp"

namespace corvane::integration {
namespace {

using Clock = std::chrono::steady_clock;

// Longest period the scheduler arms: far beyond any usable interval, short enough that adding
// it to the clock's present can never overflow.
constexpr Clock::duration kLongestPeriod = std::chrono::hours(24 * 365 * 100);

// `count` units of the report clock, saturated to [1 ns, kLongestPeriod] instead of wrapping.
Clock::duration Period(std::chrono::milliseconds unit, int64_t count) {
  const auto unitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::min(unit, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPeriod)));
  int64_t ns = 0;
  if (count <= 0 || unitNs.count() <= 0) return Clock::duration(1);
  if (__builtin_mul_overflow(unitNs.count(), count, &ns) || ns > kLongestPeriod.count())
    return kLongestPeriod;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

std::string Trim(std::string s) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string ReportEndpoint(const app::ConfigData& conf) {
  return fmt::format("{}/{}/report", conf.HprEndpoint, conf.HubId);
}

// Releases the one-report-at-a-time flag however the report ends.
struct FlagRelease {
  std::atomic_flag& flag;
  ~FlagRelease() { flag.clear(); }
};

}  // namespace

hprService::hprService(std::string uri, std::string user, std::string pass,
                       metrics::Diagnostics& diagnostics, app::Config& cfg, ExitFn exitFn,
                       HprTimings timings, HubPaths paths)
    : brokerUri(std::move(uri)),
      brokerUsername(std::move(user)),
      brokerPass(std::move(pass)),
      cvDiagnostics(diagnostics),
      config(cfg),
      exitFn_(std::move(exitFn)),
      timings_(timings),
      paths_(std::move(paths)),
      mqt(zelk::NewMqttTransport(brokerUri, "cv-hpr-service", brokerUsername, brokerPass, true, 1,
                                 1, timings.transport)),
      httpClient(NewCurlHttpClient(timings.httpTimeout)) {
  reportInterval = config.Snapshot().HprInterval;
  if (reportInterval == 0) {
    reportInterval = kDefaultHprInterval;
  } else if (!app::UsableHprInterval(reportInterval)) {
    spdlog::warn("<hpr> Invalid HPR interval {} in the configuration, using {}", reportInterval,
                 kDefaultHprInterval);
    reportInterval = kDefaultHprInterval;
  }
}

hprService::~hprService() {
  Stop();
  mqt->Stop();
}

void hprService::Stop() {
  ticker.request_stop();
  cv_.notify_all();
  if (ticker.joinable() && ticker.get_id() != std::this_thread::get_id()) ticker.join();
}

int64_t hprService::ReportInterval() const {
  std::lock_guard lock(mu_);
  return reportInterval;
}

void hprService::SetTaskChannel(std::shared_ptr<client::BrokerMessageChan> ch) {
  std::lock_guard lock(taskMu_);
  taskChannel = std::move(ch);
}

Status hprService::Start() {
  std::lock_guard lock(mu_);
  StartLocked();
  return {};
}

void hprService::StartLocked() {
  const app::ConfigData conf = config.Snapshot();
  cloudEndpoint = ReportEndpoint(conf);
  httpClient = NewCurlHttpClient(timings_.httpTimeout);
  started_ = true;
  spdlog::info("<hpr> Starting HPR service . Report interval = {}", reportInterval);
  if (reportInterval == kHprDisabled) {
    nextTick_.reset();
    changed_ = true;
    cv_.notify_all();
    spdlog::info("<hpr> HPR service is disabled");
    return;
  }
  const auto now = Clock::now();
  nextTick_ = now + Period(timings_.second, reportInterval);
  firstReport_ = now + timings_.firstReportDelay;
  changed_ = true;
  // One scheduler for the life of the service: a restart only re-arms it.
  if (!ticker.joinable()) ticker = std::jthread([this](std::stop_token st) { Schedule(st); });
  cv_.notify_all();
  spdlog::info("<hpr> HPR service started");
}

void hprService::Schedule(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    std::optional<Clock::time_point> due;
    if (nextTick_) due = nextTick_;
    if (firstReport_ && (!due || *firstReport_ < *due)) due = firstReport_;
    changed_ = false;
    if (due) {
      cv_.wait_until(lock, st, *due, [&] { return changed_; });
    } else {
      cv_.wait(lock, st, [&] { return changed_; });
    }
    if (st.stop_requested()) return;
    if (changed_) continue;  // re-armed or disabled meanwhile: look again
    const auto now = Clock::now();
    bool run = false;
    if (firstReport_ && *firstReport_ <= now) {
      firstReport_.reset();
      run = true;
    }
    if (nextTick_ && *nextTick_ <= now) {
      // Ticks missed while a report was running are dropped, not queued up.
      const auto period = Period(timings_.second, reportInterval);
      *nextTick_ += period * ((now - *nextTick_) / period + 1);
      run = true;
    }
    if (!run) continue;
    lock.unlock();
    (void)SendHprToCloud();
    lock.lock();
  }
}

void hprService::UpdateHprInterval(int64_t seconds) {
  if (!app::UsableHprInterval(seconds)) {
    spdlog::warn("<hpr> HPR interval {} refused, keeping {}", seconds, ReportInterval());
    return;
  }
  config.Update([&](app::ConfigData& d) { d.HprInterval = seconds; });
  (void)config.Save();

  {
    std::lock_guard lock(mu_);
    const bool wasDisabled = reportInterval == kHprDisabled;
    reportInterval = seconds;
    if (started_) {
      if (wasDisabled) {
        StartLocked();
      } else if (seconds == kHprDisabled) {
        nextTick_.reset();
        firstReport_.reset();
      } else {
        nextTick_ = Clock::now() + Period(timings_.second, seconds);
      }
      changed_ = true;
      cv_.notify_all();
    }
  }
  spdlog::info("<hpr> HPR interval is set to = {}", seconds);
}

Status hprService::SendHprToCloud() {
  if (isRequestActive.test_and_set()) {
    spdlog::info("<hpr> Another HRP request is already running");
    return {};
  }
  FlagRelease release{isRequestActive};
  try {
    return SendLocked();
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

Status hprService::SendLocked() {
  if (auto st = EnsureLocalConnection(); !st) return st;
  clients::SysormClient sysorm = clients::NewSysormClient(mqt, timings_.sysorm);

  const std::string token = config.AuthToken();
  if (token.empty()) {
    spdlog::debug("<hpr> Empty hub token , HPR message skipped ");
    return Fail("empty hub token");
  }

  hub::Report report = PrepareHprMessage(sysorm);
  auto body = hub::EncodeReport(report);
  if (!body) {
    spdlog::error("<hpr> Error sending HPR message . Err:{}", body.error());
    return std::unexpected(body.error());
  }
  zelk::ZelkMessage event = zelk::NewObjectMessage("evt.corvane.hpr_report", "corvane",
                                                   zelk::ObjectValue::FromJsonText(*body));
  (void)mqt->PublishToTopic(std::string(kHprEventTopic), event);

  std::string endpoint;
  std::shared_ptr<HttpClient> http;
  {
    std::lock_guard lock(mu_);
    // A report asked for by a command before start-up has started the service goes to the
    // configured endpoint all the same.
    endpoint = started_ ? cloudEndpoint : ReportEndpoint(config.Snapshot());
    http = httpClient;
  }
  spdlog::debug("Sending HPR to endpoint :{}", endpoint);
  spdlog::debug("<hpr> HPR report body :{}", *body);

  // The bearer token goes nowhere but to a TLS endpoint.
  Result<HttpResponse> rsp = [&]() -> Result<HttpResponse> {
    if (auto st = RequireHttpsForSecret(endpoint); !st) return std::unexpected(st.error());
    return http->Post(endpoint,
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                      *body);
  }();
  if (!rsp) {
    spdlog::error("<hpr> Error sending HPR message . Err:{}", rsp.error());
    return std::unexpected(rsp.error());
  }
  if (rsp->status_code > 300) {
    spdlog::error("Error response from HPR service . code =  {}", rsp->status);
    spdlog::error("Body:{}", rsp->body);
    return Fail(fmt::format("error response from HPR service . code =  {}", rsp->status));
  }
  auto tasks = hub::DecodeTasks(rsp->body);
  if (!tasks) {
    spdlog::debug("<hpr> Response doesn't contain any tasks. Err:{}", tasks.error());
    return std::unexpected(tasks.error());
  }
  RunTasks(*tasks);
  spdlog::debug("<hpr> Cloud endpoint response code = {}", rsp->status);
  return {};
}

void hprService::RunTasks(const std::vector<hub::Task>& tasks) {
  std::vector<zelk::ZelkMessage> msgs;
  for (const hub::Task& t : tasks) {
    spdlog::debug("<hpr> Preparing new task");
    auto parsed = zelk::NewMessageFromBytes(t.Payload);
    if (!parsed.ok()) continue;
    zelk::ZelkMessage m = std::move(*parsed.msg);
    if (m.Topic.empty()) m.Topic = t.Topic;
    msgs.push_back(std::move(m));
  }
  std::shared_ptr<client::BrokerMessageChan> queue;
  {
    std::lock_guard lock(taskMu_);
    queue = taskChannel;
  }
  if (!queue) {
    spdlog::info("<hpr> Task channel is empty.New task was dropped ");
    return;
  }
  for (const zelk::ZelkMessage& m : msgs) {
    spdlog::info("<hpr> Executing new task.Topic {} , service = {} , type = {} ", m.Topic,
                 m.Service, m.Type);
    TaskOutcome outcome = RunOwnTask(m);
    if (outcome == TaskOutcome::Exited) return;
    if (outcome == TaskOutcome::Next) continue;

    auto bytes = m.SerializeToJson();
    if (!bytes) {
      spdlog::error("<hpr> Something wrong with task format.Err:{}", bytes.error());
      continue;
    }
    if (m.Topic.empty()) continue;
    if (queue->try_send(client::BrokerMessage{m.Topic, std::move(*bytes), 1, true})) {
      spdlog::debug("<hpr> HPR task is published to mex channel");
    } else {
      spdlog::error("<hpr> HPT task can't be published . Queue is full");
    }
  }
}

hprService::TaskOutcome hprService::RunOwnTask(const zelk::ZelkMessage& m) {
  if (m.Service != "corvane") return TaskOutcome::Forward;
  if (m.Type == "cmd.corvane.restart") {
    spdlog::warn("<hpr> Restart command from HPR. Restarting Corvane");
    std::this_thread::sleep_for(timings_.exitDelay);
    exitFn_(1);
    return TaskOutcome::Exited;
  }
  if (m.Type == "cmd.corvane.update_config") {
    app::ConfigData update;
    Status st = [&]() -> Status {
      if (m.ValueObj.empty()) return Fail("unexpected end of JSON input");
      auto j = nlohmann::json::parse(m.ValueObj, nullptr, /*allow_exceptions=*/false);
      if (j.is_discarded()) return Fail("invalid JSON in config update");
      if (!j.is_object()) return Fail("json: cannot unmarshal non-object into Config");
      return app::DecodeConfig(j, update);
    }();
    if (!st) {
      spdlog::error("<hpr> Incompatible config update request {}", st.error());
      return TaskOutcome::Next;
    }
    return Reconfigure(update);
  }
  if (m.Type == "cmd.corvane.update_hpr_interval") {
    if (auto v = m.GetIntValue()) UpdateHprInterval(*v);
    return TaskOutcome::Next;
  }
  return TaskOutcome::Forward;
}

void hprService::ReconfigureCV(const app::ConfigData& update) {
  (void)Reconfigure(update);
}

hprService::TaskOutcome hprService::Reconfigure(const app::ConfigData& u) {
  spdlog::warn("<hpr> Reconfiguring and restarting CV ");
  if (auto st = config.ApplyUpdate(u); !st) {
    spdlog::error("<hpr> Incompatible config update request {}", st.error());
    return TaskOutcome::Next;
  }
  // A configuration that could not be saved leaves the process running; the task then goes on
  // like any other.
  if (!config.Save()) return TaskOutcome::Forward;
  spdlog::warn("<hpr> Restarting Corvane");
  std::this_thread::sleep_for(timings_.exitDelay);
  exitFn_(0);
  return TaskOutcome::Exited;
}

hub::CvDiagnostics hprService::GetCvDiagnostics() {
  hub::CvDiagnostics d;
  d.AppState = cvDiagnostics.AppState();
  d.ConnectionState = cvDiagnostics.ConnectionState();
  d.Env = cvDiagnostics.Env();
  d.BackendVersion = cvDiagnostics.BackendVersion();
  d.MqttTxBytes = cvDiagnostics.MqttTxBytes.load();
  d.MqttRxBytes = cvDiagnostics.MqttRxBytes.load();
  d.MqttTxMsg = cvDiagnostics.MqttTxMsg.load();
  d.MqttRxMsg = cvDiagnostics.MqttRxMsg.load();
  d.ReconnectCounter = cvDiagnostics.ReconnectCounter.load();
  d.MsgDropped = cvDiagnostics.MsgDropped.load();
  d.SessionsCounter = cvDiagnostics.TotalStartedSessions.load();
  // A bridge that never connected has no uptime (rather than one since year 1).
  const TimePoint connected = cvDiagnostics.LastConnectedAt();
  if (!IsZeroTime(connected)) {
    auto up = std::chrono::system_clock::now() - connected;
    if (up > up.zero()) {
      d.BridgeUptime =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    }
  }
  return d;
}

std::optional<hub::SysResourceUtilization> hprService::GetSysResourceUtilization(
    clients::SysormClient& sysorm) {
  auto act = sysorm.GetSystemActivityReport();
  if (!act) return std::nullopt;
  hub::SysResourceUtilization u;
  if (act->Cpu) {
    u.CpuLoad1 = act->Cpu->Load1;
    u.CpuLoad5 = act->Cpu->Load5;
    u.CpuLoad15 = act->Cpu->Load15;
  }
  if (act->Hdd) {
    u.HddTotal = act->Hdd->Total;
    u.HddFree = act->Hdd->Free;
    u.HddUsed = act->Hdd->Used;
    u.HddUsedPercent = act->Hdd->UsedPercent;
  }
  const clients::Memory& m = act->Mem;
  u.MemTotal = m.Total;
  u.MemAvailable = m.Available;
  u.MemUsed = m.Used;
  u.MemUsedPercent = m.UsedPercent;
  u.MemFree = m.Free;
  u.MemSwapTotal = m.SwapTotal;
  u.MemSwapUsed = m.SwapUsed;
  u.MemSwapFree = m.SwapFree;
  u.MemSwapUsedPercent = m.SwapUsedPercent;
  u.EmmcInfo.LifeTimeWriteKilobytes = act->Emmc.LifeTimeWriteKilobytes;
  u.EmmcInfo.LifeTimeEstimateTypeA = act->Emmc.LifeTimeEstimateTypeA;
  u.EmmcInfo.LifeTimeEstimateTypeB = act->Emmc.LifeTimeEstimateTypeB;
  u.EmmcInfo.PreEOLInfo = act->Emmc.PreEOLInfo;
  return u;
}

Result<std::vector<hub::App>> hprService::GetApps(clients::SysormClient& sysorm) {
  auto list = sysorm.GetAppsVersionReport();
  if (!list) return std::unexpected(list.error());
  std::vector<hub::App> apps;
  apps.reserve(list->size());
  for (const auto& a : *list) {
    hub::App app;
    app.Name = a.Name;
    app.Ver = a.Version;
    app.UpVer = a.AvailableUpdateVersion;
    apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<hub::WanConnection> hprService::GetWanConnection(
    const clients::SysormFullSystemInfo& info) {
  std::vector<hub::WanConnection> out;
  for (const auto& w : info.OsInfo.WanConnection) {
    hub::WanConnection c;
    c.InterfaceIP = w.InterfaceIP;
    c.ConnectionType = w.ConnectionType;
    c.InterfaceName = w.InterfaceName;
    c.ModemModel = w.ModemModel;
    c.ModemVersion = w.ModemVersion;
    c.NetworkProvider = w.NetworkProvider;
    c.ICCID = w.ICCID;
    c.IMEI = w.IMEI;
    c.IMSI = w.IMSI;
    c.Stats = w.Stats;
    out.push_back(std::move(c));
  }
  return out;
}

std::string hprService::GetHubModel(const std::string& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (!ec && !exists) return "hubTMP";
  std::string text;
  if (!ec) {
    std::ifstream in(path, std::ios::binary);
    char buf[512];
    // A model name is a few bytes; more than this is not a model file.
    while (in && text.size() < 4096) {
      in.read(buf, sizeof(buf));
      text.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (!in.is_open() || in.bad()) {
      ec = std::make_error_code(std::errc::io_error);
    } else if (!in.eof()) {
      ec = std::make_error_code(std::errc::file_too_large);
    }
    std::error_code dirEc;
    if (std::filesystem::is_directory(path, dirEc)) {
      ec = std::make_error_code(std::errc::is_a_directory);
    }
  }
  if (ec) {
    spdlog::info("<hpr> HPR service could not detect hub model. Error:{}",
                 fmt::format("read {}: {}", path, ec.message()));
    return {};
  }
  return Trim(std::move(text));
}

hub::Report hprService::PrepareHprMessage(clients::SysormClient& sysorm) {
  hub::Report r;
  r.CvDiagnostics = GetCvDiagnostics();
  auto info = sysorm.GetFullSystemInfo();
  if (!info) {
    spdlog::error("<hpr> Failed to fetch system info from sysorm.Err:{}", info.error());
    return r;
  }
  r.WanConnections = GetWanConnection(*info);
  if (auto apps = GetApps(sysorm)) r.Apps = std::move(*apps);
  r.SysResourceUtilization = GetSysResourceUtilization(sysorm);
  if (!info->OsInfo.Cpu.empty()) r.CPUModelName = info->OsInfo.Cpu.front().ModelName;
  r.HubModel = GetHubModel(paths_.modelFile);
  if (int64_t interval = ReportInterval(); interval > 0) {
    r.HprInterval = static_cast<uint64_t>(interval);
  }
  if (const auto& host = info->OsInfo.Host) {
    r.OsName = fmt::format("{}_{}_{}", host->OS, host->Platform, host->PlatformVersion);
    r.OsVersion = host->PlatformVersion;
    r.OsKernelVersion = host->KernelVersion;
    r.Uptime = host->Uptime;
  }
  return r;
}

std::unique_ptr<hprService> NewHprService(std::string brokerUri, std::string brokerUsername,
                                          std::string brokerPass, metrics::Diagnostics& diagnostics,
                                          app::Config& config, ExitFn exitFn, HprTimings timings,
                                          HubPaths paths) {
  return std::make_unique<hprService>(std::move(brokerUri), std::move(brokerUsername),
                                      std::move(brokerPass), diagnostics, config, std::move(exitFn),
                                      timings, std::move(paths));
}

}  // namespace corvane::integration
