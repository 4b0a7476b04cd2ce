/*
 * Builds the JSON body of the hub report and reads the report endpoint's task list back. Each
 * JsonFields overload, picked by its record::Tag, gives record::Describe one record's keys in
 * write order, with the member each key maps to and whether it is dropped when empty. The
 * WanStats, WanConnection and EMMCInfo lists come from sysorm_json.hpp, so those parts keep
 * sysorm's keys. EncodeReport walks these lists through a zelk::JsonWriter. DecodeTasks parses
 * with nlohmann::json and reads each array element with record::Read.
 */
#include "hub/report.hpp"

#include <nlohmann/json.hpp>

#include "hub/sysorm_json.hpp"
#include "utils/record.hpp"
#include "zelk/json_write.hpp"

namespace corvane::hub {

// Keys in the order the endpoint has always received them.
using record::Field;
using record::kOmitEmpty;

// Only guid and reportGuid carry kOmitEmpty. Every counter has no omit flag, so a zero count is
// written as 0 rather than left out.
constexpr auto JsonFields(record::Tag<CvDiagnostics>) {
  using D = CvDiagnostics;
  return record::Describe(
      "CvDiagnostics", Field("guid", &D::GUID, kOmitEmpty),
      Field("reportGuid", &D::ReportGUID, kOmitEmpty), Field("appState", &D::AppState),
      Field("connectionState", &D::ConnectionState), Field("env", &D::Env),
      Field("backendVersion", &D::BackendVersion), Field("mqttTxBytes", &D::MqttTxBytes),
      Field("mqttRxBytes", &D::MqttRxBytes), Field("mqttTxMsg", &D::MqttTxMsg),
      Field("mqttRxMsg", &D::MqttRxMsg), Field("mqttTxMsg1H", &D::MqttTxMsg1H),
      Field("mqttRxMsg1H", &D::MqttRxMsg1H), Field("mqttTxMsg1D", &D::MqttTxMsg1D),
      Field("mqttRxMsg1D", &D::MqttRxMsg1D), Field("bridgeUptime", &D::BridgeUptime),
      Field("reconnectCounter", &D::ReconnectCounter), Field("msgDropped", &D::MsgDropped),
      Field("sessionsCounter", &D::SessionsCounter));
}

// emmcInfo nests an EMMCInfo using its field list from sysorm_json.hpp. As in CvDiagnostics, only
// the two ids may be dropped.
constexpr auto JsonFields(record::Tag<SysResourceUtilization>) {
  using S = SysResourceUtilization;
  return record::Describe(
      "SysResourceUtilization", Field("guid", &S::GUID, kOmitEmpty),
      Field("reportGuid", &S::ReportGUID, kOmitEmpty), Field("cpuLoad1", &S::CpuLoad1),
      Field("cpuLoad5", &S::CpuLoad5), Field("cpuLoad15", &S::CpuLoad15),
      Field("hddTotal", &S::HddTotal), Field("hddFree", &S::HddFree), Field("hddUsed", &S::HddUsed),
      Field("hddUsedPercent", &S::HddUsedPercent), Field("memTotal", &S::MemTotal),
      Field("memAvailable", &S::MemAvailable), Field("memUsed", &S::MemUsed),
      Field("memUsedPercent", &S::MemUsedPercent), Field("memFree", &S::MemFree),
      Field("memSwapTotal", &S::MemSwapTotal), Field("memSwapUsed", &S::MemSwapUsed),
      Field("memSwapFree", &S::MemSwapFree), Field("memSwapUsedPercent", &S::MemSwapUsedPercent),
      Field("emmc", &S::Emmc), Field("emmcInfo", &S::EmmcInfo));
}

// name is the only key without kOmitEmpty, so an App holding nothing but a name is written with
// that single key.
constexpr auto JsonFields(record::Tag<App>) {
  return record::Describe(
      "App", Field("guid", &App::GUID, kOmitEmpty), Field("name", &App::Name),
      Field("status", &App::Status, kOmitEmpty), Field("type", &App::Type, kOmitEmpty),
      Field("ver", &App::Ver, kOmitEmpty), Field("upVer", &App::UpVer, kOmitEmpty),
      Field("src", &App::Src, kOmitEmpty));
}

// HubSerial goes out under "serial". wanConnections, cvDiagnostics, sysResourceUtilization and
// apps carry kOmitEmpty. createdAt and lastContact have no omit flag, so an unset kZeroTime is
// still written.
constexpr auto JsonFields(record::Tag<Report>) {
  using R = Report;
  return record::Describe(
      "Report", Field("guid", &R::GUID, kOmitEmpty), Field("serial", &R::HubSerial),
      Field("hub_model", &R::HubModel), Field("siteType", &R::SiteType),
      Field("publicIp", &R::PublicIP), Field("uptime", &R::Uptime), Field("osName", &R::OsName),
      Field("osVersion", &R::OsVersion), Field("osKernelVersion", &R::OsKernelVersion),
      Field("cpuModelName", &R::CPUModelName),
      Field("wanConnections", &R::WanConnections, kOmitEmpty),
      Field("cvDiagnostics", &R::CvDiagnostics, kOmitEmpty),
      Field("sysResourceUtilization", &R::SysResourceUtilization, kOmitEmpty),
      Field("hprInterval", &R::HprInterval), Field("apps", &R::Apps, kOmitEmpty),
      Field("createdAt", &R::CreatedAt), Field("lastContact", &R::LastContact));
}

// The endpoint has always sent the last two times with capitals.
constexpr auto JsonFields(record::Tag<Task>) {
  // No Task key has kOmitEmpty. The same list is what record::Read uses in DecodeTasks.
  return record::Describe("Task", Field("guid", &Task::GUID), Field("serial", &Task::Serial),
                          Field("topic", &Task::Topic), Field("payload", &Task::Payload),
                          Field("state", &Task::State), Field("createdAt", &Task::CreatedAt),
                          Field("DeliveredAt", &Task::DeliveredAt),
                          Field("UpdatedAt", &Task::UpdatedAt));
}

// Keys come out in the order of the Report list above, and nested records follow their own lists.
// The writer is moved into Finish, so any error Finish reports is returned as the Result and w is
// not used afterwards.
Result<std::string> EncodeReport(const Report& r) {
  zelk::JsonWriter w(1024);
  record::Write(w, r);
  return std::move(w).Finish();
}

Result<std::vector<Task>> DecodeTasks(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The whitespace test runs only after parsing has failed. An empty or blank body such as "" or
    // " \n" gets the fixed message "unexpected end of JSON input" instead of the parser's own
    // text.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("unexpected end of JSON input");
    }
    return Fail(e.what());
  }
  std::vector<Task> tasks;
  // A literal null body means the endpoint has no tasks: an empty vector is returned, not an
  // error.
  if (doc.is_null()) return tasks;
  // Errors are labelled in record style with an empty name and key, so no prefix is put in front
  // of a failing field.
  const record::Where top{record::ErrorStyle::kRecord, {}, {}};
  // Any other top level, for example an object {} or a number, fails through record::NotRecord
  // under the type name "[]Task".
  if (!doc.is_array()) return std::unexpected(record::NotRecord(doc, top, "[]Task").error());
  // Every slot starts as a default Task, with its times at kZeroTime, before record::Read fills
  // it. The first element that fails aborts the whole decode. For "[{},5]", element 0 reads and
  // element 1 fails, and the Task already read is discarded.
  tasks.resize(doc.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (auto st = record::Read(doc[i], tasks[i], top); !st) return std::unexpected(st.error());
  }
  return tasks;
}

}  // namespace corvane::hub
