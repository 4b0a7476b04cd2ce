/*
 * Checks the hub report codec: EncodeReport's exact JSON for a report with only diagnostics and
 * for a full one, and DecodeTasks on the task list the report endpoint answers with, including its
 * error texts. Expected strings are compared whole, so field order, empty strings, zeros and the
 * default time text are all checked.
 */
#include "hub/report.hpp"

#include <gtest/gtest.h>

namespace corvane::hub {
namespace {

// Empty texts and zero numbers are still written. wanConnections, sysResourceUtilization and apps
// are left out when unset. An unset time is written as 0001-01-01T00:00:00Z.
TEST(ReportJson, DiagnosticsOnlyReportKeepsEmptyTextsAndZeroTimes) {
  Report r;
  CvDiagnostics d;
  d.AppState = "RUNNING";
  d.ConnectionState = "CONNECTED";
  d.Env = "prod";
  d.BackendVersion = 2;
  d.MqttTxBytes = 10;
  d.MqttRxBytes = 20;
  d.MqttTxMsg = 1;
  d.MqttRxMsg = 2;
  d.BridgeUptime = 3600;
  d.ReconnectCounter = 4;
  d.MsgDropped = 5;
  d.SessionsCounter = 6;
  r.CvDiagnostics = d;
  EXPECT_EQ(*EncodeReport(r),
            R"({"serial":"","hub_model":"","siteType":"","publicIp":"","uptime":0,"osName":"",)"
            R"("osVersion":"","osKernelVersion":"","cpuModelName":"","cvDiagnostics":{)"
            R"("appState":"RUNNING","connectionState":"CONNECTED","env":"prod","backendVersion":2,)"
            R"("mqttTxBytes":10,"mqttRxBytes":20,"mqttTxMsg":1,"mqttRxMsg":2,"mqttTxMsg1H":0,)"
            R"("mqttRxMsg1H":0,"mqttTxMsg1D":0,"mqttRxMsg1D":0,"bridgeUptime":3600,)"
            R"("reconnectCounter":4,"msgDropped":5,"sessionsCounter":6},"hprInterval":0,)"
            R"("createdAt":"0001-01-01T00:00:00Z","lastContact":"0001-01-01T00:00:00Z"})");
}

// Only a few fields are set. Nested WAN stats, resources and eMMC info are written in full with
// zeros for the rest. The app that has only a name is written as just that name, so its empty
// fields are dropped.
TEST(ReportJson, FullReportInFieldOrder) {
  Report r;
  r.HubModel = "tressil-2";
  r.Uptime = 12345;
  r.OsName = "linux_debian_12.5";
  r.OsVersion = "12.5";
  r.OsKernelVersion = "6.1.0";
  r.CPUModelName = "ARMv7 Processor rev 10";
  WanConnection wan;
  wan.InterfaceIP = "10.0.0.2";
  wan.ConnectionType = "lte";
  wan.IMSI = "2400";
  wan.Stats.Rsrp = -95.5;
  wan.Stats.Mode = "LTE";
  wan.Stats.TxBytes = 7;
  r.WanConnections.push_back(wan);
  r.SysResourceUtilization.emplace();
  r.SysResourceUtilization->CpuLoad1 = 0.25;
  r.SysResourceUtilization->MemUsedPercent = 41.5;
  r.SysResourceUtilization->EmmcInfo.PreEOLInfo = "0x01";
  r.HprInterval = 3600;
  App morvex;
  morvex.Name = "morvex";
  morvex.Ver = "1.2.0";
  morvex.UpVer = "1.3.0";
  App sysorm;
  sysorm.Name = "sysorm";
  r.Apps = {morvex, sysorm};

  EXPECT_EQ(
      *EncodeReport(r),
      R"({"serial":"","hub_model":"tressil-2","siteType":"","publicIp":"","uptime":12345,)"
      R"("osName":"linux_debian_12.5","osVersion":"12.5","osKernelVersion":"6.1.0",)"
      R"("cpuModelName":"ARMv7 Processor rev 10","wanConnections":[{"interfaceIp":"10.0.0.2",)"
      R"("connectionType":"lte","interfaceName":"","modemModel":"","modemVersion":"",)"
      R"("networkProvider":"","iccid":"","imei":"","imsi":"2400","stats":{"modemReconnects":0,)"
      R"("rsrp":-95.5,"rsrq":0,"sinr":0,"rssi":0,"cid":"","mode":"LTE","sessionUptime":0,)"
      R"("txBytes":7,"rxBytes":0}}],"sysResourceUtilization":{"cpuLoad1":0.25,"cpuLoad5":0,)"
      R"("cpuLoad15":0,"hddTotal":0,"hddFree":0,"hddUsed":0,"hddUsedPercent":0,"memTotal":0,)"
      R"("memAvailable":0,"memUsed":0,"memUsedPercent":41.5,"memFree":0,"memSwapTotal":0,)"
      R"("memSwapUsed":0,"memSwapFree":0,"memSwapUsedPercent":0,"emmc":0,"emmcInfo":{)"
      R"("lifeTimeWriteKilobytes":0,"lifeTimeEstimateTypeA":"","lifeTimeEstimateTypeB":"",)"
      R"("preEolInfo":"0x01"}},"hprInterval":3600,"apps":[{"name":"morvex","ver":"1.2.0",)"
      R"("upVer":"1.3.0"},{"name":"sysorm"}],"createdAt":"0001-01-01T00:00:00Z",)"
      R"("lastContact":"0001-01-01T00:00:00Z"})");
}

// Keys match without regard to case, as TOPIC shows, and unknown keys such as extra are ignored. A
// null DeliveredAt is accepted, and both an empty list and a JSON null decode to no tasks.
TEST(ReportTasks, DecodesTheEndpointAnswer) {
  auto tasks = DecodeTasks(
      R"([{"guid":"g1","serial":"s","topic":"pt:j1/mt:cmd/rt:app/rn:x/ad:1","payload":"{}",)"
      R"("state":"new","createdAt":"2024-03-05T14:07:09Z","DeliveredAt":null,"extra":[1]},)"
      R"({"TOPIC":"t2"}])");
  ASSERT_TRUE(tasks) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].Topic, "pt:j1/mt:cmd/rt:app/rn:x/ad:1");
  EXPECT_EQ((*tasks)[0].Payload, "{}");
  EXPECT_FALSE(IsZeroTime((*tasks)[0].CreatedAt));
  EXPECT_EQ((*tasks)[1].Topic, "t2");

  EXPECT_TRUE(DecodeTasks("[]")->empty());
  EXPECT_TRUE(DecodeTasks("null")->empty());
}

// Every body must fail. The truncated last body is only checked for failing; its error text is not
// compared.
TEST(ReportTasks, AnythingButAListOfTasksIsAnError) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"topic\":\"t\"}", "json: cannot unmarshal object into []Task"},
      {"[1]", "json: cannot unmarshal number into Task"},
      {"[{\"payload\":5}]", "json: cannot unmarshal number 5 into Task.payload of type string"},
      {"[{\"createdAt\":\"yesterday\"}]", "parsing time \"yesterday\""},
      {"[{\"topic\":\"t\"}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeTasks(c.body);
    ASSERT_FALSE(r) << c.body;
    if (c.error != nullptr) {
      EXPECT_TRUE(r.error().Contains(c.error)) << r.error().text();
    }
  }
}

// The whole texts, as the report service logs them.
TEST(ReportTasks, ErrorTextsNameTheTaskField) {
  // Texts ending in ': ' are checked as prefixes only, and the rest must match exactly. The field
  // named is Task's own spelling, so key updatedat is reported as Task.UpdatedAt.
  const std::pair<const char*, const char*> cases[] = {
      {"5", "json: cannot unmarshal number into []Task"},
      {"\"x\"", "json: cannot unmarshal string into []Task"},
      {"[true]", "json: cannot unmarshal bool into Task"},
      {R"([{"guid":1.5}])", "json: cannot unmarshal number 1.5 into Task.guid of type string"},
      {R"([{"STATE":{}}])", "json: cannot unmarshal object into Task.state of type string"},
      {R"([{"serial":"s"},{"topic":[]}])",
       "json: cannot unmarshal array into Task.topic of type string"},
      {R"([{"createdAt":5}])",
       "json: cannot unmarshal number 5 into Task.createdAt of type string"},
      {R"([{"updatedat":false}])",
       "json: cannot unmarshal bool into Task.UpdatedAt of type string"},
      {R"([{"DeliveredAt":"2024-13-05T14:07:09Z"}])", "parsing time \"2024-13-05T14:07:09Z\": "},
  };
  for (const auto& [body, want] : cases) {
    auto r = DecodeTasks(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
    if (!std::string_view(want).ends_with(": ")) {
      EXPECT_EQ(r.error().text(), want);
    }
  }
  // Null elements and null values decode to zero fields, and an empty createdAt decodes to zero
  // time. An offset time keeps its fraction: 14:07:09.5 at +01:00 formats in UTC as 13:07:09.5Z.
  auto tasks = DecodeTasks(
      R"([null,{"topic":null,"createdAt":"","UPDATEDAT":"2024-03-05T14:07:09.5+01:00"}])");
  ASSERT_TRUE(tasks) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_TRUE(IsZeroTime((*tasks)[0].CreatedAt));
  EXPECT_TRUE(IsZeroTime((*tasks)[1].CreatedAt));
  EXPECT_EQ(FormatRfc3339Nano((*tasks)[1].UpdatedAt, TimeZone::Utc), "2024-03-05T13:07:09.5Z");
}

}  // namespace
}  // namespace corvane::hub
