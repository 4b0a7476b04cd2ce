// The corvane binary through the failures a hub meets: a broker going away and coming back on
// the same port, a hub registry that fails before it answers, and the restart that a
// configuration update asks of the supervisor (played here by the test).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/daemon.hpp"
#include "support/fake_https.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/tempdir.hpp"
#include "zelk/message.hpp"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::MosquittoBroker;
using testing::MqttPeer;
using testing::ReadFileText;

constexpr const char* kHubId = "hub-fail-1";
constexpr const char* kSiteId = "site-fail-1";
constexpr const char* kOtherSiteId = "site-fail-2";
// A fire alarm goes up under the site prefix, a device command comes down from it.
constexpr const char* kDevEvt = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:3_0";
constexpr const char* kDevCmd = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0";

std::string Zelk(const std::string& type, const std::string& value) {
  return *zelk::NewStringMessage(type, "e2e", value).SerializeToJson();
}

// Sends until `to` receives `marker` on `topic`: a message sent while a link is still being
// restored may be lost, which is what MQTT at QoS 1 over a dropped link allows.
bool Delivered(const std::function<void()>& send, MqttPeer& to, const std::string& topic,
               const std::string& marker, int attempts = 15) {
  for (int i = 0; i < attempts; ++i) {
    send();
    auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = to.NextOn(topic, 200ms);
      if (m && m->payload.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

class FailureE2E : public ::testing::Test {
 protected:
  FailureE2E() : registry(pki) {
    std::filesystem::create_directories(CertDir());
    std::filesystem::create_directories(dir.File("hub"));
    std::filesystem::copy_file(pki.CaCert(), CertDir() + "/root-ca-1.pem");
  }

  std::string CertDir() const { return dir.File("certs"); }
  std::string ConfigPath() const { return dir.File("config.json"); }

  void MakeCloud() {
    std::vector<std::string> allowed = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#",
                                        std::string(kOtherSiteId) + "/#"};
    cloud = std::make_unique<MosquittoBroker>(
        pki, std::vector<testing::BrokerClientRole>{
                 {.cn = kHubId, .allow_subscribe = allowed, .allow_publish = allowed}});
  }

  void InstallHubCertificate() {
    auto files = pki.Client(kHubId);
    std::filesystem::copy_file(files.cert, CertDir() + "/awsiot.crt");
    std::filesystem::copy_file(files.key, CertDir() + "/awsiot.private.key");
  }

  void WriteConfig(const std::string& prefix) {
    auto cfg = LoopbackConfig({.localPort = local.port(),
                               .localUser = local.user(),
                               .localPassword = local.password(),
                               .cloudPort = cloud->port(),
                               .certDir = CertDir(),
                               .stateDir = dir.path(),
                               .registrationUrl = registry.Url("/hubs/factory"),
                               .hubId = kHubId,
                               .prefix = prefix});
    std::ofstream(ConfigPath()) << cfg.dump();
  }

  // The supervisor's start: always the same -c.
  void Start(Daemon& d, const std::string& logPath) {
    d.Start({CORVANE_BINARY, "-c", ConfigPath()}, logPath,
            {"CORVANE_TEST_TIMINGS_SCALE=0.01", "SSL_CERT_FILE=" + pki.CaCert(),
             "CORVANE_TEST_HUB_ROOT=" + dir.File("hub")});
  }

  size_t LogSize() const { return ReadFileText(log).size(); }

  // `text` in the log after byte `from`.
  bool LogHas(const std::string& text, size_t from = 0, std::chrono::milliseconds t = 30s) {
    bool ok = WaitForText(log, text, t, from);
    if (!ok) ADD_FAILURE() << "not in the log: " << text << "\n" << ReadFileText(log).substr(from);
    return ok;
  }

  void BootPaired() {
    MakeCloud();
    InstallHubCertificate();
    WriteConfig(kSiteId);
    Start(daemon, log);
    ASSERT_TRUE(LogHas("<sysStateH> CV is ready , changing state to RUNNING"));
  }

  // The local bus as the hub's services see it: one peer for the bridge's events, one for a
  // device's commands.
  struct LocalSide {
    explicit LocalSide(MosquittoBroker& b) : events(b), device(b) {
      events.Subscribe(kBridgeEvtTopic);
      device.Subscribe(kDevCmd);
    }
    MqttPeer events;
    MqttPeer device;
  };

  // A device report reaches the cloud and a cloud command reaches the device.
  void ExpectForwardingBothWays(LocalSide& side, MqttPeer& cloudPeer, const std::string& tag) {
    const std::string prefix = kSiteId;
    EXPECT_TRUE(Delivered([&] { side.device.Publish(kDevEvt, Zelk("evt.alarm.event", tag)); },
                          cloudPeer, prefix + "/" + kDevEvt, tag))
        << "local->cloud, " << tag;
    EXPECT_TRUE(
        Delivered([&] { cloudPeer.Publish(prefix + "/" + kDevCmd, Zelk("cmd.binary.set", tag)); },
                  side.device, kDevCmd, tag))
        << "cloud->local, " << tag;
  }

  // The bridge answers its local command topic; returns the diagnostics report.
  std::optional<zelk::ZelkMessage> Diagnostics(LocalSide& side) {
    for (int i = 0; i < 15; ++i) {
      side.events.Publish(
          kBridgeCmdTopic,
          *zelk::NewStringMessage("cmd.corvane.get_diagnostics", "corvane", "").SerializeToJson());
      if (auto r = NextZelk(side.events, kBridgeEvtTopic, "evt.corvane.diagnostics_report", 1s))
        return r;
    }
    return std::nullopt;
  }

  // The cloud link report the bridge publishes on the local bus.
  bool ConnReport(MqttPeer& events, const std::string& value) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = NextZelk(events, kBridgeEvtTopic, "evt.cloud.conn_report", 1s);
      if (m && m->GetStringValue().value_or("") == value) return true;
    }
    return false;
  }

  testing::TempDir dir{"corvane-fail-e2e"};
  testing::TestPki pki;
  MosquittoBroker local;
  std::unique_ptr<MosquittoBroker> cloud;
  testing::FakeHttpsServer registry;
  std::string log = dir.File("corvane.log");
  Daemon daemon;
};

TEST_F(FailureE2E, CloudBrokerRestartIsReportedAndForwardingResumes) {
  BootPaired();
  LocalSide side(local);
  {
    MqttPeer cloudPeer(*cloud);
    cloudPeer.Subscribe(std::string(kSiteId) + "/#");
    ExpectForwardingBothWays(side, cloudPeer, "before-cloud-restart");
  }

  const size_t mark = LogSize();
  cloud->Stop();
  ASSERT_TRUE(ConnReport(side.events, "disconnected")) << ReadFileText(log).substr(mark);
  cloud->Start();  // same port, same certificates and roles
  ASSERT_TRUE(ConnReport(side.events, "connected")) << ReadFileText(log).substr(mark);

  // Nothing subscribes for the daemon again but its own re-subscription after the reconnect.
  MqttPeer cloudPeer(*cloud);
  cloudPeer.Subscribe(std::string(kSiteId) + "/#");
  ExpectForwardingBothWays(side, cloudPeer, "after-cloud-restart");

  auto diag = Diagnostics(side);
  ASSERT_TRUE(diag);
  auto record = nlohmann::json::parse(diag->ValueObj);
  EXPECT_EQ(record["ConnectionState"], "CONNECTED");
  EXPECT_EQ(record["ReconnectCounter"], 1);

  EXPECT_TRUE(daemon.Running());
  std::string after = ReadFileText(log).substr(mark);
  EXPECT_NE(after.find("<iotcore> Connection established to MQTT broker "), std::string::npos);
  EXPECT_EQ(after.find(StateLine("CONF_LOADING")), std::string::npos) << "the bridge started over";
}

TEST_F(FailureE2E, LocalBrokerRestartResubscribesBridgeAndCommandTopics) {
  BootPaired();
  MqttPeer cloudPeer(*cloud);
  cloudPeer.Subscribe(std::string(kSiteId) + "/#");
  auto side = std::make_unique<LocalSide>(local);
  ExpectForwardingBothWays(*side, cloudPeer, "before-local-restart");
  ASSERT_TRUE(Diagnostics(*side));

  const size_t mark = LogSize();
  side.reset();
  local.Stop();
  ASSERT_TRUE(LogHas("<Local MQTT Client> Connection lost with MQTT broker. Error: ", mark));
  local.Start();
  ASSERT_TRUE(LogHas("<Local MQTT Client> Connection established to MQTT broker", mark));

  side = std::make_unique<LocalSide>(local);
  ExpectForwardingBothWays(*side, cloudPeer, "after-local-restart");
  auto diag = Diagnostics(*side);
  ASSERT_TRUE(diag) << "the command topic is not subscribed again";
  // The cloud link never dropped.
  EXPECT_EQ(nlohmann::json::parse(diag->ValueObj)["ReconnectCounter"], 0);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(ReadFileText(log).find(StateLine("CONF_LOADING"), mark), std::string::npos);
}

TEST_F(FailureE2E, RegistryErrorsAreRetriedUntilItAnswersProperly) {
  MakeCloud();
  WriteConfig("");
  auto files = pki.Client(kHubId);
  // First command: every try fails. Second: an error, then a body that is no certificate answer.
  for (int i = 0; i < 4; ++i) registry.Enqueue({.status = 500, .body = "registry down"});
  registry.Enqueue({.status = 503, .body = "busy"});
  registry.Enqueue({.status = 200, .body = R"({"Certificate": "-----BEGIN CERT)"});
  registry.Enqueue({.status = 200,
                    .body = nlohmann::json{{"Certificate", ReadFileText(files.cert)},
                                           {"PrivateKey", ReadFileText(files.key)},
                                           {"Status", "ok"},
                                           {"Host", "127.0.0.1"}}
                                .dump()});
  Start(daemon, log);
  ASSERT_TRUE(LogHas("<reg-proc> Registration process successfully connected to local broker"));
  MqttPeer localPeer(local);
  localPeer.Subscribe(kBridgeEvtTopic);
  auto command = [&] {
    auto msg = zelk::NewStrMapMessage(
        "cmd.hub.start_cloud_registration", "corvane",
        {{"hub_id", kHubId}, {"signed_hub_id", "signature-fail-e2e"}, {"model", "m"}});
    localPeer.Publish(kBridgeCmdTopic, *msg.SerializeToJson());
  };
  // The first command may beat the process's subscription: repeat it until it is taken.
  for (int i = 0; i < 10 && registry.RequestCount() == 0; ++i) {
    command();
    registry.WaitForRequests(1, 2s);
  }
  ASSERT_TRUE(registry.WaitForRequests(4, 20s)) << ReadFileText(log);
  ASSERT_TRUE(LogHas("<HubRegV2> can't connect to Cloud Api . Error:"));
  EXPECT_TRUE(LogHas("<HubRegV2> Response status : 500 "));

  size_t mark = LogSize();
  command();
  ASSERT_TRUE(LogHas("<HubRegV2> can't unmarshal response from Backend . Error:", mark));
  EXPECT_EQ(registry.RequestCount(), 6u);
  EXPECT_FALSE(std::filesystem::exists(CertDir() + "/awsiot.crt"));
  EXPECT_FALSE(std::filesystem::exists(CertDir() + "/awsiot.private.key"));
  EXPECT_TRUE(daemon.Running());

  command();
  ASSERT_TRUE(LogHas("<sysStateH> Hub is connected to AWS but is not paired to any site", mark));
  EXPECT_EQ(registry.RequestCount(), 7u);
  EXPECT_EQ(ReadFileText(CertDir() + "/awsiot.crt"), ReadFileText(files.cert));
  EXPECT_EQ(ReadFileText(CertDir() + "/awsiot.private.key"), ReadFileText(files.key));
  auto confirmation = NextZelk(localPeer, kBridgeEvtTopic, "evt.hub.bridge_configured", 20s);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->GetStrMapValue().value_or(zelk::StrMap{})["op"], "hub_registered");
  EXPECT_EQ(ReadFileText(log).find("signature-fail-e2e"), std::string::npos);
  for (const auto& r : registry.Requests())
    EXPECT_EQ(nlohmann::json::parse(r.body)["sig"], "signature-fail-e2e");
}

TEST_F(FailureE2E, ConfigUpdateIsSavedAndTakesEffectAfterTheSupervisorRestart) {
  BootPaired();
  LocalSide side(local);
  MqttPeer cloudPeer(*cloud);
  cloudPeer.Subscribe("#");
  ExpectForwardingBothWays(side, cloudPeer, "old-config");
  ASSERT_NE(ReadFileText(log).find("<msgex> New local msg . topic = "), std::string::npos);

  auto update = zelk::NewObjectMessage(
      "cmd.corvane.update_config", "corvane",
      zelk::ObjectValue::FromJsonText(
          nlohmann::json{{"CloudTopicPrefix", kOtherSiteId}, {"LogLevel", "info"}}.dump()));
  update.Source = "e2e";
  side.events.Publish(kBridgeCmdTopic, *update.SerializeToJson());
  auto reply = NextZelk(side.events, kBridgeEvtTopic, "evt.corvane.config_updated", 20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetStringValue().value_or(""), "ok");
  EXPECT_TRUE(LogHas("Restarting Corvane"));
  ASSERT_EQ(daemon.WaitExit(20s), 0) << "the supervisor restarts only an ended process";

  // Written whole, owner-only, with nothing left beside it.
  auto saved = nlohmann::json::parse(ReadFileText(ConfigPath()));
  EXPECT_EQ(saved["CloudTopicPrefix"], kOtherSiteId);
  EXPECT_EQ(saved["LogLevel"], "info");
  EXPECT_EQ(saved["HubId"], kHubId);
  EXPECT_EQ(saved["Brokers"][0]["Password"], local.password());
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  MqttPeer oldSite(*cloud);
  oldSite.Subscribe(std::string(kSiteId) + "/#");
  const std::string restartedLog = dir.File("corvane-restarted.log");
  Daemon restarted;
  Start(restarted, restartedLog);
  ASSERT_TRUE(WaitForText(restartedLog, "<sysStateH> CV is ready , changing state to RUNNING", 30s))
      << ReadFileText(restartedLog);
  EXPECT_TRUE(
      Delivered([&] { side.device.Publish(kDevEvt, Zelk("evt.alarm.event", "after-update-up")); },
                cloudPeer, std::string(kOtherSiteId) + "/" + kDevEvt, "after-update-up"))
      << ReadFileText(restartedLog);
  EXPECT_TRUE(Delivered(
      [&] {
        cloudPeer.Publish(std::string(kOtherSiteId) + "/" + kDevCmd,
                          Zelk("cmd.binary.set", "after-update-down"));
      },
      side.device, kDevCmd, "after-update-down"));
  // Nothing goes up under the old prefix any more, and the debug lines are gone at info level.
  while (auto m = oldSite.Next(200ms))
    EXPECT_EQ(m->payload.find("after-update-up"), std::string::npos) << m->topic;
  EXPECT_EQ(ReadFileText(restartedLog).find("<msgex> New local msg . topic = "), std::string::npos);
}

}  // namespace
}  // namespace corvane::e2e
