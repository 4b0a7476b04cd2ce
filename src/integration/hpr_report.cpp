/*
 * Builds the hub report from the bridge's metrics and sysorm's answers. PrepareHprMessage always
 * starts from the diagnostics. Only when the full system info arrives does it add the WAN
 * connections, apps, resource utilization, CPU and OS details, and the hub model read from a file.
 * Each static helper makes its own request through the given SystemReports, and a helper that
 * fails leaves its part of the report at its default.
 */
#include "integration/hpr_report.hpp"
#include "utils/clock.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/host.hpp"
#include "utils/textfmt.hpp"
#include "utils/timefmt.hpp"

namespace corvane::integration {

// A model name is a few bytes; more than this is not a model file.
constexpr size_t kMaxModelFileBytes = 4096;

hub::CvDiagnostics HprReportBuilder::GetCvDiagnostics() const {
  // Each counter is read with its own atomic load, so a concurrent update can leave the copied
  // counters from slightly different moments.
  const metrics::Diagnostics& src = cvDiagnostics_;
  hub::CvDiagnostics d;
  d.AppState = src.AppState();
  d.ConnectionState = src.ConnectionState();
  d.Env = src.Env();
  d.BackendVersion = src.BackendVersion();
  d.MqttTxBytes = src.MqttTxBytes.load();
  d.MqttRxBytes = src.MqttRxBytes.load();
  d.MqttTxMsg = src.MqttTxMsg.load();
  d.MqttRxMsg = src.MqttRxMsg.load();
  d.ReconnectCounter = src.ReconnectCounter.load();
  d.MsgDropped = src.MsgDropped.load();
  d.SessionsCounter = src.TotalStartedSessions.load();
  // A bridge that never connected has no uptime (rather than one since year 1).
  const TimePoint connected = src.LastConnectedAt();
  // Uptime stays at its default when the bridge never connected or the wall clock reads earlier
  // than the connect time. A connection made 90.7 s ago gives 90, because the cast truncates.
  if (!IsZeroTime(connected)) {
    auto up = RealClock()->WallNow() - connected;
    if (up > up.zero()) {
      d.BridgeUptime =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    }
  }
  return d;
}

std::optional<hub::SysResourceUtilization> HprReportBuilder::GetSysResourceUtilization(
    clients::SystemReports& sysorm) {
  auto act = sysorm.GetSystemActivityReport();
  // A failed activity report yields no utilization at all rather than zeros.
  if (!act) return std::nullopt;
  hub::SysResourceUtilization u;
  // CPU and disk figures are optional and keep their defaults when absent. Memory and eMMC are
  // always copied, and their missing members decode as zero.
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
  u.EmmcInfo = act->Emmc;
  return u;
}

Result<std::vector<hub::App>> HprReportBuilder::GetApps(clients::SystemReports& sysorm) {
  auto list = sysorm.GetAppsVersionReport();
  // The error is passed up, and PrepareHprMessage drops it silently.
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

std::vector<hub::WanConnection> HprReportBuilder::GetWanConnection(
    const clients::SysormFullSystemInfo& info) {
  return info.OsInfo.WanConnection;
}

std::string HprReportBuilder::GetHubModel(const std::string& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // A missing file gives "hubTMP". An error from exists() takes the read-failure path instead, so
  // it gives "" and a log line.
  if (!ec && !exists) return "hubTMP";
  auto text = ec ? Result<std::string>(Fail(fmt::format("read {}: {}", path, ec.message())))
                 : ReadWholeFile(path, kMaxModelFileBytes);
  if (!text) {
    spdlog::info("<hpr> HPR service could not detect hub model. Error:{}", text.error());
    return {};
  }
  // Surrounding whitespace such as a trailing newline is trimmed, so it never becomes part of the
  // model.
  return TrimSpace(*text);
}

hub::Report HprReportBuilder::PrepareHprMessage(clients::SystemReports& sysorm,
                                                int64_t reportInterval) const {
  hub::Report r;
  r.CvDiagnostics = GetCvDiagnostics();
  auto info = sysorm.GetFullSystemInfo();
  if (!info) {
    spdlog::error("<hpr> Failed to fetch system info from sysorm.Err:{}", info.error());
    return r;
  }
  r.WanConnections = GetWanConnection(*info);
  // sysorm is asked three times in turn: full info, then apps, then activity. Each request can
  // fail on its own without affecting the others.
  if (auto apps = GetApps(sysorm)) r.Apps = std::move(*apps);
  r.SysResourceUtilization = GetSysResourceUtilization(sysorm);
  if (!info->OsInfo.Cpu.empty()) r.CPUModelName = info->OsInfo.Cpu.front().ModelName;
  r.HubModel = GetHubModel(modelFile_);
  // A zero or negative interval, for example -1 when disabled, leaves HprInterval at its default.
  if (reportInterval > 0) r.HprInterval = static_cast<uint64_t>(reportInterval);
  if (const auto& host = info->OsInfo.Host) {
    // OS "linux", platform "ubuntu" and version "22.04" give "linux_ubuntu_22.04".
    r.OsName = fmt::format("{}_{}_{}", host->OS, host->Platform, host->PlatformVersion);
    r.OsVersion = host->PlatformVersion;
    r.OsKernelVersion = host->KernelVersion;
    r.Uptime = host->Uptime;
  }
  return r;
}

}  // namespace corvane::integration
