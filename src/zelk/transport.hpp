#pragma once
// MqttTransport: one MQTT connection to the hub's local broker for request/response work, on an
// event loop. Every incoming payload becomes a ZelkMessage with its parsed Address, goes to the
// optional handler and then to every registered queue. Subscriptions survive reconnections.
//
// Threads: the connection, its timers and the delivery run on the loop; the handler runs there
// too and must not block, and queues are offered each message without waiting (a full queue
// misses it, with a log line). Public members are safe from any thread; those that wait for the
// broker (Start, Subscribe, PublishSync...) never run on the loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "utils/event_loop.hpp"
#include "utils/mqtt_link.hpp"
#include "zelk/address.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace corvane::zelk {

// What a registered queue receives. Payload is null when the payload type is neither "j1" nor
// "j1c1" (RawPayload then holds the bytes) or when the payload did not parse. The payload is
// shared by every queue: read-only.
struct Message {
  std::string Topic;
  Address Addr;
  std::shared_ptr<const ZelkMessage> Payload;
  std::string RawPayload;
  size_t Bytes = 0;  // topic and payload as received
};
using MessagePtr = std::shared_ptr<const Message>;
struct MessageWeight {
  size_t operator()(const MessagePtr& m) const noexcept { return m ? m->Bytes : 0; }
};
using MessageCh = Chan<MessagePtr, MessageWeight>;
// Bytes a delivery queue should hold at most (a payload may be up to 1 MiB).
inline constexpr size_t kMessageQueueBytes = size_t{4} << 20;

// (topic, address, message or null, raw payload). Runs on the loop: it must not block.
using MessageHandler =
    std::function<void(const std::string& topic, const Address& addr,
                       const std::shared_ptr<const ZelkMessage>& msg, std::string_view raw)>;

struct TransportTimings {
  int startFailRetryCount = 10;                       // Start makes count-1 attempts
  std::chrono::milliseconds startRetryUnit{1000};     // pause after attempt i: i*i units
  std::chrono::milliseconds subscribeTimeout{20000};  // also unsubscribe and the replay
  std::chrono::milliseconds syncPublishTimeout{5000};
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds pingTimeout{10000};
  std::chrono::milliseconds connectTimeout{30000};
  // Back-off of the background reconnection: doubles from min to max.
  std::chrono::milliseconds reconnectMin{1000};
  std::chrono::milliseconds reconnectMax{600000};
};

class MqttTransport : public std::enable_shared_from_this<MqttTransport> {
 public:
  MqttTransport(EventLoop& loop, std::string serverURI, std::string clientID, std::string username,
                std::string password, bool cleanSession, uint8_t subQos, uint8_t pubQos,
                TransportTimings timings = {});
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  void SetMessageHandler(MessageHandler handler);

  // Connects, retrying with growing pauses. When it gives up it returns the last error and
  // keeps trying in the background. Calling it again while started returns at once.
  Status Start();
  // Stops reconnecting and disconnects. Start may be called again later.
  void Stop();

  // A blank topic is ignored. The subscription is replayed on every connection.
  Status Subscribe(const std::string& topic);
  Status Unsubscribe(const std::string& topic);
  // Reference-counted subscription for users that share a topic (concurrent requests): the
  // broker is unsubscribed only when the last holder releases it and no plain Subscribe
  // holds it.
  Status SubscribeShared(const std::string& topic);
  Status UnsubscribeShared(const std::string& topic);

  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  // Once it returns, no delivery to that queue is in progress: the owner may close it.
  void UnregisterChannel(const std::string& name);
  // The same, only while `ch` is the queue registered under `name`: an owner whose queue was
  // replaced by a newer one of the same name leaves that one alone.
  void UnregisterChannel(const std::string& name, const std::shared_ptr<MessageCh>& ch);

  // Publishes without waiting for the acknowledgement; "j1c1" topics are compressed.
  Status PublishToTopic(const std::string& topic, const ZelkMessage& msg);
  // Publishes on addr.Serialize() and waits for the acknowledgement (an empty payload type
  // becomes "j1" in `addr`).
  Status PublishSync(Address& addr, const ZelkMessage& msg);

  bool IsConnected() const;
  EventLoop& loop() const { return loop_; }

 private:
  struct SubEntry {
    int qos = 0;
    bool plain = false;  // held by Subscribe
    int shared = 0;      // holders through SubscribeShared
  };
  struct Waiter;

  // Loop side.
  void open();
  void onUp();
  void onFailed(const Error& err);
  void onLost(const Error& err);
  void onMessage(const mqtt::Publish& pub);
  void onAcked(uint16_t id);
  void onSubacked(const mqtt::Suback& s);
  void onUnsubacked(uint16_t id);
  void scheduleReconnect();
  void replay();
  void failWaiters(const Error& err);
  // Sends SUBSCRIBE/UNSUBSCRIBE/PUBLISH and waits (on the caller's thread) for the answer.
  Status brokerRequest(const char* what, std::function<uint16_t()> send,
                       std::chrono::milliseconds timeout, const char* timeoutText);
  Status brokerSubscribe(const std::string& topic);
  Status brokerUnsubscribe(const std::string& topic);
  Status publish(const std::string& topic, std::string payload, std::chrono::milliseconds wait);

  EventLoop& loop_;
  const std::string host_;
  const int port_;
  const std::string uriError_;  // why serverURI did not parse
  const std::string clientID_;
  const std::string username_;
  const std::string password_;
  const bool cleanSession_;
  const uint8_t subQos_;
  const uint8_t pubQos_;
  const TransportTimings timings_;
  std::shared_ptr<MsgCompressor> compressor_;

  std::mutex lifeMu_;  // Start/Stop
  bool started_ = false;
  std::stop_source startStop_;

  std::mutex subMutex;  // serialises subscribe, unsubscribe (the replay runs on the loop)

  std::atomic<bool> connected_{false};
  // Loop only.
  mqtt::MqttLink link_;
  bool keepConnected_ = false;  // reconnect after losses and failed attempts
  std::chrono::milliseconds backoff_{0};
  EventLoop::TimerId reconnectTimer_ = 0;
  std::shared_ptr<std::promise<Status>> connecting_;  // an attempt of Start
  std::map<std::string, SubEntry> subs;
  std::map<uint16_t, std::shared_ptr<Waiter>> waiters_;
  uint16_t replayId_ = 0;
  EventLoop::TimerId replayTimer_ = 0;
  MessageHandler msgHandler_;
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;
};

std::shared_ptr<MqttTransport> NewMqttTransport(EventLoop& loop, std::string serverURI,
                                                std::string clientID, std::string username,
                                                std::string password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos,
                                                TransportTimings timings = {});

}  // namespace corvane::zelk
