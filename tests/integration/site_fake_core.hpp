#pragma once
// A stand-in for the hub's core service on a test broker: answers "cmd.pd7.request" gets from a
// site fixture (the "param" object of a full answer) and publishes change notifications.
// Thread-safety: every member is safe from any thread.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"

namespace corvane::testing {

class FakeCoreService {
 public:
  // `site` is the "param" object of a full answer.
  FakeCoreService(const MosquittoBroker& broker, nlohmann::json site);

  // Replaces the answer's "val" for the next gets: fn(components) -> val.
  void SetAnswer(std::function<nlohmann::json(const std::vector<std::string>&)> fn);
  void SetSite(nlohmann::json site);
  // Stops answering (requests are still counted).
  void SetSilent(bool silent);
  // Publishes an "evt.pd7.notify" with this val on the core service's event topic.
  void Notify(const nlohmann::json& val);
  // Components of every get received, in order.
  std::vector<std::vector<std::string>> Gets() const;

  static nlohmann::json LoadFixture(const std::string& name);

 private:
  void OnRequest(const PeerMessage& m);

  mutable std::mutex mu_;
  nlohmann::json site_;
  std::function<nlohmann::json(const std::vector<std::string>&)> answer_;
  bool silent_ = false;
  std::vector<std::vector<std::string>> gets_;
  // Last: its thread calls OnRequest, so it must stop before the state above is destroyed.
  MqttPeer peer_;
};

}  // namespace corvane::testing
