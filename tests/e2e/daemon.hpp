#pragma once
// The real corvane binary as a child process for end-to-end tests: its configuration, its
// certificate directory and its log, all in a temp dir.
// Thread-safety: owned by one test.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mqtt_peer.hpp"
#include "zelk/message.hpp"

namespace corvane::e2e {

class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `argv` with output (stdout + stderr) appended to `logPath`; the environment is ours
  // plus `env` ("NAME=value"), which must name a CORVANE_TEST_HUB_ROOT so that the daemon never
  // touches the real hub files. May be called again once the previous run has ended.
  void Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& env);
  void Signal(int sig);
  // Exit status once it has ended within `timeout` (-1 when killed by a signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// True once the file holds `text` (after `from` bytes).
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t from = 0);

// The bridge's own command and event topics on the local bus.
inline constexpr const char* kBridgeCmdTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
inline constexpr const char* kBridgeEvtTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";

// The log line of a lifecycle state change.
inline std::string StateLine(const char* state) {
  return std::string("<sysEvt> New system state = ") + state;
}

// Where a test's daemon configuration points. Every broker host, endpoint and the connection
// checker are 127.0.0.1; the dead endpoints (site service, hub report) refuse at once.
struct LoopbackHub {
  int localPort = 0;
  std::string localUser{};
  std::string localPassword{};
  int cloudPort = 0;
  std::string certDir{};
  std::string stateDir{};         // hub id, site id and key store files
  std::string registrationUrl{};  // the hub registry
  std::string hubId{};
  std::string prefix{};  // CloudTopicPrefix; empty: not paired
  std::string siteType{};
  std::string logLevel = "debug";
};

// The configuration file's content for `hub` (backend 2, hub reports off).
nlohmann::json LoopbackConfig(const LoopbackHub& hub);

// The next zelk message of `type` on `topic` within `timeout`; messages of other types or
// topics that come first are passed over.
std::optional<zelk::ZelkMessage> NextZelk(testing::MqttPeer& peer, const std::string& topic,
                                          const std::string& type,
                                          std::chrono::milliseconds timeout);

}  // namespace corvane::e2e
