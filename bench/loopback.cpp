/*
 * Implements the loopback harness: small helpers, a forked daemon, Paho endpoints, a bridging
 * mosquitto and the Rig that ties them together. Payloads carry their sequence number and send
 * time as quoted string members, which ReadStamp finds again by plain text search. Daemon forks
 * and execs the binary, reaps it without blocking in Running, and records a shell-style exit
 * status that Stop returns. Rig builds the cloud broker with the hub's role and connects a core
 * endpoint that answers site requests from a fixture. StartDaemon then writes config.json and
 * waits for the RUNNING line; RestartDaemon reuses that file, so StartDaemon must run first.
 */
#include "loopback.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

namespace corvane::bench {

using namespace std::chrono_literals;

// Readings from the steady clock, whose epoch is unspecified, are only comparable with other NowNs
// values on this host.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReadOptions(int argc, char** argv,
                 const std::vector<std::pair<std::string, std::string*>>& slots) {
  // Every option takes exactly one value, so the index steps by two. For "--rate 100 --secs" the
  // name at i=3 has no value (i+1 == argc), so the result is false. A repeated name keeps its last
  // value, slots not named keep what they held, and no arguments at all gives true.
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    auto it = std::find_if(slots.begin(), slots.end(),
                           [&](const auto& s) { return "--" + s.first == name; });
    if (it == slots.end() || i + 1 >= argc) return false;
    *it->second = argv[i + 1];
  }
  return true;
}

std::string EventPayload(uint64_t seq, int64_t sentNs, const std::string& type) {
  // The fixed 24-character prefix plus 12 zero-padded digits fits in 48 bytes. Taking seq modulo
  // 10^12 keeps the number at 12 digits, so seq 42 ends in 000000000042.
  char uid[48];
  std::snprintf(uid, sizeof(uid), "5e1f0000-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(seq % 1000000000000ULL));
  // seq and t0 are written as JSON strings because ReadStamp only finds quoted members.
  // ordered_json keeps this key order in the dump.
  nlohmann::ordered_json j = {{"type", type},
                              {"serv", "alarm_fire"},
                              {"val_t", "str_map"},
                              {"val",
                               {{"event", "smoke"},
                                {"status", "activ"},
                                {"seq", std::to_string(seq)},
                                {"t0", std::to_string(sentNs)}}},
                              {"props", {{"zone", "kitchen"}, {"battery", "87"}, {"lqi", "212"}}},
                              {"tags", nullptr},
                              {"ver", "1"},
                              {"corid", ""},
                              {"ctime", "2026-12-16T08:00:00.123+01:00"},
                              {"uid", uid},
                              {"src", "zigbee-ad"}};
  return j.dump();
}

namespace {

// The text of a string member `"key":"..."` (no escapes in our own stamps).
bool StringMember(const std::string& payload, const char* key, std::string& out) {
  // This matches the first occurrence anywhere in the text, nested or not. The value ends at the
  // next quote, so {"seq":"17"} yields 17.
  std::string needle = std::string("\"") + key + "\":\"";
  auto p = payload.find(needle);
  if (p == std::string::npos) return false;
  p += needle.size();
  auto e = payload.find('"', p);
  if (e == std::string::npos) return false;
  out = payload.substr(p, e - p);
  return true;
}

}  // namespace

bool ReadStamp(const std::string& payload, uint64_t& seq, int64_t& sentNs) {
  std::string s, t;
  // Both stamps must be present. stoull and stoll throw on non-numeric or out-of-range text, which
  // becomes false, and seq may already be overwritten when t0 fails.
  if (!StringMember(payload, "seq", s) || !StringMember(payload, "t0", t)) return false;
  try {
    seq = std::stoull(s);
    sentNs = std::stoll(t);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string StrMapMessage(const std::string& type, const std::string& serv,
                          const std::vector<std::pair<std::string, std::string>>& val) {
  // One counter is shared by every call and thread. The pre-increment makes the first uid end in
  // 000000000001, and uids stay distinct within the process.
  static std::atomic<uint64_t> n{0};
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  // A repeated key keeps its last value in the place it first appeared.
  for (const auto& [k, x] : val) v[k] = x;
  char uid[48];
  std::snprintf(uid, sizeof(uid), "7a3d0000-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(++n));
  nlohmann::ordered_json j = {{"type", type}, {"serv", serv},     {"val_t", "str_map"},
                              {"val", v},     {"props", nullptr}, {"tags", nullptr},
                              {"ver", "1"},   {"corid", ""},      {"ctime", "2026-12-16T08:00:00Z"},
                              {"uid", uid},   {"src", "bench"}};
  return j.dump();
}

// v is taken by value, so sorting leaves the caller's data alone. An empty input gives 0. An even
// count averages the two middle values: {3,1,2,4} sorts to 1,2,3,4 and gives 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

pid_t FindPidByArg(const std::string& needle) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only numeric /proc entries are processes; entries like self or sys are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    // cmdline holds the arguments separated by NUL bytes, so a needle without NUL matches inside a
    // single argument. An unreadable file reads as empty and never matches.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first match in directory order wins, and the calling process is searched like any other.
    if (cmdline.find(needle) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

ProcStats ReadProcStats(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // Fields after the command name, which is in parentheses and may hold spaces.
    auto close = line.rfind(')');
    if (close != std::string::npos) {
      // Skipping ") " starts the stream at the state field, which is field 3 of stat.
      std::istringstream in(line.substr(close + 2));
      std::string field;
      uint64_t utime = 0, stime = 0;
      for (int i = 3; in >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks; a missing file or line leaves
        // cpuTicks at 0.
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
          stime = std::stoull(field);
          break;
        }
      }
      s.cpuTicks = utime + stime;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    auto value = [&](const char* key) {
      // A line such as "VmRSS:   5120 kB" gives 5120, since atol skips the blanks and stops at "
      // kB". Lines for other keys give -1, so their fields keep their defaults of 0.
      return line.rfind(key, 0) == 0 ? std::atol(line.c_str() + std::strlen(key)) : -1L;
    };
    if (long v = value("VmRSS:"); v >= 0) s.rssKb = v;
    if (long v = value("VmHWM:"); v >= 0) s.hwmKb = v;
    if (long v = value("RssAnon:"); v >= 0) s.anonKb = v;
    if (long v = value("RssFile:"); v >= 0) s.fileKb = v;
    if (long v = value("Threads:"); v >= 0) s.threads = static_cast<int>(v);
  }
  return s;
}

double TicksPerSecond() {
  // Dividing a cpuTicks difference by this gives CPU seconds.
  return static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- Daemon ----

Daemon::~Daemon() {
  // Gives a child that is still running 3 seconds after SIGTERM before it is killed.
  Stop(3s);
}

void Daemon::Start(const std::string& binary, const std::string& config, const std::string& log) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child gets SIGTERM when the thread that forked it ends, so no daemon outlives the
    // harness.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // stderr is appended to the log and stdout goes to the same file. If the log cannot be opened,
    // both stay inherited.
    if (std::freopen(log.c_str(), "a", stderr) != nullptr) dup2(2, 1);
    execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
    std::perror("exec corvane");
    // _exit skips the atexit handlers and stdio buffers copied from the parent; Running then
    // reports status 127.
    _exit(127);
  }
  // Clears the previous child's exit status while this one is alive.
  status_ = -1;
}

bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // WNOHANG makes this a poll. A reaped child is recorded shell-style: exit code, or 128 plus the
  // signal, so SIGTERM gives 143. pid_ then becomes -1, so later calls return false at once.
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return true;
}

int Daemon::Stop(std::chrono::milliseconds grace) {
  // A child that was never started or has already been reaped returns its recorded status, -1 if
  // none.
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (Running()) {
    // Past the grace period the child is killed and reaped with a blocking wait. 137 is 128 +
    // SIGKILL, matching Running's encoding.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = 137;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

// ---- Endpoint ----

Endpoint::Endpoint(EndpointOptions opts, MessageFn onMessage)
    : opts_(std::move(opts)), onMessage_(std::move(onMessage)) {
  // Only builds the client; nothing touches the network until Connect.
  client_ = std::make_unique<mqtt::async_client>(opts_.uri, opts_.clientId,
                                                 mqtt::create_options(MQTTVERSION_3_1_1));
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    if (onMessage_) onMessage_(m->get_topic(), m->get_payload_str());
  });
  // Never waits here: the answer would arrive on this same thread.
  client_->set_connected_handler([this](const std::string&) {
    // Runs on every connect, including the first and each automatic reconnect. With a clean
    // session the broker drops subscriptions, so they are made again here. Errors are swallowed
    // because nobody on this thread can handle them.
    for (const auto& s : opts_.subscriptions) {
      try {
        client_->subscribe(s, 1);
      } catch (const std::exception&) {
      }
    }
  });
}

Endpoint::~Endpoint() {
  try {
    // Exceptions are caught because one escaping a destructor would terminate the program.
    if (client_->is_connected()) client_->disconnect()->wait_for(2s);
  } catch (const std::exception&) {
  }
}

void Endpoint::Connect(std::chrono::seconds timeout) {
  // Up to 1000 unacknowledged publishes let Publish queue QoS 1 messages in bulk.
  auto b = mqtt::connect_options_builder()
               .mqtt_version(MQTTVERSION_3_1_1)
               .clean_session(true)
               .keep_alive_interval(30s)
               .connect_timeout(timeout)
               .max_inflight(1000);
  if (!opts_.user.empty()) b.user_name(opts_.user).password(opts_.password);
  // TLS with a client certificate is used only when a CA file is given; otherwise the connection
  // is plain TCP.
  if (!opts_.caFile.empty()) {
    b.ssl(mqtt::ssl_options_builder()
              .trust_store(opts_.caFile)
              .key_store(opts_.certFile)
              .private_key(opts_.keyFile)
              .verify(true)
              .finalize());
  }
  // Reconnects back off from 1 s to 4 s.
  if (opts_.reconnect) b.automatic_reconnect(1s, 4s);
  if (!client_->connect(b.finalize())->wait_for(timeout))
    throw std::runtime_error("connect timed out: " + opts_.uri);
  // Subscribing again here and waiting means Connect returns only after each subscription is
  // acknowledged. The connected handler may already have subscribed; a repeat subscription to the
  // same filter replaces the first.
  for (const auto& s : opts_.subscriptions) {
    if (!client_->subscribe(s, 1)->wait_for(timeout))
      throw std::runtime_error("subscribe timed out: " + s);
  }
}

bool Endpoint::Publish(const std::string& topic, const std::string& payload, int qos) {
  try {
    // Not retained and not waited on; an exception from the client becomes false.
    client_->publish(topic, payload.data(), payload.size(), qos, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Endpoint::PublishWait(const std::string& topic, const std::string& payload, int qos) {
  try {
    // False if completion takes longer than 10 s or the client throws.
    return client_->publish(topic, payload.data(), payload.size(), qos, false)->wait_for(10s);
  } catch (const std::exception&) {
    return false;
  }
}

bool Endpoint::Connected() const {
  return client_->is_connected();
}

// ---- BridgeBroker ----

BridgeBroker::BridgeBroker(testing::TestPki& pki, BridgeOptions opts) {
  auto cert = pki.Client(opts.cn);
  port_ = testing::FreeLoopbackPort();
  // Mosquitto keeps no state across restarts and writes its log into the temp dir, where Log reads
  // it.
  std::string conf = "user root\npersistence false\n";
  conf += "log_dest file " + dir_.File("mosquitto.log") + "\n";
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n";
  // The bridge dials opts.cloudPort, so a relay can sit in front of the cloud broker.
  conf += "connection cloud\naddress 127.0.0.1:" + std::to_string(opts.cloudPort) + "\n";
  conf += "bridge_protocol_version mqttv311\nremote_clientid " + opts.cn + "\n";
  conf += std::string("cleansession ") + (opts.cleanSession ? "true" : "false") + "\n";
  // No private-bridge handshake and no connection notification messages are sent to the remote
  // broker.
  conf += "try_private false\nnotifications false\n";
  conf += "bridge_cafile " + pki.CaCert() + "\nbridge_certfile " + cert.cert + "\nbridge_keyfile " +
          cert.key + "\nbridge_insecure false\n";
  // Outgoing QoS 1 with no local prefix and the remote prefix prefix/. For example, pt:j1/mt:evt/x
  // arrives at the cloud as bridge-site/pt:j1/mt:evt/x.
  conf += "topic pt:j1/mt:evt/# out 1 \"\" " + opts.prefix + "/\n";
  std::string path = dir_.Write("mosquitto.conf", conf);
  proc_.Spawn({"/usr/sbin/mosquitto", "-c", path}, dir_.File("stdout.log"));
  // Throws unless the listener accepts connections within 10 s.
  if (!testing::WaitForTcpPort(port_, 10s)) throw std::runtime_error("bridge broker did not start");
}

BridgeBroker::~BridgeBroker() {
  proc_.Terminate();
}

std::string BridgeBroker::Log() const {
  // Reads the whole log file on each call.
  return testing::ReadFileText(dir_.File("mosquitto.log"));
}

// ---- Rig ----

Rig::Rig(std::vector<testing::BrokerClientRole> extraRoles) {
  // The daemon's certificate CN gets publish and subscribe rights under both the hub and site
  // prefixes, plus publish under "$aws/#".
  std::vector<testing::BrokerClientRole> roles = {
      {.cn = kHubId,
       .allow_subscribe = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#"},
       .allow_publish = {std::string(kHubId) + "/#", std::string(kSiteId) + "/#", "$aws/#"}}};
  for (auto& r : extraRoles) roles.push_back(std::move(r));
  cloud = std::make_unique<testing::MosquittoBroker>(pki, std::move(roles));
  log = work.File("corvane.log");

  // The fixture is parsed once and shared with the handler, which keeps it alive; invalid JSON
  // throws here.
  auto site = std::make_shared<nlohmann::json>(nlohmann::json::parse(
      testing::ReadFileText(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/site_param.json")));
  // A smoke detector on device 1, so that the benchmark's fire alarms have a device to be
  // enriched from.
  for (auto& d : (*site)["device"]) {
    // Devices without an id count as 0 and are left unchanged.
    if (d.value("id", 0) == 1)
      d["services"]["alarm_fire"] = {{"addr", "/rt:dev/rn:zigbee/ad:1/sv:alarm_fire/ad:5_0"},
                                     {"enabled", true},
                                     {"intf", {"evt.alarm.report"}},
                                     {"props", nlohmann::json::object()}};
  }
  auto coreOpts = LocalClient("bench-core");
  // reconnect keeps the core service answering after a broker reload.
  coreOpts.subscriptions = {"pt:j1/mt:cmd/rt:app/rn:morvex/ad:1"};
  coreOpts.reconnect = true;
  core = std::make_unique<Endpoint>(
      coreOpts, [this, site](const std::string&, const std::string& payload) {
        // With exceptions off, bad JSON yields a discarded value, which the is_object check
        // ignores.
        auto req = nlohmann::json::parse(payload, nullptr, false);
        if (!req.is_object() || req.value("type", "") != "cmd.pd7.request") return;
        std::string respTo = req.value("resp_to", "");
        const auto& val = req["val"];
        if (respTo.empty() || !val.is_object()) return;
        nlohmann::json param = nlohmann::json::object();
        // Only get fills param, with the requested components that are top-level keys of the site.
        // For ["device","area"] against a site that only has device, param is {"device": ...}. Any
        // other command is answered with an empty param and success true.
        if (val.value("cmd", "") == "get" && val.contains("param") && val["param"].is_object()) {
          for (const auto& c : val["param"].value("components", nlohmann::json::array()))
            if (c.is_string() && site->contains(c.get<std::string>()))
              param[c.get<std::string>()] = (*site)[c.get<std::string>()];
        }
        // corid echoes the request's uid and requestId is echoed or null, so the daemon can match
        // the answer to its request.
        nlohmann::json ans = {{"type", "evt.pd7.response"},
                              {"serv", "morvex"},
                              {"val_t", "object"},
                              {"val",
                               {{"errors", nullptr},
                                {"cmd", val.value("cmd", "")},
                                {"param", param},
                                {"requestId", val.value("requestId", nlohmann::json(nullptr))},
                                {"success", true}}},
                              {"props", nullptr},
                              {"tags", nullptr},
                              {"ver", "1"},
                              {"corid", req.value("uid", "")},
                              {"ctime", "2026-12-16T08:00:00Z"},
                              {"uid", "6b2e0000-0000-4000-8000-000000000001"},
                              {"src", "morvex"}};
        // Called on the library's thread; Publish does not wait, so it cannot block on an
        // acknowledgement delivered to that same thread.
        core->Publish(respTo, ans.dump());
      });
  // Throws if the local broker does not accept the connection or subscription within 10 s.
  core->Connect();
}

EndpointOptions Rig::LocalClient(const std::string& id) const {
  // With caFile left empty and no subscriptions, this is a plain-TCP client that only publishes
  // unless subscriptions are added.
  return {.uri = local.uri(), .clientId = id, .user = local.user(), .password = local.password()};
}

EndpointOptions Rig::CloudClient(const std::string& id) {
  auto peer = pki.Client(testing::kTestPeerCn);
  // A CA file is set, so Connect uses mutual TLS with the peer's certificate.
  return {.uri = cloud->uri(),
          .clientId = id,
          .caFile = pki.CaCert(),
          .certFile = peer.cert,
          .keyFile = peer.key};
}

void Rig::QuietBrokerLogs() {
  for (testing::MosquittoBroker* b : {&local, cloud.get()}) {
    // The config path is also on the broker's command line, which is how FindPidByArg finds its
    // process.
    std::string path = b->dir() + "/mosquitto.conf";
    std::string conf = testing::ReadFileText(path);
    const std::string all = "log_type all\n";
    // Only the first "log_type all" line is removed; a second call finds none and writes the file
    // back unchanged.
    if (auto at = conf.find(all); at != std::string::npos) conf.erase(at, all.size());
    std::ofstream(path, std::ios::trunc) << conf;
    pid_t pid = FindPidByArg(path);
    // When no process is found, the file is rewritten but not reloaded.
    if (pid > 0) kill(pid, SIGHUP);
  }
}

bool Rig::WaitForLog(const std::string& text, size_t from, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string all = testing::ReadFileText(log);
    // Only text after byte offset from counts, so RUNNING lines from earlier starts in the
    // appended log are ignored.
    if (all.size() > from && all.find(text, from) != std::string::npos) return true;
    // A daemon that has exited gives false at once instead of waiting out the timeout.
    if (!daemon.Running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void Rig::StartDaemon(const std::string& binary, std::chrono::seconds timeout) {
  std::string certs = work.File("certs");
  std::filesystem::create_directories(certs);
  // The CA, certificate and key are copied under the file names the daemon reads from CertDir.
  auto hub = pki.Client(kHubId);
  using std::filesystem::copy_options;
  std::filesystem::copy_file(pki.CaCert(), certs + "/root-ca-1.pem",
                             copy_options::overwrite_existing);
  std::filesystem::copy_file(hub.cert, certs + "/awsiot.crt", copy_options::overwrite_existing);
  std::filesystem::copy_file(hub.key, certs + "/awsiot.private.key",
                             copy_options::overwrite_existing);
  std::string hubroot = work.File("hub");
  std::filesystem::create_directories(hubroot);
  // Every endpoint and the connection checker point at loopback; the HTTPS ones at a closed port.
  nlohmann::json cfg = {{"Brokers",
                         {{{"Name", "local"},
                           {"Host", "127.0.0.1"},
                           {"Port", local.port()},
                           {"Username", local.user()},
                           {"Password", local.password()},
                           {"ClientId", "corvane-bench"},
                           {"CleanSession", true}},
                          {{"Name", "awsiot"},
                           {"Host", "127.0.0.1"},
                           {"Port", daemonCloudPort ? daemonCloudPort : cloud->port()},
                           {"CertDir", certs},
                           {"CleanSession", true}}}},
                        {"LogFile", ""},
                        {"LogLevel", "info"},
                        {"CloudTopicPrefix", kSiteId},
                        {"HubId", kHubId},
                        {"BackendVersion", 2},
                        {"HubIdPath", hubroot + "/hub_id"},
                        {"SiteIdPath", hubroot + "/site.data"},
                        {"EnvName", "prod"},
                        {"HubRegistrationUrlV2", "https://127.0.0.1:1/hubs/factory"},
                        {"SiteStructApiUrl", "https://127.0.0.1:1/graph/"},
                        {"HprEndpoint", "https://127.0.0.1:1/hubs"},
                        {"HprInterval", -1},
                        {"PublicKeyStorePath", hubroot + "/keys.json"},
                        {"FixedSiteStructureSynced", true},
                        {"InternetConnectionChecker",
                         {{"Network", "tcp"},
                          {"Address", "127.0.0.1:" + std::to_string(local.port())},
                          {"Timeout", "1s"}}}};
  // Without a positive window the key is left out, so the daemon uses its own default.
  if (forwardingWindow > 0) cfg["Forwarding"] = {{"Window", forwardingWindow}};
  std::string config = work.Write("config.json", cfg.dump(2));
  // Set in this process so the forked daemon inherits it.
  setenv("CORVANE_TEST_HUB_ROOT", hubroot.c_str(), 1);
  // The log is appended across starts; its size now marks where this start's output begins.
  size_t from = testing::ReadFileText(log).size();
  daemon.Start(binary, config, log);
  if (!WaitForLog("changing state to RUNNING", from, timeout))
    throw std::runtime_error("corvane did not reach RUNNING; log: " + log);
}

void Rig::RestartDaemon(const std::string& binary) {
  size_t from = testing::ReadFileText(log).size();
  // Reuses the config.json written by StartDaemon. A timeout is ignored here, so this never throws
  // for a slow start.
  daemon.Start(binary, work.File("config.json"), log);
  (void)WaitForLog("changing state to RUNNING", from, 60s);
}

}  // namespace corvane::bench
