#pragma once
// A private mosquitto broker on a free 127.0.0.1 port, with its own config and files in a temp
// dir; stopped in the destructor.
//
//   MosquittoBroker local;                            // user + password (the hub's local bus)
//   MosquittoBroker cloud(pki, {{.cn = "hub-1", .allow_subscribe = {"site/#"}}});   // mTLS
//
// Plain mode: user name + password (an empty user allows anonymous clients).
// TLS mode: require_certificate, the certificate CN is the user name, and the dynamic-security
// plugin gives every listed CN its own role, so refused subscriptions get SUBACK 0x80 and refused
// publications are dropped. A client "test-peer" allowed everything is always added (MqttPeer
// uses it).
// Stop()/Start() restart on the same port; Pause()/Resume() freeze it (SIGSTOP/SIGCONT; Pause()
// returns once it is stopped); Kill() ends it without a goodbye.
// Thread-safety: control it from the test's main thread (see ChildProcess about the thread);
// Pause() and Resume() may also come from another thread, such as a LogHook action.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing {

struct PlainBrokerOptions {
  std::string user = "corvane";
  std::string password = "local-test-pass";
  int port = 0;  // 0: a free port
};

// One TLS client (certificate CN) and its role. Patterns use MQTT wildcards.
struct BrokerClientRole {
  std::string cn{};
  std::vector<std::string> allow_subscribe{};
  std::vector<std::string> deny_subscribe{};  // checked before the allowed ones
  std::vector<std::string> allow_publish{};
  std::vector<std::string> deny_publish{};
};

inline constexpr const char* kTestPeerCn = "test-peer";

class MosquittoBroker {
 public:
  explicit MosquittoBroker(PlainBrokerOptions opts = {});
  MosquittoBroker(TestPki& pki, std::vector<BrokerClientRole> roles);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  bool tls() const { return pki_ != nullptr; }
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // "tcp://127.0.0.1:PORT" or "ssl://127.0.0.1:PORT".
  std::string uri() const;
  const std::string& user() const { return opts_.user; }
  const std::string& password() const { return opts_.password; }
  TestPki* pki() const { return pki_; }
  const std::string& dir() const { return dir_.path(); }

  // Starts again on the same port (after Stop()); waits until it accepts connections.
  void Start();
  // SIGTERM and wait: every client sees the connection drop.
  void Stop();
  void Pause();
  void Resume();
  // SIGKILL, also while paused: every connection drops at once and nothing pending is answered.
  void Kill();
  bool Running();
  // The broker's own log so far.
  std::string Log() const;
  // Topics of the PUBLISH packets received from `clientId` since the broker last started, in
  // the order they arrived (read from its log).
  std::vector<std::string> PublishedBy(const std::string& clientId) const;

 private:
  void WriteConfig();
  void Launch();

  PlainBrokerOptions opts_;
  TestPki* pki_ = nullptr;
  std::vector<BrokerClientRole> roles_;
  TempDir dir_{"corvane-mosquitto"};
  int port_ = 0;
  std::atomic<bool> paused_{false};
  ChildProcess proc_;
};

}  // namespace corvane::testing
