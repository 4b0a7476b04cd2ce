#include "hub/report.hpp"

#include <nlohmann/json.hpp>

#include "app/json_read.hpp"
#include "zelk/json_write.hpp"

namespace corvane::hub {
namespace {

using zelk::JsonWriter;

void OmitEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

void WriteWan(JsonWriter& w, const WanConnection& c) {
  w.BeginObject();
  OmitEmpty(w, "guid", c.GUID);
  w.Field("interfaceIp", c.InterfaceIP)
      .Field("connectionType", c.ConnectionType)
      .Field("interfaceName", c.InterfaceName)
      .Field("modemModel", c.ModemModel)
      .Field("modemVersion", c.ModemVersion)
      .Field("networkProvider", c.NetworkProvider)
      .Field("iccid", c.ICCID)
      .Field("imei", c.IMEI)
      .Field("imsi", c.IMSI)
      .Key("stats");
  WriteWanStats(w, c.Stats);
  w.EndObject();
}

void WriteDiagnostics(JsonWriter& w, const CvDiagnostics& d) {
  w.BeginObject();
  OmitEmpty(w, "guid", d.GUID);
  OmitEmpty(w, "reportGuid", d.ReportGUID);
  w.Field("appState", d.AppState)
      .Field("connectionState", d.ConnectionState)
      .Field("env", d.Env)
      .Field("backendVersion", d.BackendVersion)
      .Field("mqttTxBytes", d.MqttTxBytes)
      .Field("mqttRxBytes", d.MqttRxBytes)
      .Field("mqttTxMsg", d.MqttTxMsg)
      .Field("mqttRxMsg", d.MqttRxMsg)
      .Field("mqttTxMsg1H", d.MqttTxMsg1H)
      .Field("mqttRxMsg1H", d.MqttRxMsg1H)
      .Field("mqttTxMsg1D", d.MqttTxMsg1D)
      .Field("mqttRxMsg1D", d.MqttRxMsg1D)
      .Field("bridgeUptime", d.BridgeUptime)
      .Field("reconnectCounter", d.ReconnectCounter)
      .Field("msgDropped", d.MsgDropped)
      .Field("sessionsCounter", d.SessionsCounter)
      .EndObject();
}

void WriteUtilization(JsonWriter& w, const SysResourceUtilization& s) {
  w.BeginObject();
  OmitEmpty(w, "guid", s.GUID);
  OmitEmpty(w, "reportGuid", s.ReportGUID);
  w.Field("cpuLoad1", s.CpuLoad1)
      .Field("cpuLoad5", s.CpuLoad5)
      .Field("cpuLoad15", s.CpuLoad15)
      .Field("hddTotal", s.HddTotal)
      .Field("hddFree", s.HddFree)
      .Field("hddUsed", s.HddUsed)
      .Field("hddUsedPercent", s.HddUsedPercent)
      .Field("memTotal", s.MemTotal)
      .Field("memAvailable", s.MemAvailable)
      .Field("memUsed", s.MemUsed)
      .Field("memUsedPercent", s.MemUsedPercent)
      .Field("memFree", s.MemFree)
      .Field("memSwapTotal", s.MemSwapTotal)
      .Field("memSwapUsed", s.MemSwapUsed)
      .Field("memSwapFree", s.MemSwapFree)
      .Field("memSwapUsedPercent", s.MemSwapUsedPercent)
      .Field("emmc", s.Emmc)
      .Key("emmcInfo")
      .BeginObject()
      .Field("lifeTimeWriteKilobytes", s.EmmcInfo.LifeTimeWriteKilobytes)
      .Field("lifeTimeEstimateTypeA", s.EmmcInfo.LifeTimeEstimateTypeA)
      .Field("lifeTimeEstimateTypeB", s.EmmcInfo.LifeTimeEstimateTypeB)
      .Field("preEolInfo", s.EmmcInfo.PreEOLInfo)
      .EndObject()
      .EndObject();
}

void WriteApp(JsonWriter& w, const App& a) {
  w.BeginObject();
  OmitEmpty(w, "guid", a.GUID);
  w.Field("name", a.Name);
  OmitEmpty(w, "status", a.Status);
  OmitEmpty(w, "type", a.Type);
  OmitEmpty(w, "ver", a.Ver);
  OmitEmpty(w, "upVer", a.UpVer);
  OmitEmpty(w, "src", a.Src);
  w.EndObject();
}

std::string TimeText(TimePoint t) {
  return FormatRfc3339Nano(t, TimeZone::Local);
}

Status ReadTime(const nlohmann::json& obj, std::string_view key, TimePoint& out) {
  std::string text;
  if (auto st = app::jsonread::Read(obj, "Task", key, text); !st) return st;
  if (text.empty()) return {};
  auto t = ParseRfc3339(text);
  if (!t) return Fail(fmt::format("parsing time \"{}\": {}", text, t.error()));
  out = *t;
  return {};
}

Result<Task> DecodeTask(const nlohmann::json& j) {
  Task t;
  if (j.is_null()) return t;
  if (!j.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Task", app::jsonread::KindName(j)));
  }
  namespace jr = app::jsonread;
  for (auto st :
       {jr::Read(j, "Task", "guid", t.GUID), jr::Read(j, "Task", "serial", t.Serial),
        jr::Read(j, "Task", "topic", t.Topic), jr::Read(j, "Task", "payload", t.Payload),
        jr::Read(j, "Task", "state", t.State), ReadTime(j, "createdAt", t.CreatedAt),
        ReadTime(j, "DeliveredAt", t.DeliveredAt), ReadTime(j, "UpdatedAt", t.UpdatedAt)}) {
    if (!st) return std::unexpected(st.error());
  }
  return t;
}

}  // namespace

void WriteWanStats(JsonWriter& w, const WanStats& s) {
  w.BeginObject();
  OmitEmpty(w, "guid", s.GUID);
  OmitEmpty(w, "connectionGUID", s.ConnectionGUID);
  w.Field("modemReconnects", s.ModemReconnects)
      .Field("rsrp", s.Rsrp)
      .Field("rsrq", s.Rsrq)
      .Field("sinr", s.Sinr)
      .Field("rssi", s.Rssi)
      .Field("cid", s.Cid)
      .Field("mode", s.Mode)
      .Field("sessionUptime", s.SessionUptime)
      .Field("txBytes", s.TxBytes)
      .Field("rxBytes", s.RxBytes)
      .EndObject();
}

void WriteReport(JsonWriter& w, const Report& r) {
  w.BeginObject();
  OmitEmpty(w, "guid", r.GUID);
  w.Field("serial", r.HubSerial)
      .Field("hub_model", r.HubModel)
      .Field("siteType", r.SiteType)
      .Field("publicIp", r.PublicIP)
      .Field("uptime", r.Uptime)
      .Field("osName", r.OsName)
      .Field("osVersion", r.OsVersion)
      .Field("osKernelVersion", r.OsKernelVersion)
      .Field("cpuModelName", r.CPUModelName);
  if (!r.WanConnections.empty()) {
    w.Key("wanConnections").BeginArray();
    for (const auto& c : r.WanConnections) WriteWan(w, c);
    w.EndArray();
  }
  if (r.CvDiagnostics) {
    w.Key("cvDiagnostics");
    WriteDiagnostics(w, *r.CvDiagnostics);
  }
  if (r.SysResourceUtilization) {
    w.Key("sysResourceUtilization");
    WriteUtilization(w, *r.SysResourceUtilization);
  }
  w.Field("hprInterval", r.HprInterval);
  if (!r.Apps.empty()) {
    w.Key("apps").BeginArray();
    for (const auto& a : r.Apps) WriteApp(w, a);
    w.EndArray();
  }
  w.Field("createdAt", TimeText(r.CreatedAt)).Field("lastContact", TimeText(r.LastContact));
  w.EndObject();
}

Result<std::string> EncodeReport(const Report& r) {
  JsonWriter w(1024);
  WriteReport(w, r);
  return std::move(w).Finish();
}

Result<std::vector<Task>> DecodeTasks(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("unexpected end of JSON input");
    }
    return Fail(e.what());
  }
  std::vector<Task> tasks;
  if (doc.is_null()) return tasks;
  if (!doc.is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into []Task", app::jsonread::KindName(doc)));
  }
  tasks.reserve(doc.size());
  for (const auto& item : doc) {
    auto t = DecodeTask(item);
    if (!t) return std::unexpected(t.error());
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

}  // namespace corvane::hub
