// The corvane binary against real brokers: a plain local mosquitto, a TLS cloud mosquitto whose
// dynamic-security role is the hub's cloud policy, and a fake HTTPS hub registry.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon.hpp"
#include "support/fake_https.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/notify_socket.hpp"
#include "support/pki.hpp"
#include "support/tempdir.hpp"
#include "zelk/message.hpp"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::MosquittoBroker;
using testing::MqttPeer;
using testing::ReadFileText;

// The hub id is used as the certificate's CN, the CN of the cloud broker's role, the cloud topic
// prefix of hub routes and the HubId in the configuration.
constexpr const char* kHubId = "hub-e2e-1";
// The site id used as CloudTopicPrefix when a test starts paired or pairs; uplinks then arrive
// under "site-e2e-1/".
constexpr const char* kSiteId = "site-e2e-1";

// Each test builds the cloud broker itself through MakeCloud, because its allowed and denied
// topics differ per test. MakeCloud must run before WriteConfig, which reads the cloud broker's
// port.
class DaemonE2E : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so pki exists before registry is built from it. The
  // CA copy lets the daemon verify both the TLS cloud broker and the registry, which are signed by
  // the same test PKI.
  DaemonE2E() : registry(pki) {
    std::filesystem::create_directories(CertDir());
    std::filesystem::create_directories(HubRoot());
    // copy_file throws when the target exists, so this works only on the fresh temp dir each test
    // gets.
    std::filesystem::copy_file(pki.CaCert(), CertDir() + "/root-ca-1.pem");
  }

  std::string CertDir() const { return dir.File("certs"); }
  std::string ConfigPath() const { return dir.File("config.json"); }

  // The cloud broker; the hub may use the topics under these prefixes ("hub/#" style filters).
  void MakeCloud(std::vector<std::string> allowed, std::vector<std::string> denied = {}) {
    // The same allowed and denied filters apply to both subscribe and publish for the hub's CN.
    cloud = std::make_unique<MosquittoBroker>(
        pki, std::vector<testing::BrokerClientRole>{{.cn = kHubId,
                                                     .allow_subscribe = allowed,
                                                     .deny_subscribe = denied,
                                                     .allow_publish = allowed,
                                                     .deny_publish = denied}});
  }

  // Each copy_file throws if the file is already there, so call this at most once per test. The
  // registration tests leave it out, so the daemon must fetch the certificate itself.
  void InstallHubCertificate() {
    auto files = pki.Client(kHubId);
    std::filesystem::copy_file(files.cert, CertDir() + "/awsiot.crt");
    std::filesystem::copy_file(files.key, CertDir() + "/awsiot.private.key");
  }

  // A cloudPort of 0 means the cloud broker's own port, and `cloud` must exist then. A nonzero
  // port overrides it; the back-off test passes a port with no listener.
  void WriteConfig(const std::string& prefix, const std::string& siteType = "", int cloudPort = 0) {
    LoopbackHub hub{.localPort = local.port(),
                    .localUser = local.user(),
                    .localPassword = local.password(),
                    .cloudPort = cloudPort ? cloudPort : cloud->port(),
                    .certDir = CertDir(),
                    .stateDir = dir.path(),
                    .registrationUrl = registry.Url("/hubs/factory"),
                    .hubId = kHubId,
                    .prefix = prefix,
                    .siteType = siteType};
    // The temporary stream is closed and flushed at the end of this statement, so the file is
    // complete before StartDaemon runs.
    std::ofstream(ConfigPath()) << LoopbackConfig(hub).dump();
  }

  void StartDaemon(const std::vector<std::string>& extraEnv = {}) {
    // Every run gets these three variables, and extraEnv is appended after them. SSL_CERT_FILE
    // makes the daemon's HTTPS client trust the test CA that signs the fake registry.
    std::vector<std::string> env = {"CORVANE_TEST_TIMINGS_SCALE=0.01",
                                    "SSL_CERT_FILE=" + pki.CaCert(),
                                    "CORVANE_TEST_HUB_ROOT=" + HubRoot()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    daemon.Start({CORVANE_BINARY, "-c", ConfigPath()}, log, env);
  }
  // The hub's own files (site data, marks, model, key store) as the daemon sees them.
  std::string HubRoot() const { return dir.File("hub"); }

  // On a miss it records a non-fatal failure with the whole log and returns false, so callers wrap
  // it in ASSERT_TRUE to stop the test.
  bool LogHas(const std::string& text, std::chrono::milliseconds t = 30s) {
    bool ok = WaitForText(log, text, t);
    if (!ok) ADD_FAILURE() << "not in the log: " << text << "\n" << ReadFileText(log);
    return ok;
  }
  // `texts` appear in this order.
  void ExpectInOrder(const std::vector<std::string>& texts) {
    // The log is read once, without waiting, so callers first wait with LogHas for the last
    // expected line.
    std::string all = ReadFileText(log);
    size_t at = 0;
    for (const auto& t : texts) {
      // Each search starts after the end of the previous match, so a text that appears only before
      // the preceding one fails. For {"A", "B"} over "B…A", B is searched from after A and is not
      // found.
      auto p = all.find(t, at);
      // ASSERT_NE leaves only this helper; the calling test goes on.
      ASSERT_NE(p, std::string::npos) << "missing after offset " << at << ": " << t;
      at = p + t.size();
    }
  }

  nlohmann::json SavedConfig() const { return nlohmann::json::parse(ReadFileText(ConfigPath())); }

  void SendCommand(MqttPeer& peer, const std::string& type, const zelk::StrMap& params) {
    auto msg = zelk::NewStrMapMessage(type, "corvane", params);
    peer.Publish(kBridgeCmdTopic, *msg.SerializeToJson());
  }

  // SIGTERM or SIGINT once running: "disconnected" on the local bus, then exit status 0.
  void ExpectCleanShutdown(MqttPeer& localPeer, int sig = SIGTERM) {
    // The subscription comes before the signal so the "disconnected" event cannot slip past
    // unseen.
    localPeer.Subscribe(kBridgeEvtTopic);
    daemon.Signal(sig);
    bool sawDisconnected = false;
    // Other events are passed over; the loop ends at the first match or after 5 s without any
    // message.
    while (auto m = localPeer.NextOn(kBridgeEvtTopic, 5s)) {
      auto parsed = zelk::NewMessageFromBytes(m->payload);
      if (parsed.ok() && parsed.msg->Type == "evt.cloud.conn_report" &&
          parsed.msg->GetStringValue().value_or("") == "disconnected") {
        sawDisconnected = true;
        break;
      }
    }
    EXPECT_TRUE(sawDisconnected);
    // WaitExit gives 0 for a normal exit; a signal death would give -1.
    EXPECT_EQ(daemon.WaitExit(10s), 0);
  }

  testing::TempDir dir{"corvane-e2e"};
  testing::TestPki pki;
  MosquittoBroker local;
  std::unique_ptr<MosquittoBroker> cloud;
  testing::FakeHttpsServer registry;
  std::string log = dir.File("corvane.log");
  Daemon daemon;
};

TEST_F(DaemonE2E, UnpairedHubRunsWithHubRoutesOnly) {
  MakeCloud({std::string(kHubId) + "/#"});
  InstallHubCertificate();
  WriteConfig("");
  StartDaemon();
  // This is the last line of an unpaired start, so once it is present, ExpectInOrder can read the
  // whole sequence.
  ASSERT_TRUE(LogHas("<sysStateH> Hub is connected to AWS but is not paired to any site"));
  ExpectInOrder({StateLine("CONF_LOADING"), StateLine("CONF_LOADED"), StateLine("CONF_BROKERS"),
                 StateLine("CONFIGURED"), StateLine("CONNECTING"), StateLine("CONNECTED"),
                 StateLine("STARTING_MSG_EX"), StateLine("STARTED_MSG_EX"),
                 StateLine("RUNNING_UNPAIRED")});
  EXPECT_TRUE(LogHas("<ConfLoad> Loading HUB routes"));

  // A cloud command under the hub prefix comes down to the local bus.
  MqttPeer localPeer(local);
  // The subscription is made before the cloud publishes, so the forwarded command cannot arrive
  // before the peer listens.
  localPeer.Subscribe("pt:j1/mt:cmd/rt:app/rn:e2e/ad:1");
  MqttPeer cloudPeer(*cloud);
  auto cmd = zelk::NewStringMessage("cmd.e2e.ping", "e2e", "x");
  // The cloud topic is the hub id, "/", then the local topic; the local peer expects it with the
  // prefix removed.
  cloudPeer.Publish(std::string(kHubId) + "/pt:j1/mt:cmd/rt:app/rn:e2e/ad:1",
                    *cmd.SerializeToJson());
  EXPECT_TRUE(localPeer.NextOn("pt:j1/mt:cmd/rt:app/rn:e2e/ad:1", 10s));

  // Start-up still waits for RUNNING: no signal handler yet, so SIGTERM has its default effect.
  daemon.Signal(SIGTERM);
  // -1 means ended by a signal, so the default SIGTERM action killed the process.
  EXPECT_EQ(daemon.WaitExit(10s), -1);
}

TEST_F(DaemonE2E, PairedHubRunsForwardsAndStopsOnSigtermOrSigint) {
  MakeCloud({std::string(kHubId) + "/#", std::string(kSiteId) + "/#"});
  InstallHubCertificate();
  WriteConfig(kSiteId);
  // The same fixture runs the daemon twice. The previous run has ended through
  // ExpectCleanShutdown, which Daemon::Start requires before it is called again.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // Each round writes its own log, named by the signal number, so LogHas and ExpectInOrder
    // cannot match lines from the first round.
    log = dir.File(fmt::format("corvane-{}.log", sig));
    // As systemd runs it: READY=1 once forwarding, STOPPING=1 when told to stop.
    testing::NotifySocket manager;
    StartDaemon({"NOTIFY_SOCKET=" + manager.Address()});
    ASSERT_TRUE(LogHas("<sysStateH> CV is ready , changing state to RUNNING"));
    auto ready = manager.NextContaining("READY=1");
    ASSERT_TRUE(ready);
    // The whole READY datagram is compared, so any extra or reordered field fails the check.
    EXPECT_EQ(*ready, "READY=1\nSTATUS=RUNNING: forwarding");
    ExpectInOrder({StateLine("CONF_LOADING"), StateLine("CONNECTED"), StateLine("STARTED_MSG_EX"),
                   StateLine("RUNNING")});
    EXPECT_TRUE(LogHas("<ConfLoad> Loading DEFAULT routes"));

    MqttPeer cloudPeer(*cloud);
    cloudPeer.Subscribe(std::string(kSiteId) + "/#");
    MqttPeer localPeer(local);
    const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:3_0";
    auto evt = zelk::NewStringMessage("evt.alarm.event", "alarm_fire", "fire");
    localPeer.Publish(topic, *evt.SerializeToJson());
    // Uplinks arrive under the site prefix, as "site-e2e-1/" followed by the local topic.
    auto up = cloudPeer.NextOn(std::string(kSiteId) + "/" + topic, 10s);
    ASSERT_TRUE(up);
    auto parsed = zelk::NewMessageFromBytes(up->payload);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.msg->Type, "evt.alarm.event");
    ExpectCleanShutdown(localPeer, sig);
    EXPECT_TRUE(manager.NextContaining("STOPPING=1"));
    EXPECT_TRUE(LogHas(
        "<main> ---------- Received SIGTERM signal, stopping message exchange ------------------"));
  }
}

TEST_F(DaemonE2E, UnregisteredHubRegistersReconnectsAndConfirms) {
  MakeCloud({std::string(kHubId) + "/#"});
  // No certificate is installed, so the daemon has to register with the registry before it can
  // reach the cloud.
  WriteConfig("");
  auto files = pki.Client(kHubId);
  // The one queued answer carries the hub's test certificate and key, with the cloud host set to
  // loopback.
  registry.Enqueue({.status = 200,
                    .body = nlohmann::json{{"Certificate", ReadFileText(files.cert)},
                                           {"PrivateKey", ReadFileText(files.key)},
                                           {"Status", "ok"},
                                           {"Host", "127.0.0.1"}}
                                .dump()});
  StartDaemon();
  ASSERT_TRUE(LogHas("<reg-proc> Registration process successfully connected to local broker"));
  MqttPeer localPeer(local);
  localPeer.Subscribe(kBridgeEvtTopic);
  // The command may beat the process's subscription: the sender repeats it until it is taken.
  for (int i = 0; i < 10 && registry.RequestCount() == 0; ++i) {
    SendCommand(localPeer, "cmd.hub.start_cloud_registration",
                {{"hub_id", kHubId}, {"signed_hub_id", "signature-e2e"}, {"model", "m"}});
    registry.WaitForRequests(1, 2s);
  }
  ASSERT_TRUE(registry.WaitForRequests(1, 20s)) << ReadFileText(log);
  // The signed hub id from the command reaches the registry in the "sig" field.
  EXPECT_EQ(nlohmann::json::parse(registry.Requests()[0].body)["sig"], "signature-e2e");
  ASSERT_TRUE(LogHas("<sysStateH> Hub is connected to AWS but is not paired to any site"));
  ExpectInOrder({StateLine("REG_V2"), StateLine("REGISTERED"), StateLine("CONF_LOADING"),
                 StateLine("CONNECTED"), StateLine("RUNNING_UNPAIRED")});
  // The certificate and key from the answer are written to the same file names that
  // InstallHubCertificate uses.
  EXPECT_EQ(ReadFileText(CertDir() + "/awsiot.crt"), ReadFileText(files.cert));
  EXPECT_EQ(ReadFileText(CertDir() + "/awsiot.private.key"), ReadFileText(files.key));
  EXPECT_EQ(SavedConfig()["HubId"], kHubId);

  bool confirmed = false;
  // The first bridge_configured event decides the result; the loop gives up after 10 s without any
  // event.
  while (auto m = localPeer.NextOn(kBridgeEvtTopic, 10s)) {
    auto parsed = zelk::NewMessageFromBytes(m->payload);
    if (parsed.ok() && parsed.msg->Type == "evt.hub.bridge_configured") {
      confirmed = parsed.msg->GetStrMapValue().value_or(zelk::StrMap{})["op"] == "hub_registered";
      break;
    }
  }
  EXPECT_TRUE(confirmed);
  // The signature must appear in no log line.
  EXPECT_EQ(ReadFileText(log).find("signature-e2e"), std::string::npos);
}

TEST_F(DaemonE2E, CloudConnectBacksOffWithGrowingPauses) {
  MakeCloud({std::string(kHubId) + "/#"});
  InstallHubCertificate();
  // This port has no listener, so every cloud connect fails and the retry back-off shows in the
  // log.
  WriteConfig("", "", testing::FreeLoopbackPort());  // nobody listens there
  StartDaemon();
  // The pause grows with each attempt: 110, 120 and then 140 ms for attempts 1 to 3. Waiting for
  // the third line lets the order check find all earlier ones.
  ASSERT_TRUE(LogHas("<sysStateH> Retrying after 140ms, attempt = 3.000000 "));
  ExpectInOrder({"<sysStateH> Failed to connect to AWS IoT Core . Error : ",
                 "<sysStateH> Retrying after 110ms, attempt = 1.000000 ",
                 "<sysStateH> Retrying after 120ms, attempt = 2.000000 ",
                 "<sysStateH> Retrying after 140ms, attempt = 3.000000 "});
}

class PairingE2E : public DaemonE2E {
 protected:
  // Each test boots through this helper with its own prefix and cloud policy.
  void Boot(const std::string& prefix, std::vector<std::string> allowed,
            std::vector<std::string> denied = {}) {
    MakeCloud(std::move(allowed), std::move(denied));
    InstallHubCertificate();
    WriteConfig(prefix);
    StartDaemon();
    // Unpaired and paired starts end on different log lines, so the prefix decides which one to
    // wait for.
    ASSERT_TRUE(LogHas(prefix.empty() ? "not paired to any site" : "CV is ready"));
    // The local peer is created only after the daemon is up, so tests can subscribe and send
    // commands at once.
    localPeer = std::make_unique<MqttPeer>(local);
  }
  std::unique_ptr<MqttPeer> localPeer;
};

TEST_F(PairingE2E, AddToSitePairsWithTheMduTable) {
  Boot("", {std::string(kHubId) + "/#", std::string(kSiteId) + "/#"});
  // Site type "mdu" selects the MDU route table, which ExpectInOrder checks next.
  SendCommand(*localPeer, "cmd.hub.add_to_site", {{"site-id", kSiteId}, {"site-type", "mdu"}});
  ASSERT_TRUE(LogHas("<sysStateH> CV is ready , changing state to RUNNING"));
  ExpectInOrder({StateLine("ADDING_TO_SITE"), std::string("<sysStateH> site-id = ") + kSiteId,
                 "<ConfLoad> Loading MDU routes", StateLine("RUNNING")});
  auto saved = SavedConfig();
  EXPECT_EQ(saved["CloudTopicPrefix"], kSiteId);
  EXPECT_EQ(saved["SiteType"], "mdu");
  // Pairing saves the prefix, the site type and backend version 2 back into the configuration
  // file.
  EXPECT_EQ(saved["BackendVersion"], 2);
  // The hub's site file is written under the test hub root, never at the real path.
  EXPECT_EQ(ReadFileText(HubRoot() + "/site.data"), kSiteId);
}

TEST_F(PairingE2E, AddToSiteRefusedByThePolicyResetsToUnpaired) {
  // The site prefix is denied for both publish and subscribe, so the broker refuses the site
  // topics after the hub asks to pair.
  Boot("", {std::string(kHubId) + "/#"}, {std::string(kSiteId) + "/#"});
  SendCommand(*localPeer, "cmd.hub.add_to_site", {{"site-id", kSiteId}});
  ASSERT_TRUE(LogHas("<sysStateH> The gateway has incompatible AWS IoT security policy 1"));
  ASSERT_TRUE(LogHas(StateLine("RESETTING_TO_UNPAIRED")));
  EXPECT_TRUE(LogHas("<sysStateH> ----- Resetting hub to UNPAIRED state and Backend V2.Attempt 0"));
}

TEST_F(PairingE2E, RemoveFromSiteWithFactoryResetSendsItBeforeLeaving) {
  Boot(kSiteId, {std::string(kHubId) + "/#", std::string(kSiteId) + "/#"});
  // This subscription is made before the command, so the factory-reset request sent to that
  // service is caught.
  localPeer->Subscribe("pt:j1/mt:cmd/rt:app/rn:morvex/ad:1");
  SendCommand(*localPeer, "cmd.hub.remove_from_site",
              {{"site-id", kSiteId}, {"mode", "remove_and_factory_reset"}});
  auto reset = localPeer->NextOn("pt:j1/mt:cmd/rt:app/rn:morvex/ad:1", 20s);
  ASSERT_TRUE(reset);
  auto parsed = zelk::NewMessageFromBytes(reset->payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.msg->Type, "cmd.pd7.request");
  // The request body is compared as an exact string, so key order and spacing matter.
  EXPECT_EQ(parsed.msg->ValueObj,
            R"({"cmd":"delete","component":"config","param":{},"requestId":1000})");
  ASSERT_TRUE(LogHas("<sysStateH> Hub is connected to AWS but is not paired to any site"));
  ExpectInOrder({StateLine("REMOVING_FROM_SITE"), "<ConfLoad> Loading HUB routes",
                 "<msgex> Morvex FACTORY RESET command was sent ", StateLine("RUNNING_UNPAIRED")});
  // Leaving the site empties the saved prefix, which means unpaired on the next start.
  EXPECT_EQ(SavedConfig()["CloudTopicPrefix"], "");
}

}  // namespace
}  // namespace corvane::e2e
