/*
 * Tests SysormClient over a test broker, with FakeSysorm answering the three report commands. The
 * fixture's transport subscribes to the sysorm response topic before any client exists. kFast
 * shrinks the client's time unit so that a silent service times out within about a second. The
 * tests cover the records decoded from the fake's default reports, the shape of the requests,
 * members left empty, answers that fail to decode, and the longer wait of the full report.
 */
#include "integration/clients/sysorm_client.hpp"

#include <gtest/gtest.h>

#include "integration/fake_sysorm.hpp"
#include "support/mosquitto.hpp"

namespace corvane::integration::clients {
namespace {

using testing::FakeSysorm;
using testing::SysormAnswer;

// Time-outs count in these units: 60 "seconds" are 1.2 s here.
constexpr zelk::SyncClientTimings kFast{.second = std::chrono::milliseconds(20)};

class SysormClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.Start();
    mqt_ = zelk::NewMqttTransport(loop_, broker_.uri(), "cv-hpr-service", broker_.user(),
                                  broker_.password(), true, 1, 1);
    ASSERT_TRUE(mqt_->Start());
    // Subscribed before any request is sent, so the fake's replies reach the transport the client
    // uses.
    ASSERT_TRUE(mqt_->Subscribe(std::string(kSysormResponseTopic)));
  }
  void TearDown() override { mqt_->Stop(); }

  EventLoop loop_{"sysorm-test"};  // outlives the transport on it
  testing::MosquittoBroker broker_;
  FakeSysorm sysorm_{broker_};
  std::shared_ptr<zelk::MqttTransport> mqt_;
};

// Each expected value comes from FakeSysorm::DefaultFullReport, so the two must change together.
TEST_F(SysormClientTest, FullSystemReport) {
  SysormClient client(mqt_, kFast);
  auto info = client.GetFullSystemInfo();
  ASSERT_TRUE(info) << info.error().text();
  const SystemOsInfo& os = info->OsInfo;
  ASSERT_EQ(os.Cpu.size(), 2u);
  EXPECT_EQ(os.Cpu[0].ModelName, "ARMv7 Processor rev 10 v7l");
  EXPECT_EQ(os.Cpu[0].Mhz, 996);
  // Host is optional and is set only because the default report has a "host" object.
  ASSERT_TRUE(os.Host);
  EXPECT_EQ(os.Host->Uptime, 86400u);
  EXPECT_EQ(os.Host->PlatformVersion, "12.5");
  EXPECT_EQ(os.Host->KernelVersion, "6.1.0-armv7");
  ASSERT_EQ(os.NetInterfaces.size(), 1u);
  EXPECT_EQ(os.NetInterfaces[0].Addrs.at(0).Addr, "192.168.1.2/24");
  ASSERT_EQ(os.WanConnection.size(), 1u);
  EXPECT_EQ(os.WanConnection[0].IMSI, "2400");
  EXPECT_EQ(os.WanConnection[0].Stats.Sinr, 7.25);  // under "stats", not "Stats"
  EXPECT_EQ(os.WanConnection[0].Stats.RxBytes, 2000u);
  EXPECT_EQ(info->Hardware.MobileNetwork.Operator, "Telia");

  auto reqs = sysorm_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request form is checked too: a string value that is empty, and a resp_to that the fake
  // uses for its reply.
  EXPECT_EQ(reqs[0].Type, "cmd.systemos.get_system_report");
  EXPECT_EQ(reqs[0].Service, "sysorm");
  EXPECT_EQ(reqs[0].ValueType, "string");
  EXPECT_EQ(std::get<std::string>(reqs[0].Value), "");
  EXPECT_EQ(reqs[0].ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:corvane/ad:1");
}

TEST_F(SysormClientTest, ActivityAndApplicationReports) {
  SysormClient client(mqt_, kFast);
  auto act = client.GetSystemActivityReport();
  ASSERT_TRUE(act) << act.error().text();
  ASSERT_TRUE(act->Cpu);
  // 0.125 and 39.0625 are exact in binary, so EXPECT_EQ on these doubles cannot fail through
  // rounding.
  EXPECT_EQ(act->Cpu->Load15, 0.125);
  ASSERT_TRUE(act->Hdd);
  EXPECT_EQ(act->Hdd->UsedPercent, 25);
  EXPECT_EQ(act->Mem.UsedPercent, 39.0625);
  EXPECT_EQ(act->Net.ConnectionStats.at(0).Raddr.Port, 40000u);
  EXPECT_EQ(act->Emmc.LifeTimeWriteKilobytes, 123456);

  auto apps = client.GetAppsVersionReport();
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].Name, "morvex");
  EXPECT_EQ((*apps)[0].Version, "2.4.1");
  EXPECT_EQ((*apps)[0].AvailableUpdateVersion, "2.5.0");
}

// cpu given as null leaves the list empty, absent members leave optionals unset and lists empty,
// and a lone mem.total of 5 still decodes.
TEST_F(SysormClientTest, MissingMembersStayEmpty) {
  sysorm_.Answer(testing::kSysormFullReport, {"object", R"({"osInfo":{"cpu":null}})"});
  sysorm_.Answer(testing::kSysormActivityReport, {"object", R"({"mem":{"total":5}})"});
  SysormClient client(mqt_, kFast);
  auto info = client.GetFullSystemInfo();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->OsInfo.WanConnection.empty());
  EXPECT_TRUE(info->OsInfo.Cpu.empty());
  EXPECT_FALSE(info->OsInfo.Host);
  auto act = client.GetSystemActivityReport();
  ASSERT_TRUE(act) << act.error().text();
  EXPECT_FALSE(act->Cpu);
  EXPECT_FALSE(act->Hdd);
  EXPECT_EQ(act->Mem.Total, 5u);
}

// A str_map answer makes the fake send a one-entry map instead of a report. Each of the three
// calls then fails with the same empty-input text.
TEST_F(SysormClientTest, AnswersThatDoNotDecodeAreErrors) {
  for (const char* type :
       {testing::kSysormFullReport, testing::kSysormActivityReport, testing::kSysormAppsReport}) {
    sysorm_.Answer(type, {"str_map", ""});
  }
  SysormClient client(mqt_, kFast);
  EXPECT_EQ(client.GetFullSystemInfo().error().text(), "unexpected end of JSON input");
  EXPECT_EQ(client.GetSystemActivityReport().error().text(), "unexpected end of JSON input");
  EXPECT_EQ(client.GetAppsVersionReport().error().text(), "unexpected end of JSON input");

  // A wrongly typed member and an object where a list belongs also fail; the SysormRecords tests
  // check their exact texts.
  sysorm_.Answer(testing::kSysormFullReport, {"object", R"({"osInfo":{"host":{"uptime":"x"}}})"});
  sysorm_.Answer(testing::kSysormAppsReport, {"object", R"({"name":"not a list"})"});
  EXPECT_FALSE(client.GetFullSystemInfo());
  EXPECT_FALSE(client.GetAppsVersionReport());
}

// With every answer silenced, the full report waits 60 units, which is 60 × 20 ms = 1.2 s, before
// it fails.
TEST_F(SysormClientTest, SilentServiceTimesOut) {
  sysorm_.SilenceAll();
  SysormClient client(mqt_, kFast);
  auto start = std::chrono::steady_clock::now();
  auto info = client.GetFullSystemInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "request timed out");
  // 60 units, not the 30 of the other reports.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60 * kFast.second);
}

}  // namespace
}  // namespace corvane::integration::clients
