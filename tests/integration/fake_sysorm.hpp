#pragma once
// A stand-in for the hub's system-information service on a test broker: answers the three
// report commands on the request's "resp_to" with the request's uid as "corid".
// Thread-safety: every member is safe from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "zelk/message.hpp"

namespace corvane::testing {

inline constexpr const char* kSysormFullReport = "cmd.systemos.get_system_report";
inline constexpr const char* kSysormActivityReport = "cmd.systemos.get_activity_report";
inline constexpr const char* kSysormAppsReport = "cmd.app.get_version";

struct SysormAnswer {
  std::string valueType = "object";
  std::string value;  // JSON text of "val"
};

class FakeSysorm {
 public:
  // Answers every command with the defaults below until told otherwise.
  explicit FakeSysorm(const MosquittoBroker& broker);

  void Answer(const std::string& type, SysormAnswer answer);
  // No answer at all for `type`.
  void Silence(const std::string& type);
  void SilenceAll();

  std::vector<zelk::ZelkMessage> Requests() const;

  static std::string DefaultFullReport();
  static std::string DefaultActivityReport();
  static std::string DefaultAppsReport();

 private:
  void Handle(const PeerMessage& m);

  mutable std::mutex mu_;
  std::map<std::string, std::optional<SysormAnswer>> answers_;
  std::vector<zelk::ZelkMessage> requests_;
  MqttPeer peer_;  // last: its thread may call Handle until it is destroyed
};

}  // namespace corvane::testing
