#pragma once
// Records of the hub periodic report: what the hub posts to the report endpoint (and publishes
// as "evt.corvane.hpr_report"), and the tasks the endpoint answers with.
// Thread-safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/timefmt.hpp"

namespace corvane::hub {

struct WanStats {
  std::string GUID;            // "guid", omitted when empty
  std::string ConnectionGUID;  // "connectionGUID", omitted when empty
  uint64_t ModemReconnects = 0;
  double Rsrp = 0;
  double Rsrq = 0;
  double Sinr = 0;
  double Rssi = 0;
  std::string Cid;
  std::string Mode;
  uint64_t SessionUptime = 0;
  uint64_t TxBytes = 0;
  uint64_t RxBytes = 0;
};

struct WanConnection {
  std::string GUID;  // omitted when empty
  std::string InterfaceIP;
  std::string ConnectionType;
  std::string InterfaceName;
  std::string ModemModel;
  std::string ModemVersion;
  std::string NetworkProvider;
  std::string ICCID;
  std::string IMEI;
  std::string IMSI;
  WanStats Stats;
};

struct CvDiagnostics {
  std::string GUID;        // omitted when empty
  std::string ReportGUID;  // omitted when empty
  std::string AppState;
  std::string ConnectionState;
  std::string Env;
  int64_t BackendVersion = 0;
  uint64_t MqttTxBytes = 0;
  uint64_t MqttRxBytes = 0;
  uint64_t MqttTxMsg = 0;
  uint64_t MqttRxMsg = 0;
  uint64_t MqttTxMsg1H = 0;
  uint64_t MqttRxMsg1H = 0;
  uint64_t MqttTxMsg1D = 0;
  uint64_t MqttRxMsg1D = 0;
  uint64_t BridgeUptime = 0;  // seconds
  uint64_t ReconnectCounter = 0;
  uint64_t MsgDropped = 0;
  uint64_t SessionsCounter = 0;
};

struct EMMCInfo {
  int64_t LifeTimeWriteKilobytes = 0;
  std::string LifeTimeEstimateTypeA;
  std::string LifeTimeEstimateTypeB;
  std::string PreEOLInfo;
};

struct SysResourceUtilization {
  std::string GUID;        // omitted when empty
  std::string ReportGUID;  // omitted when empty
  double CpuLoad1 = 0;
  double CpuLoad5 = 0;
  double CpuLoad15 = 0;
  uint64_t HddTotal = 0;
  uint64_t HddFree = 0;
  uint64_t HddUsed = 0;
  double HddUsedPercent = 0;
  uint64_t MemTotal = 0;
  uint64_t MemAvailable = 0;
  uint64_t MemUsed = 0;
  double MemUsedPercent = 0;
  uint64_t MemFree = 0;
  uint64_t MemSwapTotal = 0;
  uint64_t MemSwapUsed = 0;
  uint64_t MemSwapFree = 0;
  double MemSwapUsedPercent = 0;
  int64_t Emmc = 0;
  EMMCInfo EmmcInfo;
};

// Every member but "name" is omitted when empty.
struct App {
  std::string GUID;
  std::string Name;
  std::string Status;
  std::string Type;
  std::string Ver;
  std::string UpVer;
  std::string Src;
};

struct Report {
  std::string GUID;       // omitted when empty
  std::string HubSerial;  // "serial"
  std::string HubModel;
  std::string SiteType;
  std::string PublicIP;
  uint64_t Uptime = 0;
  std::string OsName;
  std::string OsVersion;
  std::string OsKernelVersion;
  std::string CPUModelName;
  std::vector<WanConnection> WanConnections;                          // omitted when empty
  std::optional<hub::CvDiagnostics> CvDiagnostics;                    // omitted when absent
  std::optional<hub::SysResourceUtilization> SysResourceUtilization;  // omitted when absent
  uint64_t HprInterval = 0;
  std::vector<App> Apps;  // omitted when empty
  TimePoint CreatedAt = kZeroTime;
  TimePoint LastContact = kZeroTime;
};

// One task of the endpoint's answer; only Topic and Payload are used.
struct Task {
  std::string GUID;
  std::string Serial;
  std::string Topic;
  std::string Payload;  // one zelk message as JSON text
  std::string State;
  TimePoint CreatedAt = kZeroTime;
  TimePoint DeliveredAt = kZeroTime;
  TimePoint UpdatedAt = kZeroTime;
};

// The compact JSON body of the report.
Result<std::string> EncodeReport(const Report& r);

// The endpoint's answer: a JSON array of tasks ("null" is no task). Anything else, the empty
// body included, is an error.
Result<std::vector<Task>> DecodeTasks(std::string_view body);

}  // namespace corvane::hub
