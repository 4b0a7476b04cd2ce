#pragma once
// SysormClient: asks the hub's system-information service for its reports over the local bus.
// The caller subscribes the transport to kSysormResponseTopic beforehand; answers are matched
// by "corid". No retries and no log lines: the report service degrades on errors.
// Thread-safety: each call uses its own request queue; calls may overlap.

#include <memory>
#include <string_view>
#include <vector>

#include "integration/clients/sysorm_records.hpp"
#include "utils/error.hpp"
#include "zelk/sync_client.hpp"
#include "zelk/transport.hpp"

namespace corvane::integration::clients {

inline constexpr std::string_view kSysormCommandTopic = "pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1";
inline constexpr std::string_view kSysormResponseTopic = "pt:j1/mt:rsp/rt:app/rn:corvane/ad:1";

// The three reports the hub report is built from.
class SystemReports {
 public:
  virtual ~SystemReports() = default;
  virtual Result<SysormFullSystemInfo> GetFullSystemInfo() = 0;
  virtual Result<SystemActivityInfo> GetSystemActivityReport() = 0;
  virtual Result<std::vector<SysormAppVersionsReport>> GetAppsVersionReport() = 0;
};

class SysormClient : public SystemReports {
 public:
  explicit SysormClient(std::shared_ptr<zelk::MqttTransport> mqt,
                        zelk::SyncClientTimings timings = {});

  Result<SysormFullSystemInfo> GetFullSystemInfo() override;                     // 60 s
  Result<SystemActivityInfo> GetSystemActivityReport() override;                 // 30 s
  Result<std::vector<SysormAppVersionsReport>> GetAppsVersionReport() override;  // 30 s

 private:
  Result<zelk::ZelkMessage> Ask(std::string_view type, int64_t timeoutSec);

  std::shared_ptr<zelk::MqttTransport> mqt_;
  zelk::SyncClientTimings timings_;
};

inline SysormClient NewSysormClient(std::shared_ptr<zelk::MqttTransport> mqt,
                                    zelk::SyncClientTimings timings = {}) {
  return SysormClient(std::move(mqt), timings);
}

}  // namespace corvane::integration::clients
