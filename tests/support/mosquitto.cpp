/*
 * Runs a private mosquitto process for a test and inspects it. Each launch picks a port, writes
 * mosquitto.conf into the temp dir, spawns the broker and polls until the port accepts TCP. The
 * config uses either a password file or mTLS with the dynamic-security plugin and one role per
 * certificate CN. Start reuses the config and port left by the last Launch, so it only works after
 * a constructor has succeeded. Pause, Resume, Stop and Kill act through signals to the
 * ChildProcess and keep paused_ in step. Log and PublishedBy read the log file that WriteConfig
 * sends every log type to.
 */
#include "support/mosquitto.hpp"

#include <glob.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// Prefers the first multiarch match and falls back to the flat library path without checking that
// it exists, so a missing plugin surfaces only when mosquitto starts.
std::string DynsecPlugin() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/*/mosquitto_dynamic_security.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = g.gl_pathv[0];
  globfree(&g);
  if (found.empty()) found = "/usr/lib/mosquitto_dynamic_security.so";
  return found;
}

// Example: a deny on "site/#" at priority 10 beats an allow on "#" at priority 0 for "site/x",
// whatever order the entries were pushed in.
nlohmann::json Acl(const char* type, const std::string& topic, bool allow) {
  // Denials rank above grants: dynsec checks higher priorities first.
  return {{"acltype", type}, {"topic", topic}, {"priority", allow ? 0 : 10}, {"allow", allow}};
}

// Whether `pid` is stopped by a signal (state T in /proc/<pid>/stat).
bool Stopped(int pid) {
  // A non-positive pid means no child, and counting it as stopped ends Pause's wait at once.
  if (pid <= 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  // If the process is gone the file cannot be read, the string stays empty, and rfind yields npos,
  // which the next line counts as stopped.
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // "pid (comm) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
  const size_t close = stat.rfind(')');
  // close + 2 skips ") " to reach the state letter; a line too short to hold it also counts as
  // stopped, so Pause never waits on unreadable data.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'T';
}

}  // namespace

MosquittoBroker::MosquittoBroker(PlainBrokerOptions opts) : opts_(std::move(opts)) {
  Launch();
}

// The empty user and port 0 make the port probed and leave tls() depending only on pki_. Issuing
// the test-peer certificate here means a later MqttPeer gets it from TestPki's cache.
MosquittoBroker::MosquittoBroker(TestPki& pki, std::vector<BrokerClientRole> roles)
    : opts_{.user = "", .password = "", .port = 0}, pki_(&pki), roles_(std::move(roles)) {
  roles_.push_back({.cn = kTestPeerCn, .allow_subscribe = {"#"}, .allow_publish = {"#"}});
  pki_->Client(kTestPeerCn);
  Launch();
}

MosquittoBroker::~MosquittoBroker() {
  proc_.Terminate();
}

std::string MosquittoBroker::uri() const {
  return std::string(tls() ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

// Must run after port_ is chosen, because the listener line embeds it; Launch rewrites the file on
// every attempt.
void MosquittoBroker::WriteConfig() {
  std::string conf = "user root\npersistence false\n";
  conf += "log_dest file " + dir_.File("mosquitto.log") + "\nlog_type all\n";
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (!tls()) {
    if (opts_.user.empty()) {
      conf += "allow_anonymous true\n";
    } else {
      std::string pw = dir_.File("passwd");
      // The -c flag creates the password file anew, so a retry overwrites the previous one.
      RunCommandOrThrow({"mosquitto_passwd", "-b", "-c", pw, opts_.user, opts_.password});
      conf += "allow_anonymous false\npassword_file " + pw + "\n";
    }
  } else {
    nlohmann::json clients = nlohmann::json::array(), rolesj = nlohmann::json::array();
    for (auto& r : roles_) {
      nlohmann::json acls = nlohmann::json::array();
      for (auto& t : r.deny_subscribe) acls.push_back(Acl("subscribePattern", t, false));
      for (auto& t : r.allow_subscribe) acls.push_back(Acl("subscribePattern", t, true));
      for (auto& t : r.deny_publish) acls.push_back(Acl("publishClientSend", t, false));
      for (auto& t : r.allow_publish) acls.push_back(Acl("publishClientSend", t, true));
      std::string role = "role-" + r.cn;
      // The username is the CN because use_identity_as_username maps the certificate CN onto the
      // user name.
      clients.push_back({{"username", r.cn}, {"roles", {{{"rolename", role}}}}});
      rolesj.push_back({{"rolename", role}, {"acls", acls}});
    }
    // Sending and subscribing are refused unless a role grants them, while receiving and
    // unsubscribing are open, so delivery to an allowed subscription is never filtered.
    nlohmann::json dynsec = {{"defaultACLAccess",
                              {{"publishClientSend", false},
                               {"publishClientReceive", true},
                               {"subscribe", false},
                               {"unsubscribe", true}}},
                             {"clients", clients},
                             {"groups", nlohmann::json::array()},
                             {"roles", rolesj}};
    std::string dynsec_path = dir_.Write("dynamic-security.json", dynsec.dump(2));
    conf += "cafile " + pki_->CaCert() + "\ncertfile " + pki_->Server().cert + "\nkeyfile " +
            pki_->Server().key + "\n";
    conf += "require_certificate true\nuse_identity_as_username true\nallow_anonymous false\n";
    conf += "plugin " + DynsecPlugin() + "\nplugin_opt_config_file " + dynsec_path + "\n";
  }
  dir_.Write("mosquitto.conf", conf);
}

void MosquittoBroker::Launch() {
  // Another test may grab the port between probing and binding: try a few.
  int attempts = opts_.port != 0 ? 1 : 5;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port_ = opts_.port != 0 ? opts_.port : FreeLoopbackPort();
    WriteConfig();
    proc_.Spawn({kMosquitto, "-c", dir_.File("mosquitto.conf")}, dir_.File("stdout.log"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The poll ends early when the process exits, for example because another process bound the
    // port first; the attempt is then terminated and a new port is probed.
    while (std::chrono::steady_clock::now() < until && proc_.Running()) {
      if (WaitForTcpPort(port_, std::chrono::milliseconds(50))) return;
    }
    proc_.Terminate();
  }
  // The message carries both the broker's stdout and its own log, since a config error and a bind
  // error appear in different places.
  throw std::runtime_error("mosquitto did not start: " + ReadFileText(dir_.File("stdout.log")) +
                           Log());
}

// Does not rewrite the config or probe a port, so clients reconnect to the same uri.
void MosquittoBroker::Start() {
  if (proc_.Running()) return;
  paused_ = false;
  // The port was ours a moment ago; mosquitto binds with SO_REUSEADDR.
  proc_.Spawn({kMosquitto, "-c", dir_.File("mosquitto.conf")}, dir_.File("stdout.log"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until && proc_.Running()) {
    if (WaitForTcpPort(port_, std::chrono::milliseconds(50))) return;
  }
  throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_) + ": " +
                           ReadFileText(dir_.File("stdout.log")));
}

void MosquittoBroker::Stop() {
  paused_ = false;
  proc_.Terminate();
}

std::vector<std::string> MosquittoBroker::PublishedBy(const std::string& clientId) const {
  const std::string log = Log();
  // Searching from the last start line skips PUBLISH lines from an earlier run of the broker in
  // the same log file.
  size_t from = log.rfind(" starting");
  from = from == std::string::npos ? 0 : from;
  const std::string mark = "Received PUBLISH from " + clientId + " (";
  std::vector<std::string> topics;
  // The topic is taken between the first quote and the first "', " on the same line; for "Received
  // PUBLISH from p1 (d0, q1, r0, m1, 'a/b', ... (3 bytes))" it yields "a/b". A line missing either
  // delimiter before its newline is skipped.
  for (size_t at = log.find(mark, from); at != std::string::npos; at = log.find(mark, at + 1)) {
    size_t open = log.find('\'', at);
    size_t eol = log.find('\n', at);
    if (open == std::string::npos || open > eol) continue;
    size_t close = log.find("', ", open + 1);
    if (close == std::string::npos || close > eol) continue;
    topics.push_back(log.substr(open + 1, close - open - 1));
  }
  return topics;
}

void MosquittoBroker::Pause() {
  proc_.Signal(SIGSTOP);
  // The signal lands a moment later: a packet sent in between could still be answered.
  for (int i = 0; i < 2000 && !Stopped(proc_.pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  paused_ = true;
}

void MosquittoBroker::Resume() {
  proc_.Signal(SIGCONT);
  paused_ = false;
}

void MosquittoBroker::Kill() {
  // SIGKILL also ends a stopped process, so Kill works after Pause; it then waits up to 5 s for
  // Running() to turn false.
  proc_.Signal(SIGKILL);
  for (int i = 0; i < 500 && proc_.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  paused_ = false;
}

bool MosquittoBroker::Running() {
  return proc_.Running();
}

std::string MosquittoBroker::Log() const {
  return ReadFileText(dir_.File("mosquitto.log"));
}

}  // namespace corvane::testing
