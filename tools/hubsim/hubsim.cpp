// hubsim: a whole simulated hub around the corvane binary, on loopback only.
//
// It starts the hub's local broker (mosquitto, user name and password), a stand-in for the cloud
// broker (mosquitto over mutual TLS with one dynamic-security role per hub certificate), HTTPS
// stand-ins for the hub registry, the site-structure GraphQL service and the hub report
// endpoint, and local-bus stand-ins for the core service, the system-information service and the
// cloud auth service. Then it runs corvane against them and walks through a story:
// registration, pairing, site mirror, forwarding, a remote session, a cloud command and a hub
// report. With --story it ends corvane with SIGTERM after the last step and exits 0.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using corvane::testing::BrokerClientRole;
using corvane::testing::FakeHttpsServer;
using corvane::testing::HttpRequest;
using corvane::testing::HttpResponse;
using corvane::testing::MosquittoBroker;
using corvane::testing::MqttPeer;
using corvane::testing::MqttPeerOptions;
using corvane::testing::PeerMessage;
using corvane::testing::TestPki;
using json = nlohmann::json;

namespace {

// The hub id is the common name of the hub certificate, the name the registry handler accepts, the
// prefix of hub-scoped topics and part of the report endpoint path, so all four follow this one
// constant.
constexpr const char* kHubId = "hub-demo-0001";
// After step 3 the site-scoped traffic (fire alarm, session, diagnostics, report command) is sent
// and expected under this prefix, and the cloud broker's hub role is granted exactly this prefix
// besides the hub's own.
constexpr const char* kSiteId = "site-demo-42";
constexpr const char* kSignKey = "0123456789abcdef0123456789abcdef";  // 32-byte AES key
constexpr const char* kToken = "demo-hub-token";
// The bridge's command topic: the registration command goes to it bare on the local bus, while
// cloud commands go to it with the hub or site id and a slash in front.
constexpr const char* kBridgeCmd = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
constexpr const char* kBridgeEvt = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";
// Its part after the device prefix is the alarm_fire address DemoSite adds to device 1, which is
// what lets a forwarded alarm carry device props.
constexpr const char* kFireTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:alarm_fire/ad:5_0";

// Set only by the SIGINT/SIGTERM handler installed in main; every wait loop below checks it, so
// Ctrl-C cuts any wait short.
std::atomic<bool> g_stop{false};
// Decided once at start-up: colour codes only when stdout is a terminal, so output redirected to a
// file stays plain.
bool g_colour = isatty(1) != 0;

void Say(const std::string& text) {
  if (g_colour)
    std::printf("\033[1;36m[hubsim]\033[0m %s\n", text.c_str());
  else
    std::printf("[hubsim] %s\n", text.c_str());
  // Flushed at once so these lines keep their order next to corvane's own output when both share
  // the terminal.
  std::fflush(stdout);
}

std::string Uuid() {
  // Static and atomic because messages are also built inside peer callbacks, which may run on
  // other threads.
  static std::atomic<int> n{0};
  char buf[64];
  // The counter fills the last group zero-padded to 12 digits, so the third call gives an id
  // ending in 000000000003; each id is unique within one run.
  std::snprintf(buf, sizeof(buf), "5e1f0000-0000-4000-8000-%012d", ++n);
  return buf;
}

// A zelk message as the other services of the hub write it.
json Msg(const std::string& type, const std::string& serv, const std::string& val_t, json val) {
  // corid starts empty; the reply handlers below overwrite it with the request's uid.
  return json{{"type", type},
              {"serv", serv},
              {"val_t", val_t},
              {"val", std::move(val)},
              {"props", nullptr},
              {"tags", nullptr},
              {"ver", "1"},
              {"corid", ""},
              {"ctime", "2026-12-16T08:00:00Z"},
              {"uid", Uuid()},
              {"src", "hubsim"}};
}

// Malformed payloads yield nullopt; every caller treats that as a message that does not match.
std::optional<json> Parse(const std::string& s) {
  try {
    return json::parse(s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Missing keys and non-string values both read as an empty string, so a numeric field compares as
// "".
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Run catches only this type, reporting it against the current step; any other exception reaches
// main and prints as a plain error.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Waits for a message on `peer` that `pred` accepts; others are skipped.
PeerMessage Expect(MqttPeer& peer, const std::string& what,
                   const std::function<bool(const PeerMessage&)>& pred,
                   std::chrono::seconds timeout) {
  // The deadline is fixed once, so messages that match nothing do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    // Polling in half-second slices keeps g_stop checked; messages the predicate rejects are
    // dropped for good, so an earlier Expect can consume what a later one would have wanted, and
    // the order of expectations matters.
    auto m = peer.Next(500ms);
    if (m && pred(*m)) return *m;
  }
  // Also thrown when g_stop ends the wait early, still worded as a timeout.
  throw Failure("no " + what + " within " + std::to_string(timeout.count()) + " s");
}

// The corvane child: its own process group member, SIGTERM on our death.
class Daemon {
 public:
  // Nothing here runs in the parent after fork; the child pid is kept for Running and Stop.
  void Start(const std::string& binary, const std::string& config, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      // If the parent dies, the kernel sends the child SIGTERM, so an interrupted hubsim leaves no
      // stray daemon behind.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (!log.empty()) {
        // stderr is appended to the log file and stdout is then pointed at the same descriptor, so
        // both streams of corvane land in one file.
        FILE* f = std::freopen(log.c_str(), "a", stderr);
        (void)f;
        dup2(2, 1);
      }
      // The daemon gets just "-c <config>"; everything else it needs is in that file or the
      // hub-root environment variable.
      execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
      std::perror("exec corvane");
      // _exit skips the parent's atexit handlers and stream flushing in the child; 127 marks a
      // failed exec.
      _exit(127);
    }
  }
  // Reaps without blocking: once the child is gone the status is recorded as its exit code, or 128
  // plus the signal (SIGTERM gives 143), and pid_ becomes -1 so every later call returns false.
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then the exit status (SIGKILL after `grace`).
  int Stop(std::chrono::seconds grace = 15s) {
    // A daemon that has already exited returns its recorded status; one never started returns -1.
    if (!Running()) return status_;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Checks every 50 ms; past the grace period it kills outright, waits blocking, and reports
    // 137, which is 128 plus SIGKILL's 9.
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = 137;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }
  // An early return or exception from Run still takes the daemon down, with a short grace.
  ~Daemon() { Stop(3s); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The temporary stream is closed at the end of this statement, so chmod sees the complete file;
// the default 0600 suits the config, which holds the local broker password.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// An unreadable path yields an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The site the core service owns: the bundled fixture plus a smoke detector service on device 1,
// so that a fire alarm event has a device to be enriched from.
json DemoSite(const std::string& source_dir) {
  // A missing or invalid fixture throws from json::parse, which leaves Run before any broker
  // starts and ends in main's error path.
  json site = json::parse(ReadFile(source_dir + "/tests/fixtures/site_param.json"));
  for (auto& d : site["device"]) {
    // Devices without an id count as id 0 and are left alone.
    if (d.value("id", 0) == 1) {
      // This address must stay in step with kFireTopic, or the alarm in step 5 has no service to
      // be tagged from.
      d["services"]["alarm_fire"] = {{"addr", "/rt:dev/rn:zigbee/ad:1/sv:alarm_fire/ad:5_0"},
                                     {"enabled", true},
                                     {"intf", {"evt.alarm.report"}},
                                     {"props", json::object()}};
    }
  }
  return site;
}

struct Options {
  bool story = false;
  std::string corvane;
  // Taken from a build-time macro, so the fixture is found without a command-line option.
  std::string source_dir = CORVANE_SOURCE_DIR;
  std::string log;  // corvane's output; empty: our terminal
  std::string ctl;  // corvane-ctl, shown once the hub is paired; empty: skipped
};

// `corvane-ctl status` against the running daemon, its table shown indented.
void ShowCtlStatus(const std::string& ctl, const std::string& config, const std::string& dir) {
  // Both outputs are captured into the work folder and read back below.
  const std::string out = dir + "/ctl.out", err = dir + "/ctl.err";
  int status = corvane::testing::RunCommandCapture(
      {ctl, "-c", config, "--timeout", "10s", "status"}, out, err);
  Say("   corvane-ctl status:");
  // stdout comes first, then stderr, so any error text appears after the table.
  std::istringstream lines(ReadFile(out) + ReadFile(err));
  for (std::string line; std::getline(lines, line);) std::printf("      %s\n", line.c_str());
  std::fflush(stdout);
  // A failing status ends the story at the pairing step, through Run's catch.
  if (status != 0) throw Failure("corvane-ctl status ended with status " + std::to_string(status));
}

int Run(const Options& opt) {
  Say("starting the simulated hub (everything on 127.0.0.1)");
  // Declared first because both brokers and the HTTPS server are built from it, and so it outlives
  // them.
  TestPki pki;
  corvane::testing::TempDir work("hubsim");
  // The daemon never gets this certificate directly; the registry handler returns its PEM text as
  // the registration answer.
  auto hub_cert = pki.Client(kHubId);
  // Shared by the observer and the cloud app peer, whose broker role may subscribe and publish on
  // every topic.
  auto observer_cert = pki.Client("cloud-observer");

  // The local broker uses user name and password; its credentials are copied into corvane's config
  // below.
  MosquittoBroker local;
  // The hub's role stands in for the cloud policy: its own topics, its site's topics and the
  // forwarding rules, nothing else.
  MosquittoBroker cloud(
      pki, {{.cn = kHubId,
             .allow_subscribe = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#"},
             .allow_publish = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#", "$aws/#"}},
            {.cn = "cloud-observer", .allow_subscribe = {"#", "$aws/#"}, .allow_publish = {"#"}}});
  // Both brokers listen on their own ports, which the config and the peers read back from these
  // objects.
  Say("local broker on port " + std::to_string(local.port()) + ", cloud broker (mutual TLS) on " +
      std::to_string(cloud.port()));

  // HTTPS stand-ins: registry, GraphQL site service, hub report endpoint.
  FakeHttpsServer https(pki);
  // The CA stays trusted only while this object lives, for the part of the run in its scope.
  corvane::testing::ScopedCaTrust trust(pki.CaCert());
  // Guards mirrored, which the HTTPS handler thread appends to and the step 4 loop reads.
  std::mutex graph_mu;
  json mirrored = json::array();
  // Atomic because the handler thread increments it while step 8 polls it.
  std::atomic<int> reports{0};
  https.SetHandler([&](const HttpRequest& r) -> HttpResponse {
    if (r.path == "/hubs/factory") {
      auto body = Parse(r.body);
      // Any non-empty signature passes; only the hub id is checked, and anything else gets 403.
      if (!body || Str(*body, "id") != kHubId || Str(*body, "sig").empty())
        return {.status = 403, .body = R"({"error":"bad signature"})"};
      // The daemon receives the hub's certificate and key as PEM text, plus the host to use for
      // the cloud broker.
      json cert = {{"Certificate", ReadFile(hub_cert.cert)},
                   {"PrivateKey", ReadFile(hub_cert.key)},
                   {"Status", "registered"},
                   {"Host", "127.0.0.1"}};
      return {
          .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = cert.dump()};
    }
    // rfind at position 0 is a prefix test, so /graphql/ and any path below it land here.
    if (r.path.rfind("/graphql", 0) == 0) {
      if (r.Header("authorization") != std::string("Bearer ") + kToken) return {.status = 401};
      auto body = Parse(r.body);
      std::string query = body ? Str(*body, "query") : "";
      // Only mutations are recorded, each cut before its first '(': "mutation addRoom(x)" becomes
      // "mutation addRoom"; without a '(' the whole query is kept.
      if (query.find("mutation") != std::string::npos) {
        std::lock_guard lk(graph_mu);
        mirrored.push_back(query.substr(0, query.find('(')));
      }
      // The cloud starts empty: every query lists nothing, every mutation succeeds.
      return {.status = 200,
              .headers = {{"Content-Type", "application/json"}},
              .body = R"({"data":{}})"};
    }
    // The path is built from kHubId, so reports for any other hub id fall through to 404.
    if (r.path == std::string("/hubs/") + kHubId + "/report") {
      if (r.Header("authorization") != std::string("Bearer ") + kToken) return {.status = 401};
      reports++;
      return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "[]"};
    }
    // Every other path is answered 404.
    return {.status = 404};
  });

  // Local-bus stand-ins: the core service and the system-information service.
  json site = DemoSite(opt.source_dir);
  // Stands in for the core service: answers pd7 requests on its command topic from the demo site.
  MqttPeer core(local, "hubsim-core");
  core.Subscribe("pt:j1/mt:cmd/rt:app/rn:morvex/ad:1");
  core.OnMessage([&](const PeerMessage& m) {
    auto req = Parse(m.payload);
    // Other message types, and requests with no reply topic, get no answer at all.
    if (!req || Str(*req, "type") != "cmd.pd7.request" || Str(*req, "resp_to").empty()) return;
    const json& val = (*req)["val"];
    json param = json::object();
    // Only "get" with an object param fills in components; any other cmd still answers success
    // with an empty param.
    if (val.is_object() && Str(val, "cmd") == "get" && val.contains("param") &&
        val["param"].is_object()) {
      // Each requested name found at the top level of the site is copied and unknown names are
      // dropped, so ["device", "nope"] yields only "device".
      for (const auto& c : val["param"].value("components", json::array()))
        if (c.is_string() && site.contains(c.get<std::string>()))
          param[c.get<std::string>()] = site[c.get<std::string>()];
    }
    json ans = Msg("evt.pd7.response", "morvex", "object",
                   {{"errors", nullptr},
                    {"cmd", Str(val, "cmd")},
                    {"param", param},
                    {"requestId", val.value("requestId", json(nullptr))},
                    {"success", true}});
    // The reply's corid is the request's uid, which is how the daemon can match answer to request.
    ans["corid"] = Str(*req, "uid");
    core.Publish(Str(*req, "resp_to"), ans.dump());
  });
  // Stands in for the system-information service; it answers exactly three request types, all with
  // the same report event type.
  MqttPeer sysorm(local, "hubsim-sysorm");
  sysorm.Subscribe("pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1");
  sysorm.OnMessage([&](const PeerMessage& m) {
    auto req = Parse(m.payload);
    if (!req || Str(*req, "resp_to").empty()) return;
    std::string type = Str(*req, "type");
    json val;
    if (type == "cmd.systemos.get_system_report") {
      val = {{"osInfo",
              {{"cpu", {{{"cpu", 0}, {"modelName", "ARMv7 Processor rev 5 (v7l)"}, {"cores", 4}}}},
               {"host",
                {{"hostname", "hub"},
                 {"uptime", 86400},
                 {"os", "linux"},
                 {"platform", "debian"},
                 {"platformVersion", "12"},
                 {"kernelVersion", "6.1.0"}}},
               {"wanConnections",
                {{{"interfaceIp", "192.0.2.10"},
                  {"connectionType", "ethernet"},
                  {"interfaceName", "eth0"}}}}}}};
    } else if (type == "cmd.systemos.get_activity_report") {
      // The products fit in int: 1024*1024*1024 is 1073741824 and 600*1024*1024 is 629145600.
      val = {{"cpu", {{"load1", 0.12}, {"load5", 0.08}, {"load15", 0.05}}},
             {"mem", {{"total", 1024 * 1024 * 1024}, {"available", 600 * 1024 * 1024}}}};
    } else if (type == "cmd.app.get_version") {
      val = json::array({{{"name", "corvane"}, {"ver", "1.7.2"}, {"update_ver", ""}},
                         {{"name", "morvex"}, {"ver", "4.2.0"}, {"update_ver", "4.3.0"}}});
    } else {
      // Unknown request types get no reply, so the daemon waits on them.
      return;
    }
    json ans = Msg("evt.systemos.report", "sysorm", "object", val);
    ans["corid"] = Str(*req, "uid");
    sysorm.Publish(Str(*req, "resp_to"), ans.dump());
  });

  // Cloud-side stand-ins: the auth service answers token requests that come up from the hub,
  // and an observer sees everything the hub sends to the cloud.
  MqttPeer auth(cloud, "hubsim-auth");
  // The '+' level takes any prefix, hub id or site id, and the reply goes back under that same
  // prefix.
  auth.Subscribe("+/pt:j1/mt:cmd/rt:cloud/rn:auth-api/ad:1");
  auth.OnMessage([&](const PeerMessage& m) {
    auto req = Parse(m.payload);
    if (!req || Str(*req, "type") != "cmd.hub_auth.get_jwt") return;
    // The prefix is the topic's first level; the subscription pattern guarantees the topic has a
    // slash.
    std::string prefix = m.topic.substr(0, m.topic.find('/'));
    json ans = Msg("evt.hub_auth.jwt_report", "auth-api", "str_map", {{"token", kToken}});
    ans["corid"] = Str(*req, "uid");
    auth.Publish(prefix + "/pt:j1/mt:evt/rt:cloud/rn:auth-api/ad:1", ans.dump());
  });
  // Sees every topic the hub sends to the cloud; all the expectations of the story read from this
  // peer.
  MqttPeer observer(MqttPeerOptions{.uri = cloud.uri(),
                                    .client_id = "hubsim-observer",
                                    .ca_file = pki.CaCert(),
                                    .cert_file = observer_cert.cert,
                                    .key_file = observer_cert.key});
  observer.Subscribe("#");
  // In MQTT, "#" at the first level does not match topics starting with '$', so the
  // forwarding-rule topics need their own subscription.
  observer.Subscribe("$aws/rules/#");
  // Publishes the cloud commands of steps 3 and 6 to 8; it never subscribes, so answers are read
  // through the observer.
  MqttPeer app(MqttPeerOptions{.uri = cloud.uri(),
                               .client_id = "hubsim-cloud-app",
                               .ca_file = pki.CaCert(),
                               .cert_file = observer_cert.cert,
                               .key_file = observer_cert.key});
  // Plays the devices and the local service: it publishes the registration command and the device
  // events.
  MqttPeer device(local, "hubsim-device");

  // corvane's files: an unregistered backend-2 hub.
  std::string certs = work.File("certs");
  std::filesystem::create_directories(certs);
  // The CA is written world-readable under the name the daemon's CertDir holds.
  WriteFile(certs + "/root-ca-1.pem", ReadFile(pki.CaCert()), 0644);
  std::string hubroot = work.File("hub");
  std::filesystem::create_directories(hubroot);
  // The empty cloud ClientId and HubId, together with a hub_id path nobody has written yet, give a
  // hub that must register first.
  json config = {{"Brokers",
                  {{{"Name", "local"},
                    {"Host", "127.0.0.1"},
                    {"Port", local.port()},
                    {"ClientId", "corvane"},
                    {"Username", local.user()},
                    {"Password", local.password()},
                    {"CleanSession", true}},
                   {{"Name", "awsiot"},
                    {"Host", "127.0.0.1"},
                    {"Port", cloud.port()},
                    {"ClientId", ""},
                    {"CertDir", certs},
                    {"CleanSession", true}}}},
                 {"LogFile", ""},
                 {"LogLevel", "info"},
                 {"CloudTopicPrefix", ""},
                 {"HubIdPath", hubroot + "/hub_id"},
                 {"HubId", ""},
                 {"BackendVersion", 2},
                 {"HubRegistrationUrlV2", https.Url("/hubs/factory")},
                 {"SiteStructApiUrl", https.Url("/graphql/")},
                 {"EnvName", "prod"},
                 {"PublicKeyStorePath", hubroot + "/pub_key_store.json"},
                 // No periodic report: the one the story asks for is the only one.
                 {"HprInterval", -1},
                 {"HprEndpoint", https.Url("/hubs")},
                 {"InternetConnectionChecker",
                  {{"Network", "tcp"},
                   {"Address", "127.0.0.1:" + std::to_string(local.port())},
                   {"Timeout", "2s"}}},
                 // Held messages on disk, as on a hub.
                 {"Forwarding", {{"SpoolDir", work.File("spool")}}}};
  // Written pretty-printed, so the file can be read when a step fails.
  std::string config_path = work.File("corvane.json");
  WriteFile(config_path, config.dump(2));
  // Hub files the daemon reads or writes go under the work folder, never the real hub paths.
  setenv("CORVANE_TEST_HUB_ROOT", hubroot.c_str(), 1);

  Daemon daemon;
  Say("starting corvane -c " + config_path);
  daemon.Start(opt.corvane, config_path, opt.log);

  int step = 0;
  // Numbers the nine steps; a daemon that has already exited fails the step as soon as it is
  // announced.
  auto Step = [&](const std::string& text) {
    Say(std::to_string(++step) + "/9 " + text);
    if (!daemon.Running()) throw Failure("corvane is not running");
  };

  try {
    Step("the hub is not registered: the local service sends the registration command");
    json reg = Msg("cmd.hub.start_cloud_registration", "corvane", "str_map",
                   {{"hub_id", kHubId},
                    {"sign_key", kSignKey},
                    {"manufacturer", "brenvik"},
                    {"model", "demo-hub"},
                    {"hw_version", "1"},
                    {"sw_version", "1.7.2"}});
    // The command is sent up to 30 times, each time waiting up to 2 s for a first HTTPS request,
    // about a minute in all, because corvane may not yet be subscribed when the first one goes
    // out.
    for (int i = 0; i < 30 && https.RequestCount() == 0 && !g_stop; i++) {
      device.Publish(kBridgeCmd, reg.dump());
      https.WaitForRequests(1, 2s);
    }
    // Any request counts here; whether it was a valid registration shows only in the next step.
    if (https.RequestCount() == 0) throw Failure("the registry got no request");

    Step("the registry issued a certificate; waiting for corvane to connect to the cloud");
    // The confirmation must come under the hub-prefixed event topic, which proves corvane
    // reconnected to the cloud with the issued certificate.
    Expect(
        observer, "registration confirmation",
        [](const PeerMessage& m) {
          auto j = Parse(m.payload);
          return m.topic == std::string(kHubId) + "/" + kBridgeEvt && j &&
                 Str(*j, "type") == "evt.hub.bridge_configured";
        },
        60s);
    Say("   connected over mutual TLS, running unpaired, confirmation received");

    Step("a cloud tool adds the hub to site " + std::string(kSiteId));
    json add = Msg("cmd.hub.add_to_site", "corvane", "str_map", {{"site-id", kSiteId}});
    app.Publish(std::string(kHubId) + "/" + kBridgeCmd, add.dump());
    Expect(
        observer, "pairing confirmation",
        [](const PeerMessage& m) {
          auto j = Parse(m.payload);
          return j && Str(*j, "type") == "evt.hub.bridge_configured" && (*j)["val"].is_object() &&
                 Str((*j)["val"], "op") == "add_to_site";
        },
        60s);
    Say("   paired: site routes active");
    if (!opt.ctl.empty()) ShowCtlStatus(opt.ctl, config_path, work.path());

    Step("the site structure is mirrored to the cloud site service");
    // The count is copied under the lock and checked every 250 ms until at least four mutations
    // arrive or 60 s pass.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t n = 0;
    while (std::chrono::steady_clock::now() < deadline && !g_stop) {
      {
        std::lock_guard lk(graph_mu);
        n = mirrored.size();
      }
      if (n >= 4) break;
      std::this_thread::sleep_for(250ms);
    }
    if (n < 4)
      throw Failure("only " + std::to_string(n) + " site mutations reached the GraphQL service");
    Say("   " + std::to_string(n) + " GraphQL mutations received so far");

    Step("a smoke detector raises a fire alarm on the local bus");
    // The bridge tags device events from its site cache, which it loads beside the mirror: until
    // that load is done an alarm goes up untagged, and the detector raises it again.
    std::optional<json> tagged;
    // Each pass raises the alarm again and waits for one forwarded copy; an Expect timeout throws
    // Failure and ends the whole step.
    std::string upTopic;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !tagged && !g_stop && std::chrono::steady_clock::now() < until;) {
      json fire = Msg("evt.alarm.report", "alarm_fire", "str_map",
                      {{"event", "smoke"}, {"status", "activ"}});
      device.Publish(kFireTopic, fire.dump());
      auto up = Expect(
          observer, "forwarded fire alarm",
          [](const PeerMessage& m) { return m.topic == std::string(kSiteId) + "/" + kFireTopic; },
          20s);
      auto upj = Parse(up.payload);
      // Only a copy whose props carry a non-empty device_id counts as tagged; an untagged copy
      // means another try after half a second.
      if (upj && (*upj)["props"].is_object() && !Str((*upj)["props"], "device_id").empty()) {
        tagged = (*upj)["props"];
        upTopic = up.topic;
      } else {
        Say("   forwarded without site ids (the site cache is still loading); raising it again");
        std::this_thread::sleep_for(500ms);
      }
    }
    if (!tagged) throw Failure("no fire alarm forwarded with its site ids");
    Say("   forwarded to " + upTopic + " with props " + tagged->dump());

    Step("a remote client opens a session and receives local events");
    json ses = Msg("cmd.session.start", "corvane", "str_map",
                   {{"client-id", "app-1"}, {"token", "session-token"}});
    // Session, diagnostics and report commands go under the site prefix, now that the hub is
    // paired.
    app.Publish(std::string(kSiteId) + "/" + kBridgeCmd, ses.dump());
    std::string republish = std::string(kSiteId) + "/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1";
    // Any message on the event-router topic counts as the session report.
    Expect(
        observer, "session report", [&](const PeerMessage& m) { return m.topic == republish; },
        20s);
    json evt = Msg("evt.presence.report", "sensor_presence", "bool", true);
    device.Publish("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_presence/ad:5_0", evt.dump());
    // Messages on the same topic are skipped until one carries a props.topic naming the presence
    // service.
    Expect(
        observer, "republished event",
        [&](const PeerMessage& m) {
          auto j = Parse(m.payload);
          return m.topic == republish && j && (*j)["props"].is_object() &&
                 Str((*j)["props"], "topic").find("sensor_presence") != std::string::npos;
        },
        20s);
    Say("   the event reached the client through the event router");

    Step("a cloud tool asks the bridge for its diagnostics");
    json diag = Msg("cmd.corvane.get_diagnostics", "corvane", "string", "");
    // The answer is expected under the site prefix followed by this reply topic.
    diag["resp_to"] = "pt:j1/mt:rsp/rt:cloud/rn:remote-client/ad:app-1";
    app.Publish(std::string(kSiteId) + "/" + kBridgeCmd, diag.dump());
    auto ans = Expect(
        observer, "diagnostics report",
        [](const PeerMessage& m) {
          return m.topic ==
                 std::string(kSiteId) + "/pt:j1/mt:rsp/rt:cloud/rn:remote-client/ad:app-1";
        },
        20s);
    auto ansj = Parse(ans.payload);
    // The answer's type is only shown, not checked; an unparsable payload prints "?".
    Say("   answered with " + (ansj ? Str(*ansj, "type") : std::string("?")));

    Step("a cloud tool asks for a hub report now");
    // The counter is read before the command, so only a report that arrives after it counts.
    const int before = reports;
    json hpr = Msg("cmd.corvane.send_hpr_report", "corvane", "string", "");
    app.Publish(std::string(kSiteId) + "/" + kBridgeCmd, hpr.dump());
    auto until = std::chrono::steady_clock::now() + 30s;
    while (reports == before && std::chrono::steady_clock::now() < until && !g_stop)
      std::this_thread::sleep_for(200ms);
    if (reports == before) throw Failure("no hub report reached the report endpoint");
    Say("   hub report received by the report endpoint");

    Step("story complete");
  } catch (const Failure& f) {
    // step still holds the number of the last announced step, which is the one that failed.
    Say(std::string("FAILED at step ") + std::to_string(step) + ": " + f.what());
    daemon.Stop(5s);
    return 1;
  }

  // Interactive mode keeps corvane up until Ctrl-C or until it exits by itself.
  if (!opt.story) {
    Say("corvane keeps running against the simulated hub; press Ctrl-C to stop");
    if (!opt.ctl.empty())
      Say("ask it from another terminal: " + opt.ctl + " -c " + config_path + " status");
    while (!g_stop && daemon.Running()) std::this_thread::sleep_for(200ms);
  }
  // The exit code is 0 only if corvane itself exits 0 after SIGTERM within the 15 s default grace.
  int status = daemon.Stop();
  Say("corvane exited with status " + std::to_string(status));
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Options that take a value need one more argument; an unknown argument, or a value option at
  // the end, prints the usage and exits 2.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--story") {
      opt.story = true;
    } else if (a == "--corvane" && i + 1 < argc) {
      opt.corvane = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      opt.log = argv[++i];
    } else if (a == "--ctl" && i + 1 < argc) {
      opt.ctl = argv[++i];
    } else {
      std::fprintf(stderr, "usage: hubsim --corvane PATH [--ctl PATH] [--story] [--log FILE]\n");
      return 2;
    }
  }
  // --corvane is the one required option.
  if (opt.corvane.empty()) {
    std::fprintf(stderr, "usage: hubsim --corvane PATH [--ctl PATH] [--story] [--log FILE]\n");
    return 2;
  }
  // The handler only sets the flag, and the capture-less lambda converts to the plain function
  // pointer sigaction needs.
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Exceptions other than Failure, from setup or from Run's own code, are reported here and give
  // exit status 1.
  try {
    return Run(opt);
  } catch (const std::exception& e) {
    Say(std::string("error: ") + e.what());
    return 1;
  }
}
