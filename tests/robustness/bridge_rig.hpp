#pragma once
// A paired hub for robustness tests: the real corvane binary between a plain local mosquitto and
// a TLS cloud mosquitto (the hub's role may use the hub and site prefixes), with its
// configuration, user routes and key store in one temp dir. The daemon can be started again
// after it ended or was killed; its output is appended to one log.
// Thread-safety: owned by one test; Command() may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "e2e/daemon.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/tempdir.hpp"
#include "zelk/message.hpp"

namespace corvane::robustness {

inline constexpr const char* kHubId = "hub-rb-1";
inline constexpr const char* kSiteId = "site-rb-1";
inline constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
inline constexpr const char* kReadyLine = "<sysStateH> CV is ready , changing state to RUNNING";
// Lines that only a fault writes (crash guards, sanitizers, the C++ runtime).
inline constexpr const char* kFaultMarks[] = {
    "CRASHED",        "crashed with error", "AddressSanitizer",
    "runtime error:", "LeakSanitizer",      "terminate called"};

class BridgeRig {
 public:
  BridgeRig();
  ~BridgeRig();
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  std::string ConfigPath() const { return dir_.File("config.json"); }
  std::string UserRoutesPath() const { return dir_.File("user_routes.json"); }
  std::string KeyStorePath() const { return dir_.File("keys.json"); }
  const std::string& DirPath() const { return dir_.path(); }
  const std::string& LogPath() const { return log_; }
  std::string LogText() const;
  size_t LogSize() const;

  // Starts a fresh daemon process and waits until it runs paired; false (with the log added to
  // the failure) when it does not within `timeout`.
  bool StartAndWaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  e2e::Daemon& daemon() { return *daemon_; }
  // The running daemon's process id (found among our children by its executable), or -1.
  pid_t DaemonPid() const;
  // VmRSS of the daemon in KiB, or -1 when it can't be read.
  long DaemonRssKb() const;

  testing::MosquittoBroker& local() { return local_; }
  testing::MosquittoBroker& cloud() { return *cloud_; }
  testing::TestPki& pki() { return pki_; }

  // Publishes a bridge command on the local bus through the rig's own peer.
  void Command(const zelk::ZelkMessage& msg);

 private:
  void WriteConfig();

  testing::TempDir dir_{"corvane-robust"};
  testing::TestPki pki_;
  testing::MosquittoBroker local_;
  std::unique_ptr<testing::MosquittoBroker> cloud_;
  std::string log_ = dir_.File("corvane.log");
  std::unique_ptr<e2e::Daemon> daemon_;
  std::mutex peerMu_;
  std::unique_ptr<testing::MqttPeer> commandPeer_;
};

// Fault lines of the log text after `from` (empty when there is none).
std::string FaultLines(const std::string& log, size_t from = 0);

}  // namespace corvane::robustness
