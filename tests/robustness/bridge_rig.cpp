/*
 * Runs the daemon as a child process against two brokers: a local one for commands and a TLS one
 * for the cloud, which admits the hub's client certificate only on the hub and site topic trees.
 * The constructor builds the certificate directory and config file that the daemon reads.
 * StartAndWaitReady restarts the daemon and waits for the ready line in the shared log, starting
 * at the log's size before the start. The daemon's pid is found by scanning this process's
 * children in /proc, which gives its resident memory, while Command publishes on the local broker
 * through one peer created when first needed.
 */
#include "robustness/bridge_rig.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::robustness {

namespace {

// Each thread's /proc children file lists the pids of that thread's children, separated by
// whitespace; all threads are scanned because a child belongs to the thread that forked it.
std::vector<pid_t> ChildPids() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t p = 0;
    while (in >> p) pids.push_back(p);
  }
  return pids;
}

}  // namespace

BridgeRig::BridgeRig() {
  // The hub may subscribe and publish under both its own id and the site id, and may also publish
  // under the rules prefix.
  const std::string hubFilter = std::string(kHubId) + "/#";
  const std::string siteFilter = std::string(kSiteId) + "/#";
  cloud_ = std::make_unique<testing::MosquittoBroker>(
      pki_, std::vector<testing::BrokerClientRole>{
                {.cn = kHubId,
                 .allow_subscribe = {hubFilter, siteFilter},
                 .allow_publish = {hubFilter, siteFilter, "$aws/rules/#"}}});
  const std::string certDir = dir_.File("certs");
  std::filesystem::create_directories(certDir);
  std::filesystem::create_directories(dir_.File("hub-root"));
  // The CA and the hub's client pair are copied under the file names the daemon looks for in its
  // CertDir.
  std::filesystem::copy_file(pki_.CaCert(), certDir + "/root-ca-1.pem");
  auto files = pki_.Client(kHubId);
  std::filesystem::copy_file(files.cert, certDir + "/awsiot.crt");
  std::filesystem::copy_file(files.key, certDir + "/awsiot.private.key");
  WriteConfig();
}

BridgeRig::~BridgeRig() {
  // The daemon goes first, then the command peer, taken under the same lock Command uses.
  daemon_.reset();
  std::lock_guard lk(peerMu_);
  commandPeer_.reset();
}

void BridgeRig::WriteConfig() {
  nlohmann::json cfg = {{"Brokers",
                         {{{"Name", "local"},
                           {"Host", "127.0.0.1"},
                           {"Port", local_.port()},
                           {"Username", local_.user()},
                           {"Password", local_.password()},
                           {"ClientId", "corvane-robust"},
                           {"CleanSession", true}},
                          {{"Name", "awsiot"},
                           {"Host", "127.0.0.1"},
                           {"Port", cloud_->port()},
                           {"CertDir", dir_.File("certs")},
                           {"CleanSession", true}}}},
                        {"LogLevel", "debug"},
                        {"CloudTopicPrefix", kSiteId},
                        {"HubId", kHubId},
                        {"BackendVersion", 2},
                        {"HubIdPath", dir_.File("hub_id")},
                        {"SiteIdPath", dir_.File("site.data")},
                        {"EnvName", "prod"},
                        {"HubRegistrationUrlV2", "https://127.0.0.1:1/hubs/factory"},
                        {"SiteStructApiUrl", "https://127.0.0.1:1/graph/"},
                        {"HprEndpoint", "https://127.0.0.1:1/hubs"},
                        {"HprInterval", -1},
                        {"PublicKeyStorePath", KeyStorePath()},
                        {"FixedSiteStructureSynced", true},
                        {"InternetConnectionChecker",
                         {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
  dir_.Write("config.json", cfg.dump());  // owner-only, like the daemon's own saves
}

std::string BridgeRig::LogText() const {
  return testing::ReadFileText(log_);
}

size_t BridgeRig::LogSize() const {
  std::error_code ec;
  auto n = std::filesystem::file_size(log_, ec);
  // A missing or unreadable log counts as size 0, so the first start searches from the beginning.
  return ec ? 0 : static_cast<size_t>(n);
}

bool BridgeRig::StartAndWaitReady(std::chrono::milliseconds timeout) {
  daemon_.reset();  // a previous process is killed and reaped first
  // The wait searches only log text written after this offset, so a ready line from an earlier run
  // cannot satisfy it.
  size_t from = LogSize();
  daemon_ = std::make_unique<e2e::Daemon>();
  // Timings are scaled by 0.01 to speed the daemon up, and SSL_CERT_FILE makes it trust the rig's
  // CA when connecting to the cloud broker.
  daemon_->Start({CORVANE_BINARY, "-c", ConfigPath()}, log_,
                 {"CORVANE_TEST_TIMINGS_SCALE=0.01", "SSL_CERT_FILE=" + pki_.CaCert(),
                  "CORVANE_TEST_HUB_ROOT=" + dir_.File("hub-root")});
  if (e2e::WaitForText(log_, kReadyLine, timeout, from)) return true;
  ADD_FAILURE() << "the daemon did not reach RUNNING:\n" << LogText().substr(from);
  return false;
}

pid_t BridgeRig::DaemonPid() const {
  std::error_code ec;
  // A child counts as the daemon when its exe link resolves to the canonical binary path; -1 means
  // no such child was found.
  auto binary = std::filesystem::canonical(CORVANE_BINARY, ec);
  for (pid_t p : ChildPids()) {
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    if (!ec && exe == binary) return p;
  }
  return -1;
}

long BridgeRig::DaemonRssKb() const {
  pid_t pid = DaemonPid();
  if (pid < 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmRSS:   5120 kB"; stol skips the leading spaces and stops at the unit,
    // giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BridgeRig::Command(const zelk::ZelkMessage& msg) {
  std::lock_guard lk(peerMu_);
  // The peer is created on first use and reused, and the lock keeps it from racing with the
  // destructor.
  if (!commandPeer_) commandPeer_ = std::make_unique<testing::MqttPeer>(local_, "robust-commander");
  commandPeer_->Publish(kCmdTopic, *msg.SerializeToJson());
}

std::string FaultLines(const std::string& log, size_t from) {
  // from is clamped to the log's length, so an offset past the end yields no lines.
  std::istringstream in(log.substr(std::min(from, log.size())));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : kFaultMarks) {
      if (line.find(mark) != std::string::npos) {
        out += line + "\n";
        // A line is added once, even when it holds several marks.
        break;
      }
    }
  }
  return out;
}

}  // namespace corvane::robustness
