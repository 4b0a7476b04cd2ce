#pragma once
// The hub report's content: sysorm's three reports and the bridge diagnostics mapped into a
// hub::Report. Asking sysorm goes through SystemReports so that the mapping runs without a bus.
// Thread-safety: a builder holds only references and a path; calls may overlap.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/report.hpp"
#include "integration/clients/sysorm_client.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/error.hpp"

namespace corvane::integration {

class HprReportBuilder {
 public:
  HprReportBuilder(metrics::Diagnostics& diagnostics, std::string modelFile)
      : cvDiagnostics_(diagnostics), modelFile_(std::move(modelFile)) {}

  // Never fails: without sysorm's full report the result carries the diagnostics alone.
  hub::Report PrepareHprMessage(clients::SystemReports& sysorm, int64_t reportInterval) const;

  hub::CvDiagnostics GetCvDiagnostics() const;
  // Absent when sysorm does not answer.
  static std::optional<hub::SysResourceUtilization> GetSysResourceUtilization(
      clients::SystemReports& sysorm);
  static Result<std::vector<hub::App>> GetApps(clients::SystemReports& sysorm);
  static std::vector<hub::WanConnection> GetWanConnection(
      const clients::SysormFullSystemInfo& info);
  // "hubTMP" when the file is missing, "" (and a log line) when it can't be read.
  static std::string GetHubModel(const std::string& path);

 private:
  metrics::Diagnostics& cvDiagnostics_;
  const std::string modelFile_;
};

}  // namespace corvane::integration
