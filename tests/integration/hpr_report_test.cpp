/*
 * Checks how HprReportBuilder turns sysorm's three answers and the process diagnostics into the
 * hub report. The answers are full system info, activity and app versions. A fake returns fixed
 * JSON text for each answer and counts requests. The fixture fills the diagnostics, loads the
 * sample answers and writes a model file for the builder to read. Encoded runs hub::EncodeReport
 * and parses the result back in key order, so tests can compare member order as well as values.
 */
#include "integration/hpr_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

namespace corvane::integration {
namespace {

using clients::SysormAppVersionsReport;
using clients::SysormFullSystemInfo;
using clients::SystemActivityInfo;

// sysorm's answers as JSON text; an empty text is a report that fails.
struct FakeReports : clients::SystemReports {
  // Each holds the JSON text one request returns; a test empties one to make that request fail
  // with a timeout.
  std::string full, activity, apps;
  // Counts every request, failed ones included, so a test can see whether the builder stopped
  // asking after a failure.
  int calls = 0;

  template <class T>
  Result<T> Answer(const std::string& json) {
    ++calls;
    if (json.empty()) return Fail("request timed out");
    T out{};
    if (auto st = clients::DecodeSysormJson(json, out); !st) return std::unexpected(st.error());
    return out;
  }
  Result<SysormFullSystemInfo> GetFullSystemInfo() override {
    return Answer<SysormFullSystemInfo>(full);
  }
  Result<SystemActivityInfo> GetSystemActivityReport() override {
    return Answer<SystemActivityInfo>(activity);
  }
  Result<std::vector<SysormAppVersionsReport>> GetAppsVersionReport() override {
    return Answer<std::vector<SysormAppVersionsReport>>(apps);
  }
};

// Two CPUs so the test can see that only the first model name is used; the connection carries its
// own guid, which must not reach the report.
constexpr const char* kFull = R"({
  "osInfo": {
    "cpu": [{"modelName": "ARMv7 rev 10"}, {"modelName": "second"}],
    "host": {"uptime": 86400, "os": "linux", "platform": "debian", "platformVersion": "12.5",
             "kernelVersion": "6.1.0"},
    "wanConnections": [{"guid": "from-sysorm", "interfaceIp": "10.0.0.2", "imsi": "2400",
                        "Stats": {"guid": "sg", "sinr": 7.25, "rxBytes": 9}}]
  }
})";
// No CPU figures here, so the CPU load members of the report stay zero.
constexpr const char* kActivity = R"({
  "hdd": {"total": 100, "free": 75, "used": 25, "usedPercent": 25},
  "mem": {"total": 8, "available": 6, "used": 2, "usedPercent": 25, "swapUsedPercent": 1.5},
  "emmc": {"lifeTimeWriteKilobytes": 77, "preEolInfo": "0x01"}
})";
constexpr const char* kApps =
    R"([{"name": "morvex", "status": "running", "ver": "2.4.1", "update_ver": "2.5.0"}])";

class HprReportTest : public ::testing::Test {
 protected:
  HprReportTest() {
    diag_.SetAppState("RUNNING");
    diag_.MqttTxMsg += 3;
    diag_.TotalStartedSessions += 2;
    reports_.full = kFull;
    reports_.activity = kActivity;
    reports_.apps = kApps;
  }
  // A failed encoding fails the test but still parses an empty object, so the remaining checks
  // run; ordered_json keeps member order for key-list comparisons.
  nlohmann::ordered_json Encoded(const hub::Report& r) {
    auto body = hub::EncodeReport(r);
    EXPECT_TRUE(body);
    return nlohmann::ordered_json::parse(body ? *body : "{}");
  }

  testing::LogCapture cap_;
  testing::TempDir dir_{"hpr-report"};
  metrics::Diagnostics diag_;
  FakeReports reports_;
  // Declared after dir_, so the temporary directory exists before the model file is written; the
  // leading space and the newline test trimming.
  HprReportBuilder builder_{diag_, dir_.Write("model", " tressil-2\n")};
};

TEST_F(HprReportTest, MapsTheThreeReportsAndTheDiagnostics) {
  // 3600 is the interval passed in, echoed back as hprInterval.
  auto body = Encoded(builder_.PrepareHprMessage(reports_, 3600));
  EXPECT_EQ(body["hub_model"], "tressil-2");
  EXPECT_EQ(body["uptime"], 86400);
  // osName joins os, platform and platformVersion with underscores: linux, debian and 12.5 give
  // linux_debian_12.5.
  EXPECT_EQ(body["osName"], "linux_debian_12.5");
  EXPECT_EQ(body["osVersion"], "12.5");
  EXPECT_EQ(body["osKernelVersion"], "6.1.0");
  EXPECT_EQ(body["cpuModelName"], "ARMv7 rev 10");
  EXPECT_EQ(body["hprInterval"], 3600);
  // The connection's own guid is the report's to give, never sysorm's; its statistics are
  // carried whole.
  EXPECT_EQ(body["wanConnections"],
            nlohmann::ordered_json::parse(R"([{"interfaceIp":"10.0.0.2","connectionType":"",
              "interfaceName":"","modemModel":"","modemVersion":"","networkProvider":"",
              "iccid":"","imei":"","imsi":"2400","stats":{"guid":"sg","modemReconnects":0,
              "rsrp":0.0,"rsrq":0.0,"sinr":7.25,"rssi":0.0,"cid":"","mode":"",
              "sessionUptime":0,"txBytes":0,"rxBytes":9}}])"));
  EXPECT_EQ(body["apps"],
            nlohmann::ordered_json::parse(R"([{"name":"morvex","ver":"2.4.1","upVer":"2.5.0"}])"));
  const auto& use = body["sysResourceUtilization"];
  EXPECT_EQ(use["cpuLoad1"], 0);  // no CPU figures
  EXPECT_EQ(use["hddFree"], 75);
  EXPECT_EQ(use["memAvailable"], 6);
  EXPECT_EQ(use["memSwapUsedPercent"], 1.5);
  EXPECT_EQ(use["emmc"], 0);
  EXPECT_EQ(use["emmcInfo"]["lifeTimeWriteKilobytes"], 77);
  EXPECT_EQ(use["emmcInfo"]["preEolInfo"], "0x01");
  EXPECT_EQ(body["cvDiagnostics"]["appState"], "RUNNING");
  EXPECT_EQ(body["cvDiagnostics"]["mqttTxMsg"], 3);
  EXPECT_EQ(body["cvDiagnostics"]["sessionsCounter"], 2);
  EXPECT_EQ(body["cvDiagnostics"]["bridgeUptime"], 0);  // never connected
}

TEST_F(HprReportTest, WhatIsLeftOutWhenPartsFail) {
  // The members written whatever sysorm says.
  const std::vector<std::string> always = {
      "serial",      "hub_model", "siteType",        "publicIp",     "uptime",
      "osName",      "osVersion", "osKernelVersion", "cpuModelName", "cvDiagnostics",
      "hprInterval", "createdAt", "lastContact"};
  std::vector<std::string> withWanAndUse = always;
  withWanAndUse.insert(withWanAndUse.begin() + 9, "wanConnections");
  // Inserting at 9 and then at 11 puts wanConnections after cpuModelName and
  // sysResourceUtilization after cvDiagnostics. That is the order used when the full and activity
  // reports succeed; apps is absent because its answer has another shape.
  withWanAndUse.insert(withWanAndUse.begin() + 11, "sysResourceUtilization");
  struct Case {
    const char* name;
    std::string full, activity, apps;
    int64_t interval;
    std::vector<std::string> keys;
    int calls;  // sysorm requests made
  } cases[] = {
      {"no full report: diagnostics alone, nothing else asked", "", kActivity, kApps, 60, always,
       1},
      {"no activity, no apps, no host", R"({"osInfo":{}})", "", "", 60, always, 3},
      {"an apps answer of another shape", kFull, kActivity, R"({"name":"x"})", -1, withWanAndUse,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Clear();
    // A fresh fake per case, so the call count starts at zero and the fixture's own answers stay
    // untouched.
    FakeReports r;
    r.full = c.full;
    r.activity = c.activity;
    r.apps = c.apps;
    // The third case passes -1 to show that a non-positive interval is written as 0 even when the
    // full report arrives.
    auto body = Encoded(builder_.PrepareHprMessage(r, c.interval));
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    // One call when the full report fails, because activity and apps are asked for only after it;
    // otherwise all three are asked for.
    EXPECT_EQ(r.calls, c.calls);
    // Without the full report, the interval is left out like the rest.
    EXPECT_EQ(body["hprInterval"], c.interval > 0 && !c.full.empty() ? c.interval : 0);
    EXPECT_EQ(cap_.Contains("<hpr> Failed to fetch system info from sysorm.Err:request timed out"),
              c.full.empty());
  }
}

TEST_F(HprReportTest, BridgeUptimeCountsFromTheLastConnection) {
  // Records the connection moment; without it bridgeUptime stays 0, as the first test shows.
  diag_.RegisterConnect();
  const uint64_t up = builder_.GetCvDiagnostics().BridgeUptime;
  EXPECT_LE(up, 1u);  // whole seconds since a moment ago, not since year 1
}

// A readable file is trimmed and a missing file gives hubTMP without a log line. A failed read,
// such as a directory or a 5000-byte file, gives an empty model and a logged error.
TEST_F(HprReportTest, HubModelFile) {
  struct Case {
    const char* name;
    std::string path;
    const char* want;
    bool logged;
  } cases[] = {
      {"trimmed content", dir_.Write("m1", "\t hub-x \r\n"), "hub-x", false},
      {"missing", dir_.File("none"), "hubTMP", false},
      {"a directory", dir_.path(), "", true},
      {"far too long for a model", dir_.Write("m2", std::string(5000, 'm')), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Clear();
    EXPECT_EQ(HprReportBuilder::GetHubModel(c.path), c.want);
    // The log line names the path, so each case checks only its own failure.
    EXPECT_EQ(cap_.Contains("<hpr> HPR service could not detect hub model. Error:read " + c.path),
              c.logged);
  }
}

}  // namespace
}  // namespace corvane::integration
