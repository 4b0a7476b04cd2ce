// corvane-ctl against the real daemon on loopback brokers: a plain local mosquitto and a TLS
// cloud mosquitto whose dynamic-security role is the hub's cloud policy.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/daemon.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "zelk/message.hpp"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::MosquittoBroker;
using testing::MqttPeer;
using testing::ReadFileText;

constexpr const char* kHubId = "hub-ctl-1";
constexpr const char* kSiteId = "site-ctl-1";
constexpr const char* kToken = "hub-token-7f3a9c";
constexpr const char* kProbeTopic = "pt:j1/mt:evt/rt:app/rn:ctl_probe/ad:1";

struct CtlRun {
  int status = -1;
  std::string out, err;
};

class CtlE2E : public ::testing::Test {
 protected:
  CtlE2E() {
    std::filesystem::create_directories(dir.File("certs"));
    std::filesystem::copy_file(pki.CaCert(), dir.File("certs/root-ca-1.pem"));
    auto files = pki.Client(kHubId);
    std::filesystem::copy_file(files.cert, dir.File("certs/awsiot.crt"));
    std::filesystem::copy_file(files.key, dir.File("certs/awsiot.private.key"));
  }

  std::string ConfigPath() const { return dir.File("config.json"); }

  void WriteConfig(int cloudPort) {
    LoopbackHub hub{.localPort = local.port(),
                    .localUser = local.user(),
                    .localPassword = local.password(),
                    .cloudPort = cloudPort,
                    .certDir = dir.File("certs"),
                    .stateDir = dir.path(),
                    .registrationUrl = "https://127.0.0.1:1/hubs/factory",
                    .hubId = kHubId,
                    .prefix = kSiteId};
    std::ofstream(ConfigPath()) << LoopbackConfig(hub).dump();
  }

  // A paired hub, running; the cloud's auth service hands out kToken.
  void StartPairedDaemon() {
    cloud = std::make_unique<MosquittoBroker>(
        pki, std::vector<testing::BrokerClientRole>{
                 {.cn = kHubId,
                  .allow_subscribe = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#"},
                  .allow_publish = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#"}}});
    cloudPeer = std::make_unique<MqttPeer>(*cloud);
    cloudPeer->Subscribe(std::string(kSiteId) + "/" + kProbeTopic);
    auth = std::make_unique<MqttPeer>(*cloud, "ctl-auth");
    auth->Subscribe("+/pt:j1/mt:cmd/rt:cloud/rn:auth-api/ad:1");
    auth->OnMessage([this](const testing::PeerMessage& m) {
      auto req = zelk::NewMessageFromBytes(m.payload);
      if (!req.ok() || req.msg->Type != "cmd.hub_auth.get_jwt") return;
      auto ans = zelk::NewStrMapMessage("evt.hub_auth.jwt_report", "auth-api", {{"token", kToken}},
                                        std::nullopt, std::nullopt, &*req.msg);
      auth->Publish(
          m.topic.substr(0, m.topic.find('/')) + "/pt:j1/mt:evt/rt:cloud/rn:auth-api/ad:1",
          *ans.SerializeToJson());
    });
    WriteConfig(cloud->port());
    daemon.Start({CORVANE_BINARY, "-c", ConfigPath()}, log,
                 {"CORVANE_TEST_TIMINGS_SCALE=0.01", "CORVANE_TEST_HUB_ROOT=" + dir.File("hub")});
    ASSERT_TRUE(WaitForText(log, "<sysStateH> CV is ready , changing state to RUNNING", 60s))
        << ReadFileText(log);
  }

  CtlRun Ctl(std::vector<std::string> args, const std::string& config = {}) {
    std::vector<std::string> all = {"-c", config.empty() ? ConfigPath() : config};
    all.insert(all.end(), args.begin(), args.end());
    return CtlWithout(all);
  }
  // corvane-ctl with exactly `args` (no -c) and `env` ("NAME=value") over ours.
  CtlRun CtlWithout(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {CORVANE_CTL};
    argv.insert(argv.end(), args.begin(), args.end());
    CtlRun r;
    r.status = testing::RunCommandCapture(argv, dir.File("ctl.out"), dir.File("ctl.err"), env);
    r.out = ReadFileText(dir.File("ctl.out"));
    r.err = ReadFileText(dir.File("ctl.err"));
    return r;
  }

  testing::TempDir dir{"corvane-ctl-e2e"};
  testing::TestPki pki;
  MosquittoBroker local;
  std::unique_ptr<MosquittoBroker> cloud;
  std::unique_ptr<MqttPeer> cloudPeer;
  std::unique_ptr<MqttPeer> auth;
  std::string log = dir.File("corvane.log");
  Daemon daemon;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One daemon start for everything that needs it running (the start is most of the time).
TEST_F(CtlE2E, AgainstARunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartPairedDaemon());

  CtlRun status = Ctl({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  for (const char* row :
       {"state        RUNNING", "hub          hub-ctl-1", "site         site-ctl-1",
        "backend      2, env prod", "dropped      0 messages; queues full 0, oversized 0"})
    EXPECT_TRUE(Has(status.out, row)) << row << "\n" << status.out;

  CtlRun js = Ctl({"status", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  json answer = json::parse(js.out);
  EXPECT_EQ(answer["type"], "evt.corvane.diagnostics_report");
  EXPECT_EQ(answer["val"]["HubId"], kHubId);
  EXPECT_EQ(answer["val"]["Version"], "1.7.2");

  CtlRun routes = Ctl({"--json", "raw", "cmd.corvane.get_routes_report"});
  ASSERT_EQ(routes.status, 0) << routes.err;
  EXPECT_EQ(json::parse(routes.out)["val"].size(), 16u);

  // No answer of its own: the diagnostics request behind it tells that it was handled.
  CtlRun quiet = Ctl({"raw", "cmd.hub.start_cloud_registration"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_TRUE(Has(quiet.out, "corvane took cmd.hub.start_cloud_registration; it sends no answer"))
      << quiet.out;
  EXPECT_TRUE(WaitForText(log, "Request to initiate hub registration process", 5s));

  // The hub token is a secret: shown hidden, in both forms.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"raw", "cmd.corvane.get_auth_token"},
        std::vector<std::string>{"--json", "raw", "cmd.corvane.get_auth_token"}}) {
    CtlRun token = Ctl(args);
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_TRUE(Has(token.out, "evt.corvane.auth_token_report")) << token.out;
    EXPECT_TRUE(Has(token.out, "(hidden, 16 characters)")) << token.out;
    EXPECT_FALSE(Has(token.out + token.err, kToken));
  }

  // A user route there and back, through the file the daemon keeps.
  const std::string routesFile = dir.File("routes.json");
  std::ofstream(routesFile) << json::array({{{"TypeName", "local-to-cloud"},
                                             {"Topic", kProbeTopic},
                                             {"CloudPrefixType", 0},
                                             {"LocalQos", 1},
                                             {"RemoteQos", 1},
                                             {"Group", "ctl"}}})
                                   .dump();

  CtlRun add = Ctl({"routes", "add", routesFile});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_TRUE(Has(add.out, "add routes: ok")) << add.out;
  EXPECT_TRUE(Has(add.out, std::string("active   ") + kProbeTopic)) << add.out;
  EXPECT_TRUE(Has(ReadFileText(dir.File("user_routes.json")), kProbeTopic));
  // The route is live: a local event on its topic goes up under the site prefix.
  MqttPeer localPeer(local);
  localPeer.Publish(kProbeTopic,
                    *zelk::NewStringMessage("evt.ctl.probe", "ctl", "x").SerializeToJson());
  EXPECT_TRUE(cloudPeer->NextOn(std::string(kSiteId) + "/" + kProbeTopic, 10s));

  CtlRun table = Ctl({"routes"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(Has(table.out, kProbeTopic)) << table.out;
  EXPECT_TRUE(Has(table.out, "user, group ctl")) << table.out;
  EXPECT_TRUE(Has(table.out, "17 routes, 1 of them user routes")) << table.out;

  CtlRun del = Ctl({"routes", "delete", routesFile});
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_TRUE(Has(del.out, "group ctl: 1 route removed")) << del.out;
  EXPECT_FALSE(Has(Ctl({"routes"}).out, kProbeTopic));
  EXPECT_FALSE(Has(ReadFileText(dir.File("user_routes.json")), kProbeTopic));

  // A topic a built-in route already covers is skipped by the daemon: reported, status 1.
  std::ofstream(routesFile, std::ios::trunc)
      << R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1","Group":"dup"}])";
  CtlRun covered = Ctl({"routes", "add", routesFile});
  EXPECT_EQ(covered.status, 1) << covered.out;
  EXPECT_TRUE(Has(covered.out, "missing  pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1"))
      << covered.out;

  // No answer of its own either: handled once the answer behind it comes, report or not.
  CtlRun report = Ctl({"--timeout", "1s", "report-now"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(Has(report.out, "hub report")) << report.out;
  EXPECT_TRUE(Has(ReadFileText(log), "<msgex> API cmd cmd = cmd.corvane.send_hpr_report"));

  // The broker given as for mosquitto_sub, options or variables: the configuration (root-only on
  // a hub, absent at the default path here) is not read.
  const std::string port = std::to_string(local.port());
  struct Given {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } given[] = {
      {"options", {"-h", "127.0.0.1", "-p", port, "-u", local.user(), "-P", local.password()}, {}},
      {"options and a password variable",
       {"--host", "127.0.0.1", "--port", port, "--username", local.user()},
       {"CORVANE_CTL_PASSWORD=" + local.password()}},
      {"variables",
       {},
       {"CORVANE_CTL_HOST=127.0.0.1", "CORVANE_CTL_PORT=" + port,
        "CORVANE_CTL_USERNAME=" + local.user(), "CORVANE_CTL_PASSWORD=" + local.password()}},
      {"the configuration, with an option over it",
       {"-c", ConfigPath(), "-h", "127.0.0.1"},
       {"CORVANE_CTL_PASSWORD=" + local.password()}},
  };
  for (const auto& g : given) {
    auto args = g.args;
    args.push_back("status");
    CtlRun r = CtlWithout(args, g.env);
    EXPECT_EQ(r.status, 0) << g.name << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "state        RUNNING")) << g.name << "\n" << r.out;
  }
  CtlRun wrong =
      CtlWithout({"-h", "127.0.0.1", "-p", port, "-u", local.user(), "--timeout", "1s", "status"},
                 {"CORVANE_CTL_PASSWORD=not-the-password"});
  EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
  EXPECT_FALSE(Has(wrong.err, "not-the-password")) << wrong.err;

  CtlRun level = Ctl({"log-level", "WARNING"});
  ASSERT_EQ(level.status, 0) << level.err;
  EXPECT_TRUE(Has(level.out, "log level set to WARNING")) << level.out;
  // Handled before the answer behind it: the level is already kept in the configuration.
  EXPECT_EQ(json::parse(ReadFileText(ConfigPath()))["LogLevel"], "WARNING");
}

TEST_F(CtlE2E, NoAnswerNoBrokerNoConfiguration) {
  WriteConfig(1);  // no daemon runs
  CtlRun silent = Ctl({"--timeout", "300ms", "status"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_TRUE(Has(silent.err, "corvane-ctl: no answer from corvane within 300ms")) << silent.err;
  EXPECT_EQ(silent.out, "");

  local.Stop();
  CtlRun down = Ctl({"--timeout", "1s", "status"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(Has(down.err, "can't connect to the local broker at 127.0.0.1:")) << down.err;
  EXPECT_FALSE(Has(down.err, local.password()));

  CtlRun missing = Ctl({"status"}, dir.File("nowhere.json"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "can't load " + dir.File("nowhere.json"))) << missing.err;

  // Asked-for output on standard output.
  CtlRun version = CtlWithout({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvane-ctl 1.7.2\n");
  CtlRun help = CtlWithout({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Has(help.out, "--host")) << help.out;
  EXPECT_EQ(help.err, "");
}

// Wrong arguments are refused with status 2 before anything is read or dialled.
TEST_F(CtlE2E, WrongArgumentsAreRefused) {
  const std::string nowhere = dir.File("nowhere.json");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"log-level", "loud"},
      {"routes", "add", dir.File("no-routes.json")},
      {"routes", "delete"},
      {"raw", "cmd.x", "{bad"},
      {"raw", "cmd.x", "\"text\"", "--val-t", "int"},
      {"--timeout", "0s", "status"},
      {"--timeout", "soon", "status"},
      {"-p", "0", "status"},
      {"--port", "many", "status"},
  };
  for (const auto& args : cases) {
    CtlRun r = Ctl(args, nowhere);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_FALSE(Has(r.err, "can't load")) << shown;
  }
}

}  // namespace
}  // namespace corvane::e2e
