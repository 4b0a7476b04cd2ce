// corvane-ctl against the real daemon on loopback brokers: a plain local mosquitto and a TLS
// cloud mosquitto whose dynamic-security role is the hub's cloud policy.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "e2e/daemon.hpp"
#include "integration/fake_sysorm.hpp"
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
constexpr const char* kRunningLine = "<sysStateH> CV is ready , changing state to RUNNING";
// Where every corvane-ctl gets its answers (the last level is the run's own).
constexpr const char* kCtlResponses = "pt:j1/mt:rsp/rt:app/rn:corvane_ctl/#";
// The daemon's bound on the local command queue's bytes.
constexpr size_t kCommandQueueBytes = size_t{2} << 20;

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
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
  }

  // The daemon (again, as its supervisor would after an exit), until it runs.
  void StartDaemon() {
    const size_t from = ReadFileText(log).size();
    daemon.Start({CORVANE_BINARY, "-c", ConfigPath()}, log,
                 {"CORVANE_TEST_TIMINGS_SCALE=0.01", "CORVANE_TEST_HUB_ROOT=" + dir.File("hub")});
    ASSERT_TRUE(WaitForText(log, kRunningLine, 60s, from)) << ReadFileText(log);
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
    // Files of their own: a run may go on while the test starts another.
    const std::string stem = dir.File("ctl-" + std::to_string(runs_++));
    CtlRun r;
    r.status = testing::RunCommandCapture(argv, stem + ".out", stem + ".err", env);
    r.out = ReadFileText(stem + ".out");
    r.err = ReadFileText(stem + ".err");
    return r;
  }
  // corvane-ctl with -c, in the background.
  std::future<CtlRun> CtlAsync(std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args] { return Ctl(args); });
  }

  testing::TempDir dir{"corvane-ctl-e2e"};
  testing::TestPki pki;
  MosquittoBroker local;
  std::unique_ptr<MosquittoBroker> cloud;
  std::unique_ptr<MqttPeer> cloudPeer;
  std::unique_ptr<MqttPeer> auth;
  std::string log = dir.File("corvane.log");
  Daemon daemon;
  std::atomic<int> runs_{0};
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An unknown command of exactly `bytes` bytes.
std::string Filler(size_t bytes) {
  const std::string head =
      R"({"type":"cmd.ctl_e2e.filler","serv":"corvane","val_t":"string","val":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// A cloud-to-local user route of group `group`: its activation waits for the cloud broker.
std::string CloudRouteCommand(const std::string& group) {
  const json routes = json::array({{{"TypeName", "cloud-to-local"},
                                    {"Topic", "pt:j1/mt:evt/rt:app/rn:ctl_" + group + "/ad:1"},
                                    {"CloudPrefixType", 0},
                                    {"LocalQos", 1},
                                    {"RemoteQos", 1},
                                    {"Group", group}}});
  return *zelk::NewObjectMessage("cmd.corvane.add_routes", "corvane",
                                 zelk::ObjectValue::FromJsonText(routes.dump()))
              .SerializeToJson();
}

// Whether an error report reaches `peer` within `timeout`.
bool NextErrorReport(MqttPeer& peer, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto m = peer.Next(left);
    if (!m) return false;
    auto parsed = zelk::NewMessageFromBytes(m->payload);
    if (parsed.ok() && parsed.msg->Type == "evt.corvane.error_report") return true;
  }
}

// One daemon for everything that needs it running (the start is most of the time); it is
// started again where a test ends it, as its supervisor would.
TEST_F(CtlE2E, AgainstARunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartPairedDaemon());
  testing::FakeSysorm sysorm(local);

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

  // What corvane does not run it answers with an error report: status 1 with the report's text,
  // and with --json the report itself.
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"raw", "cmd.no.such.command"}, "corvane refused cmd.no.such.command: unknown command"},
      {{"raw", "cmd.log.set_level", "\"loud\""},
       "corvane refused cmd.log.set_level: unsupported log level \"loud\""},
      {{"raw", "cmd.corvane.update_hpr_interval", "0"},
       "corvane refused cmd.corvane.update_hpr_interval: interval 0 is out of range"},
      {{"raw", "cmd.session.start", "\"text\""}, "corvane refused cmd.session.start: "},
      {{"raw", "cmd.hub.add_to_site", R"({"site-id":"a/b"})", "--val-t", "str_map"},
       "corvane refused cmd.hub.add_to_site: site-id is empty or not a usable site id"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args[1]);
    CtlRun plain = Ctl(r.args);
    EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
    EXPECT_TRUE(Has(plain.err, "corvane-ctl: " + r.error)) << plain.err;
    auto args = r.args;
    args.insert(args.begin(), "--json");
    CtlRun asJson = Ctl(args);
    EXPECT_EQ(asJson.status, 1) << asJson.out << asJson.err;
    json out = json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << asJson.out;
    EXPECT_EQ(out["command"], r.args[1]);
    EXPECT_TRUE(Has(out.value("error", ""), r.error)) << asJson.out;
    EXPECT_EQ(out["answer"]["type"], "evt.corvane.error_report");
    EXPECT_EQ(out["answer"]["val"]["op_status"], "error");
    EXPECT_EQ(out["answer"]["val"]["op"], r.args[1]);
  }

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

  CtlRun del = Ctl({"--json", "routes", "delete", routesFile});
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  json deleted = json::parse(del.out);
  EXPECT_EQ(deleted["op_status"], "ok");
  EXPECT_EQ(deleted["groups"], json::parse(R"([{"group":"ctl","removed":1,"left":0}])"));
  EXPECT_FALSE(Has(Ctl({"routes"}).out, kProbeTopic));
  // The file follows within the daemon's save interval, or when it stops: checked below.

  // Routes that are not added: status 1, each with why; --json lists them apart.
  struct NotAdded {
    std::string route;
    std::string line;    // for people
    std::string reason;  // in the JSON
  } notAdded[] = {
      // A topic a built-in route already covers is skipped by the daemon.
      {R"({"Topic":"pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1","Group":"dup"})",
       "  missing  pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1 (group dup): not added, an existing "
       "route covers the topic",
       "not added, an existing route covers the topic"},
      // A type the daemon does not know is refused, not stored.
      {R"({"TypeName":"sideways","Topic":"pt:j1/mt:evt/rt:app/rn:ctl_side/ad:1","Group":"side"})",
       "  refused  pt:j1/mt:evt/rt:app/rn:ctl_side/ad:1 (group side): unknown route type "
       "\"sideways\"",
       "unknown route type \"sideways\""},
  };
  for (const auto& n : notAdded) {
    SCOPED_TRACE(n.route);
    std::ofstream(routesFile, std::ios::trunc) << "[" << n.route << "]";
    CtlRun plain = Ctl({"routes", "add", routesFile});
    EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
    EXPECT_TRUE(Has(plain.out, n.line)) << plain.out;
    CtlRun asJson = Ctl({"--json", "routes", "add", routesFile});
    EXPECT_EQ(asJson.status, 1) << asJson.out << asJson.err;
    json out = json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << asJson.out;
    EXPECT_EQ(out["command"], "cmd.corvane.add_routes");
    EXPECT_EQ(out["active"], json::array());
    ASSERT_EQ(out["refused"].size(), 1u) << asJson.out;
    EXPECT_EQ(out["refused"][0]["Topic"], json::parse(n.route)["Topic"]);
    EXPECT_EQ(out["refused"][0]["reason"], n.reason);
    EXPECT_EQ(out["answer"]["type"], "evt.corvane.add_routes_report");
  }
  EXPECT_FALSE(Has(Ctl({"routes"}).out, "ctl_side"));

  // No answer of its own either: done when the report is built (the daemon announces it).
  CtlRun report = Ctl({"report-now"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(Has(report.out, "hub report built and being sent")) << report.out;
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
  const std::string refusedUser = "not authorised: the local broker at 127.0.0.1:" + port +
                                  " refused user \"" + local.user() + "\"";
  CtlRun wrong =
      CtlWithout({"-h", "127.0.0.1", "-p", port, "-u", local.user(), "--timeout", "1s", "status"},
                 {"CORVANE_CTL_PASSWORD=not-the-password"});
  EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
  EXPECT_TRUE(wrong.err.starts_with("corvane-ctl: " + refusedUser)) << wrong.err;
  EXPECT_FALSE(Has(wrong.err, "not-the-password")) << wrong.err;
  CtlRun wrongJs = CtlWithout(
      {"-h", "127.0.0.1", "-p", port, "-u", local.user(), "--json", "--timeout", "1s", "status"},
      {"CORVANE_CTL_PASSWORD=not-the-password"});
  EXPECT_EQ(wrongJs.status, 1);
  EXPECT_TRUE(Has(json::parse(wrongJs.out, nullptr, false).value("error", ""), refusedUser))
      << wrongJs.out;

  // A full command queue. The worker is held in a route activation that waits for the paused
  // cloud broker while a local peer fills the local queue; the command behind is sent with a
  // value that takes the room left. The daemon must say what it dropped, and corvane-ctl must
  // not take the answer to its request behind for proof.
  MqttPeer filler(local, "ctl-e2e-filler");
  MqttPeer watcher(local, "ctl-e2e-watcher");
  watcher.Subscribe(kCtlResponses);
  const size_t room = 1000;  // more than the request behind, less than the command
  const size_t big = (kCommandQueueBytes - room) / 3;
  struct Full {
    const char* name;
    std::vector<size_t> fillers;  // their sizes
    int status;
    std::string text;  // on standard error for status 1, else on standard output
  } fulls[] = {
      {"the command dropped, the request behind taken",
       {big, big, kCommandQueueBytes - room - 2 * big},
       1,
       "corvane-ctl: corvane refused cmd.hub.start_cloud_registration: the command queue is "
       "full, the command is dropped"},
      {"the command taken, the request behind dropped (and sent again)",
       std::vector<size_t>(99, 200), 0,
       "corvane took cmd.hub.start_cloud_registration; it sends no answer to it"},
  };
  const std::string padded = "\"" + std::string(8000, 'p') + "\"";
  for (size_t i = 0; i < std::size(fulls); ++i) {
    const Full& f = fulls[i];
    SCOPED_TRACE(f.name);
    const std::string group = "block" + std::to_string(i);
    const size_t from = ReadFileText(log).size();
    cloud->Pause();
    filler.Publish(kBridgeCmdTopic, CloudRouteCommand(group));
    const bool held = WaitForText(log, "<msgex> Adding user route. group = " + group, 10s, from);
    for (size_t bytes : f.fillers) filler.Publish(kBridgeCmdTopic, Filler(bytes));
    auto run = CtlAsync({"--timeout", "20s", "raw", "cmd.hub.start_cloud_registration", padded});
    const bool reported = NextErrorReport(watcher, 10s);
    cloud->Resume();
    CtlRun r = run.get();
    EXPECT_TRUE(held);
    EXPECT_TRUE(reported) << ReadFileText(log).substr(from);
    EXPECT_EQ(r.status, f.status) << r.out << r.err;
    EXPECT_TRUE(Has(f.status == 0 ? r.out : r.err, f.text)) << r.out << r.err;
  }

  // A stop writes what the daemon's coalesced saves held back: the deleted route is gone from
  // the file, the routes added since are there.
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.WaitExit(30s), std::optional<int>(0)) << ReadFileText(log);
  const std::string saved = ReadFileText(dir.File("user_routes.json"));
  EXPECT_FALSE(Has(saved, kProbeTopic)) << saved;
  EXPECT_TRUE(Has(saved, "ctl_block1")) << saved;
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  // No report built within the time-out (the system-information service is silent): status 1.
  sysorm.SilenceAll();
  CtlRun noReport = Ctl({"--timeout", "1s", "report-now"});
  EXPECT_EQ(noReport.status, 1) << noReport.out << noReport.err;
  EXPECT_TRUE(Has(noReport.err,
                  "corvane took cmd.corvane.send_hpr_report but built no hub report "
                  "within 1s"))
      << noReport.err;

  // Dropping the user routes restarts the daemon by design: done once a new one answers.
  auto drop = CtlAsync({"raw", "cmd.corvane.drop_user_routes"});
  ASSERT_EQ(daemon.WaitExit(30s), std::optional<int>(0)) << ReadFileText(log);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  CtlRun dropped = drop.get();
  EXPECT_EQ(dropped.status, 0) << dropped.out << dropped.err;
  EXPECT_TRUE(Has(dropped.out, "corvane took cmd.corvane.drop_user_routes and has restarted"))
      << dropped.out;
  EXPECT_FALSE(Has(ReadFileText(dir.File("user_routes.json")), "ctl_block"));
  EXPECT_TRUE(Has(Ctl({"routes"}).out, "16 routes, 0 of them user routes"));

  CtlRun level = Ctl({"log-level", "WARNING"});
  ASSERT_EQ(level.status, 0) << level.err;
  EXPECT_TRUE(Has(level.out, "log level set to WARNING")) << level.out;
  // Handled before the answer behind it: the level is already kept in the configuration.
  EXPECT_EQ(json::parse(ReadFileText(ConfigPath()))["LogLevel"], "WARNING");

  // A daemon that does not come back within the wait: status 1.
  CtlRun gone = Ctl({"--json", "--restart-timeout", "1s", "raw", "cmd.corvane.drop_user_routes"});
  EXPECT_EQ(daemon.WaitExit(30s), std::optional<int>(0));
  EXPECT_EQ(gone.status, 1) << gone.out << gone.err;
  const std::string goneText =
      "corvane took cmd.corvane.drop_user_routes but did not come back "
      "within 1s";
  EXPECT_TRUE(Has(gone.err, goneText)) << gone.err;
  EXPECT_TRUE(Has(json::parse(gone.out, nullptr, false).value("error", ""), goneText)) << gone.out;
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
      {"--restart-timeout", "0s", "raw", "cmd.corvane.drop_user_routes"},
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
