#pragma once
// An in-process MQTT peer (Paho C++) for tests: publish, subscribe, read what arrives, or answer
// requests from a handler.
//
//   MqttPeer peer(broker);                      // plain: broker user; TLS: the "test-peer" cert
//   peer.Subscribe("pt:j1/mt:evt/#");
//   auto m = peer.Next();                       // next message, 5 s at most
//   peer.OnMessage([&](const PeerMessage& m) { peer.Publish(reply_topic, answer); });
//
// Handlers run on the peer's own thread (never inside the MQTT callback), so they may publish
// and wait. Note: while another Paho client of the process is connected and idle, a new
// connection can take up to ~2 s (the library's network loop wakes once a second).
// Thread-safety: every member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/token_keeper.hpp"
#include "utils/chan.hpp"

namespace mqtt {
class async_client;
class token;
}  // namespace mqtt

namespace corvane::testing {

class MosquittoBroker;

struct PeerMessage {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retained = false;
};

struct MqttPeerOptions {
  std::string uri{};        // tcp://127.0.0.1:PORT or ssl://127.0.0.1:PORT
  std::string client_id{};  // random when empty
  std::string user{};
  std::string password{};
  std::string ca_file{};    // TLS only
  std::string cert_file{};  // TLS only
  std::string key_file{};   // TLS only
};

class MqttPeer {
 public:
  explicit MqttPeer(const MosquittoBroker& broker, std::string client_id = {});
  explicit MqttPeer(MqttPeerOptions opts);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // Subscribes and returns the broker's reason code (0..2 granted, 0x80 refused).
  // Throws std::runtime_error on time-out or a lost connection.
  int Subscribe(const std::string& filter, int qos = 1);
  void Unsubscribe(const std::string& filter);
  // Publishes and waits for completion (PUBACK for QoS 1); throws on failure.
  void Publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retained = false);

  // The next received message (in arrival order), or empty after `timeout`.
  std::optional<PeerMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next received message on exactly `topic`; messages on other topics are skipped.
  std::optional<PeerMessage> NextOn(const std::string& topic,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Messages received and not yet taken by Next/NextOn.
  size_t Pending() const;
  // Called on the peer's thread for every message (also kept for Next()).
  void OnMessage(std::function<void(const PeerMessage&)> fn);
  bool Connected() const;

 private:
  void Run(std::stop_token st);
  // Waits for an operation's completion; throws on time-out or failure.
  void Await(std::shared_ptr<::mqtt::token> tok, const std::string& what);

  std::unique_ptr<::mqtt::async_client> client_;
  TokenKeeper kept_;  // holds tokens past their completion
  std::shared_ptr<Chan<PeerMessage>> incoming_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerMessage> inbox_;
  std::function<void(const PeerMessage&)> handler_;
  std::jthread worker_;
};

}  // namespace corvane::testing
