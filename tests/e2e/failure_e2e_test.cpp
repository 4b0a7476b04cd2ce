// The corvane binary through the failures a hub meets: a broker going away and coming back on
// the same port, a hub registry that fails before it answers, and the restart that a
// configuration update asks of the supervisor (played here by the test).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon.hpp"
#include "support/eventually.hpp"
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

  void WriteConfig(const std::string& prefix, const nlohmann::json& forwarding = nullptr) {
    auto cfg = LoopbackConfig({.localPort = local.port(),
                               .localUser = local.user(),
                               .localPassword = local.password(),
                               .cloudPort = cloud->port(),
                               .certDir = CertDir(),
                               .stateDir = dir.path(),
                               .registrationUrl = registry.Url("/hubs/factory"),
                               .hubId = kHubId,
                               .prefix = prefix});
    if (!forwarding.is_null()) cfg["Forwarding"] = forwarding;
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

  void BootPaired(const nlohmann::json& forwarding = nullptr) {
    MakeCloud();
    InstallHubCertificate();
    WriteConfig(kSiteId, forwarding);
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

// ---- held messages on disk --------------------------------------------------------------------

// An alarm goes first; a routine report is ordinary.
constexpr const char* kAlarmEvt = "pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1";
constexpr const char* kRoutineEvt = "pt:j1/mt:evt/rt:app/rn:brisk_fox/ad:1";

class SpoolE2E : public FailureE2E {
 protected:
  std::string SpoolDir() const { return dir.File("spool"); }

  // A marker no other one contains (JSON keeps brackets as they are).
  static std::string Tag(char kind, int i) { return fmt::format("[{}-{:04}]", kind, i); }

  // Everything of the spool's segment files, concatenated.
  std::string SpoolContent() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(SpoolDir(), ec))
      if (e.path().extension() == ".seg") all += ReadFileText(e.path().string());
    return all;
  }

  // True once every tag is in the spool's files.
  bool OnDisk(const std::vector<std::string>& tags, std::chrono::milliseconds within = 10s) {
    auto until = std::chrono::steady_clock::now() + within;
    do {
      std::string all = SpoolContent();
      if (std::all_of(tags.begin(), tags.end(),
                      [&](const std::string& t) { return all.find(t) != std::string::npos; }))
        return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // The cloud goes away and the daemon has seen it.
  void Outage(LocalSide& side) {
    cloud->Stop();
    ASSERT_TRUE(ConnReport(side.events, "disconnected")) << ReadFileText(log);
  }

  // The markers as they first arrive on the cloud, until all of `expected` are there.
  static std::vector<std::string> Arrivals(MqttPeer& peer, const std::set<std::string>& expected,
                                           std::chrono::milliseconds within = 30s) {
    std::vector<std::string> order;
    std::set<std::string> seen;
    auto until = std::chrono::steady_clock::now() + within;
    while (seen.size() < expected.size() && std::chrono::steady_clock::now() < until) {
      auto m = peer.Next(200ms);
      if (!m) continue;
      auto open = m->payload.find('[');
      auto close = m->payload.find(']', open);
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string tag = m->payload.substr(open, close - open + 1);
      if (seen.insert(tag).second) order.push_back(tag);
      if (!expected.contains(tag)) seen.erase(tag);  // counted apart from the expected ones
    }
    return order;
  }

  uint64_t DiagCounter(LocalSide& side, const char* key) {
    auto diag = Diagnostics(side);
    if (!diag) return ~uint64_t{0};
    return nlohmann::json::parse(diag->ValueObj).value(key, ~uint64_t{0});
  }
};

bool Before(const std::vector<std::string>& order, const std::vector<std::string>& tags) {
  std::vector<size_t> at;
  for (const auto& t : tags) {
    auto it = std::find(order.begin(), order.end(), t);
    if (it == order.end()) return false;
    at.push_back(static_cast<size_t>(it - order.begin()));
  }
  return std::is_sorted(at.begin(), at.end());
}

TEST_F(SpoolE2E, HeldAlarmsSurviveAKillDuringAnOutageAndGoFirst) {
  BootPaired({{"SpoolDir", SpoolDir()}});
  LocalSide side(local);
  Outage(side);

  std::vector<std::string> alarms, routine, all;
  for (int i = 0; i < 60; ++i) {
    const bool alarm = i % 10 == 5;
    std::string tag = Tag(alarm ? 'a' : 'o', i);
    side.device.Publish(alarm ? kAlarmEvt : kRoutineEvt, Zelk("evt.alarm.event", tag));
    (alarm ? alarms : routine).push_back(tag);
    all.push_back(tag);
  }
  ASSERT_TRUE(OnDisk(all)) << ReadFileText(log);
  // Counted once the write is synced and its answer is back on the loop.
  EXPECT_TRUE(testing::Eventually([&] {
    const uint64_t bytes = DiagCounter(side, "SpoolBytes");
    return bytes > 0 && bytes != ~uint64_t{0};
  }));
  struct stat st {};
  ASSERT_EQ(::stat(SpoolDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(SpoolDir())) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }

  daemon.Signal(SIGKILL);
  ASSERT_TRUE(daemon.WaitExit(10s));

  // A write the kill tore, and a record the flash damaged: neither keeps the daemon from
  // starting, and only the damaged record is lost.
  const std::string damaged = routine[10];
  std::filesystem::path tornFile, damagedFile;
  for (const auto& e : std::filesystem::directory_iterator(SpoolDir())) {
    if (e.path().extension() != ".seg") continue;
    std::string text = ReadFileText(e.path().string());
    if (text.find(damaged) != std::string::npos) damagedFile = e.path();
    if (tornFile.empty() || e.path().filename().string() > tornFile.filename().string())
      tornFile = e.path();
  }
  ASSERT_FALSE(damagedFile.empty());
  {
    std::string text = ReadFileText(damagedFile.string());
    text[text.find(damaged) + 2] = 'X';
    std::ofstream(damagedFile, std::ios::binary | std::ios::trunc) << text;
    std::ofstream(tornFile, std::ios::binary | std::ios::app)
        << std::string("\x5a\x5a\x01\x00torn", 8);
  }

  cloud->Start();
  MqttPeer cloudPeer(*cloud);
  cloudPeer.Subscribe(std::string(kSiteId) + "/#");
  const std::string restartedLog = dir.File("corvane-restarted.log");
  Start(daemon, restartedLog);

  std::set<std::string> expected(all.begin(), all.end());
  expected.erase(damaged);
  auto order = Arrivals(cloudPeer, expected);
  for (const auto& t : expected)
    EXPECT_NE(std::find(order.begin(), order.end(), t), order.end()) << t << " lost\n"
                                                                     << ReadFileText(restartedLog);
  EXPECT_EQ(std::find(order.begin(), order.end(), damaged), order.end());
  std::vector<std::string> intact;
  for (const auto& t : routine)
    if (t != damaged) intact.push_back(t);
  EXPECT_TRUE(Before(order, alarms)) << "alarms out of order";
  EXPECT_TRUE(Before(order, intact)) << "routine reports out of order";
  EXPECT_TRUE(Before(order, {alarms.back(), intact.front()})) << "an alarm waited behind";
  EXPECT_TRUE(WaitForText(restartedLog, "Spool opened: "));
  EXPECT_TRUE(WaitForText(restartedLog, "Spool repaired: 1 unreadable records skipped, "))
      << ReadFileText(restartedLog);

  // Sent and confirmed: the spool gives its space back.
  auto until = std::chrono::steady_clock::now() + 20s;
  uint64_t held = 0;
  while ((held = DiagCounter(side, "SpoolBytes")) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held, 0u);
}

// A stop (SIGTERM, as the supervisor and every restart by design do) right after messages came
// in, well within the write interval: they are written before the process ends.
TEST_F(SpoolE2E, AStopWritesWhatIsHeldInMemory) {
  BootPaired({{"SpoolDir", SpoolDir()}});
  std::set<std::string> held;
  {
    LocalSide side(local);
    Outage(side);
    for (int i = 0; i < 20; ++i) {
      held.insert(Tag('o', i));
      side.device.Publish(kRoutineEvt, Zelk("evt.meter.report", Tag('o', i)));
    }
    // Stopped as soon as the daemon has them all, before a write interval has passed.
    const std::string line = std::string("Republishing to topic = ") + kSiteId + "/" + kRoutineEvt;
    auto until = std::chrono::steady_clock::now() + 5s;
    auto count = [&] {
      std::string text = ReadFileText(log);
      size_t n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    while (count() < held.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    daemon.Signal(SIGTERM);
  }
  ASSERT_EQ(daemon.WaitExit(20s), 0);
  EXPECT_TRUE(OnDisk({held.begin(), held.end()}, 1s));

  cloud->Start();
  MqttPeer cloudPeer(*cloud);
  cloudPeer.Subscribe(std::string(kSiteId) + "/#");
  Start(daemon, dir.File("corvane-restarted.log"));
  auto order = Arrivals(cloudPeer, held);
  EXPECT_EQ(order.size(), held.size()) << ReadFileText(dir.File("corvane-restarted.log"));
  EXPECT_TRUE(Before(order, {held.begin(), held.end()}));
}

TEST_F(SpoolE2E, TheDiskBoundDropsTheOldestRoutineReportsAndKeepsTheAlarms) {
  BootPaired({{"SpoolDir", SpoolDir()}, {"SpoolBytes", 1 << 20}});
  LocalSide side(local);
  Outage(side);

  // 1.5 MB of routine reports around three alarms, on a 1 MiB spool.
  std::vector<std::string> alarms, routine;
  const std::string filler(10000, 'r');
  for (int i = 0; i < 150; ++i) {
    if (i == 0 || i == 70 || i == 149) {
      alarms.push_back(Tag('a', i));
      side.device.Publish(kAlarmEvt, Zelk("evt.alarm.event", alarms.back()));
    }
    routine.push_back(Tag('o', i));
    side.device.Publish(kRoutineEvt, Zelk("evt.meter.report", routine.back() + filler));
  }
  ASSERT_TRUE(OnDisk({alarms.back(), routine.back()}));
  std::error_code ec;
  uint64_t onDisk = 0;
  for (const auto& e : std::filesystem::directory_iterator(SpoolDir(), ec))
    onDisk += e.file_size(ec);
  EXPECT_LE(onDisk, uint64_t{1} << 20);

  cloud->Start();
  MqttPeer cloudPeer(*cloud);
  cloudPeer.Subscribe(std::string(kSiteId) + "/#");
  ASSERT_TRUE(ConnReport(side.events, "connected"));
  std::set<std::string> expected(alarms.begin(), alarms.end());
  expected.insert(routine.back());
  auto order = Arrivals(cloudPeer, expected);
  EXPECT_TRUE(Before(order, alarms)) << "an alarm was dropped or out of order";
  EXPECT_TRUE(Before(order, {alarms.back(), routine.back()}));
  EXPECT_EQ(std::find(order.begin(), order.end(), routine.front()), order.end())
      << "the oldest routine report outlived the bound";
  EXPECT_GT(DiagCounter(side, "MsgQueueDropped"), 0u);
}

// Expiry, and a spool that can't be used: both with the link coming back, no restart.
TEST_F(SpoolE2E, ExpiredMessagesAreDroppedAndAnUnusableSpoolHoldsInMemory) {
  struct Case {
    const char* name;
    std::function<nlohmann::json()> forwarding;
    std::chrono::milliseconds outage;
    bool delivered;  // the held messages reach the cloud
    const char* line;
    const char* counter;  // diagnostics counter that counts the held messages, or null
  } cases[] = {
      {"expired after a second",
       [this] {
         return nlohmann::json{{"SpoolDir", SpoolDir()}, {"MessageTtl", 1}};
       },
       2500ms, false,
       "<AWS IoT Core Client> Held messages older than their time to live are dropped",
       "MsgExpired"},
      {"spool under a file",
       [this] {
         return nlohmann::json{{"SpoolDir", ConfigPath() + "/spool"}};
       },
       500ms, true,
       "<AWS IoT Core Client> The spool can't be used, held messages stay in memory: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootPaired(c.forwarding());
    {
      LocalSide side(local);
      Outage(side);
      std::set<std::string> held;
      for (int i = 0; i < 5; ++i) {
        held.insert(Tag('o', i));
        side.device.Publish(kRoutineEvt, Zelk("evt.meter.report", Tag('o', i)));
      }
      std::this_thread::sleep_for(c.outage);
      cloud->Start();
      MqttPeer cloudPeer(*cloud);
      cloudPeer.Subscribe(std::string(kSiteId) + "/#");
      ASSERT_TRUE(ConnReport(side.events, "connected"));
      EXPECT_TRUE(WaitForText(log, c.line)) << ReadFileText(log);
      if (c.delivered) {
        auto order = Arrivals(cloudPeer, held);
        EXPECT_EQ(order.size(), held.size());
      } else {
        // A report sent now arrives; the held ones never do.
        const std::string fresh = Tag('f', 0);
        ASSERT_TRUE(
            Delivered([&] { side.device.Publish(kRoutineEvt, Zelk("evt.meter.report", fresh)); },
                      cloudPeer, std::string(kSiteId) + "/" + kRoutineEvt, fresh));
        auto order = Arrivals(cloudPeer, held, 1s);
        EXPECT_TRUE(order.empty()) << order.front();
      }
      // The daemon's own requests up (a token for the site mirror) may be held and counted too.
      if (c.counter) {
        EXPECT_GE(DiagCounter(side, c.counter), held.size());
      }
    }
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.WaitExit(20s));
    cloud.reset();
    std::filesystem::remove_all(SpoolDir());
    std::filesystem::remove(CertDir() + "/awsiot.crt");
    std::filesystem::remove(CertDir() + "/awsiot.private.key");
    std::filesystem::remove(log);
  }
}

// SIGKILLs at random moments while held messages are written: a message held longer than the
// write interval is never lost, and the daemon always starts again.
TEST_F(SpoolE2E, KillsWhileTheSpoolIsWrittenLoseNothingHeldLongerThanTheWriteInterval) {
  BootPaired({{"SpoolDir", SpoolDir()}});
  std::mt19937 rng(7);
  // Written within a write interval and its sync; the rest is room for a slow disk on a loaded
  // machine (a sync can take a second there).
  constexpr auto kSafe = 2s;
  std::set<std::string> mustArrive, arrived;
  std::vector<std::unique_ptr<MqttPeer>> cloudPeers;
  // Until every message that must arrive has (a broker stopped with deliveries still queued for
  // the test's subscriber would lose them: that is the test's loss, not the daemon's).
  auto collect = [&](std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (bool all = false; !all && std::chrono::steady_clock::now() < until;) {
      for (auto& p : cloudPeers) {
        while (auto m = p->Next(50ms)) {
          auto open = m->payload.find('[');
          auto close = m->payload.find(']', open);
          if (open != std::string::npos && close != std::string::npos)
            arrived.insert(m->payload.substr(open, close - open + 1));
        }
      }
      all = std::includes(arrived.begin(), arrived.end(), mustArrive.begin(), mustArrive.end());
    }
  };
  int n = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      LocalSide side(local);
      Outage(side);
      std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;
      std::atomic<bool> stop{false};
      std::thread publisher([&] {
        while (!stop) {
          std::string tag = Tag(n % 7 == 3 ? 'a' : 'o', n);
          side.device.Publish(n % 7 == 3 ? kAlarmEvt : kRoutineEvt, Zelk("evt.meter.report", tag));
          sent.emplace_back(tag, std::chrono::steady_clock::now());
          ++n;
          std::this_thread::sleep_for(3ms);
        }
      });
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(2500, 3500)(rng)));
      daemon.Signal(SIGKILL);
      const auto killedAt = std::chrono::steady_clock::now();
      stop = true;
      publisher.join();
      ASSERT_TRUE(daemon.WaitExit(10s));
      for (const auto& [tag, at] : sent)
        if (at + kSafe < killedAt) mustArrive.insert(tag);
    }
    // Back up and started again: what the spool held goes out to whoever listens now.
    cloud->Start();
    cloudPeers.push_back(std::make_unique<MqttPeer>(*cloud));
    cloudPeers.back()->Subscribe(std::string(kSiteId) + "/#");
    const size_t mark = LogSize();
    Start(daemon, log);
    ASSERT_TRUE(LogHas("<sysStateH> CV is ready , changing state to RUNNING", mark))
        << "a start refused after a kill";
    collect(30s);
  }
  std::vector<std::string> lost;
  std::set_difference(mustArrive.begin(), mustArrive.end(), arrived.begin(), arrived.end(),
                      std::back_inserter(lost));
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << mustArrive.size() << " lost, first "
                            << lost.front();
  EXPECT_GT(mustArrive.size(), 50u);
}
}  // namespace
}  // namespace corvane::e2e
