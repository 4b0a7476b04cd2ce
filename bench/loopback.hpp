#pragma once
// Loopback harness shared by the forwarding benchmark and the soak run: a plain local broker, a
// mutual-TLS cloud broker, the real corvane binary paired to a site, lightweight MQTT endpoints
// that never keep what they receive, and /proc readings of the daemon.
// Everything listens on and dials 127.0.0.1 only.
// Thread-safety: the Rig and the Daemon are driven from the main thread (their children die with
// it); an Endpoint may publish from any thread and calls its handler on the library's thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/mosquitto.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace mqtt {
class async_client;
}

namespace corvane::bench {

inline constexpr const char* kHubId = "hub-bench-1";
inline constexpr const char* kSiteId = "site-bench-1";
inline constexpr const char* kBridgeCmd = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
// An alarm event topic the default route table sends up under the site prefix.
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1";
// A device command topic the default route table brings down from the site prefix.
inline constexpr const char* kCommandTopic =
    "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:2_0";

int64_t NowNs();

// Reads "--name value" pairs into the slots named without their dashes; false for an unknown
// option or one without a value.
bool ReadOptions(int argc, char** argv,
                 const std::vector<std::pair<std::string, std::string*>>& slots);

// A device event of about 350 bytes carrying its sequence number and send time.
std::string EventPayload(uint64_t seq, int64_t sentNs,
                         const std::string& type = "evt.alarm.report");
// Reads them back; false when the payload carries none.
bool ReadStamp(const std::string& payload, uint64_t& seq, int64_t& sentNs);

// A zelk message with a str_map value, as the other services write it.
std::string StrMapMessage(const std::string& type, const std::string& serv,
                          const std::vector<std::pair<std::string, std::string>>& val);

double Median(std::vector<double> v);

// The process whose command line has an argument containing `needle` (e.g. a broker's own
// directory); -1 when there is none.
pid_t FindPidByArg(const std::string& needle);

struct ProcStats {
  uint64_t cpuTicks = 0;  // utime + stime
  long rssKb = 0;         // VmRSS
  long hwmKb = 0;         // VmHWM
  long anonKb = 0;        // RssAnon: heap, stacks, mapped buffers
  long fileKb = 0;        // RssFile: pages of the binary and libraries in use
  int threads = 0;
};
ProcStats ReadProcStats(pid_t pid);
double TicksPerSecond();

// The corvane binary as a child; output appended to a log file.
class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  void Start(const std::string& binary, const std::string& config, const std::string& log);
  bool Running();
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

struct EndpointOptions {
  std::string uri{};
  std::string clientId{};
  std::string user{};
  std::string password{};
  std::string caFile{};
  std::string certFile{};
  std::string keyFile{};
  std::vector<std::string> subscriptions{};  // QoS 1, made again after every reconnect
  bool reconnect = false;
};

using MessageFn = std::function<void(const std::string& topic, const std::string& payload)>;

// A Paho client that hands every message to `onMessage` on the library's thread and keeps nothing.
class Endpoint {
 public:
  Endpoint(EndpointOptions opts, MessageFn onMessage);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Connects and subscribes; throws on failure.
  void Connect(std::chrono::seconds timeout = std::chrono::seconds(10));
  // Queues a publish without waiting for its acknowledgement; false when the client refused it
  // (disconnected, too many in flight).
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1);
  // Publishes and waits for completion; false on failure.
  bool PublishWait(const std::string& topic, const std::string& payload, int qos = 1);
  bool Connected() const;

 private:
  EndpointOptions opts_;
  MessageFn onMessage_;
  std::unique_ptr<mqtt::async_client> client_;
};

struct BridgeOptions {
  int cloudPort = 0;                    // on 127.0.0.1: the cloud broker, or a relay in front of it
  std::string cn = "mosquitto-bridge";  // its client certificate; also its remote client id
  std::string prefix = "bridge-site";   // cloud topic prefix of what it forwards
  bool cleanSession = true;
};

// A plain local mosquitto (anonymous clients) whose `connection` section bridges device events
// out with QoS 1 to the cloud broker with its own client certificate, as mosquitto's own bridge
// would on a hub. Its role on the cloud broker must allow publishing under `prefix`.
class BridgeBroker {
 public:
  BridgeBroker(testing::TestPki& pki, BridgeOptions opts);
  ~BridgeBroker();
  BridgeBroker(const BridgeBroker&) = delete;
  BridgeBroker& operator=(const BridgeBroker&) = delete;
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return proc_.pid(); }
  std::string Log() const;

 private:
  testing::TempDir dir_{"corvane-bridge"};
  int port_ = 0;
  testing::ChildProcess proc_;
};

// Brokers, certificates and a paired corvane with the default route table.
class Rig {
 public:
  // `extraRoles`: further cloud clients (certificate CN and the topics it may use).
  explicit Rig(std::vector<testing::BrokerClientRole> extraRoles = {});

  // Writes the configuration and starts the daemon; returns once it logged RUNNING.
  void StartDaemon(const std::string& binary,
                   std::chrono::seconds timeout = std::chrono::seconds(60));
  // Starts the daemon again (as the hub's supervisor would) after it ended by itself.
  void RestartDaemon(const std::string& binary);

  // A local-bus client (user name and password).
  EndpointOptions LocalClient(const std::string& id) const;
  // A cloud client with the test peer's certificate (allowed everything).
  EndpointOptions CloudClient(const std::string& id);

  // The fixture brokers log every packet, which costs them more CPU per message than the
  // forwarding being measured. This drops them to mosquitto's default log types (reloaded in
  // place with SIGHUP, no client is disconnected), as a bridging mosquitto runs.
  void QuietBrokerLogs();

  testing::TestPki pki;
  testing::TempDir work{"corvane-bench"};
  testing::MosquittoBroker local;
  std::unique_ptr<testing::MosquittoBroker> cloud;
  // The hub's core service: answers the daemon's site requests with the bundled test site.
  std::unique_ptr<Endpoint> core;
  // The cloud auth service: issues the hub token the site-structure integration starts with.
  std::unique_ptr<Endpoint> auth;
  Daemon daemon;
  std::string log;
  // The port the daemon dials for the cloud broker; 0: the broker's own (set before starting it
  // to put a relay in between).
  int daemonCloudPort = 0;
  // The daemon's Forwarding.Window (publishes in flight per direction); 0: its default.
  int forwardingWindow = 0;

 private:
  bool WaitForLog(const std::string& text, size_t from, std::chrono::seconds timeout);
};

}  // namespace corvane::bench
