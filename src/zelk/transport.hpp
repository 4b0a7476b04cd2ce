#pragma once
// MqttTransport: one MQTT connection to the hub's local broker for request/response work.
// Every incoming payload becomes a ZelkMessage with its parsed Address, goes to the optional
// handler and then to every registered queue. Subscriptions survive reconnections.
//
// Threads: the MQTT library's callbacks only hand off; a delivery thread of ours parses and
// delivers (one message at a time, in arrival order), a connection keeper of ours reconnects
// and replays subscriptions. Thread-safety: every public member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "utils/token_keeper.hpp"
#include "zelk/address.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace mqtt {
class async_client;
class message;
class token;
}  // namespace mqtt

namespace corvane::zelk {

// What a registered queue receives. Payload is null when the payload type is neither "j1" nor
// "j1c1" (RawPayload then holds the bytes) or when the payload did not parse. The payload is
// shared by every queue: read-only.
struct Message {
  std::string Topic;
  Address Addr;
  std::shared_ptr<const ZelkMessage> Payload;
  std::string RawPayload;
};
using MessagePtr = std::shared_ptr<const Message>;
using MessageCh = Chan<MessagePtr>;

// (topic, address, message or null, raw payload). Runs on the transport's delivery thread.
using MessageHandler =
    std::function<void(const std::string& topic, const Address& addr,
                       const std::shared_ptr<const ZelkMessage>& msg, std::string_view raw)>;

struct TransportTimings {
  int startFailRetryCount = 10;                       // Start makes count-1 attempts
  std::chrono::milliseconds startRetryUnit{1000};     // pause after attempt i: i*i units
  std::chrono::milliseconds subscribeTimeout{20000};  // also unsubscribe and the replay
  std::chrono::milliseconds receiveChTimeout{10000};  // per queue and message
  std::chrono::milliseconds syncPublishTimeout{5000};
  std::chrono::milliseconds stopQuiesce{250};
  std::chrono::milliseconds keepAlive{30000};
  std::chrono::milliseconds connectTimeout{30000};
  // Back-off of the background reconnection: doubles from min to max.
  std::chrono::milliseconds reconnectMin{1000};
  std::chrono::milliseconds reconnectMax{600000};
};

// Received messages waiting for the delivery thread; beyond this they are dropped with a log
// line (the MQTT library's thread never waits for us).
inline constexpr size_t kTransportInboxCapacity = 1000;

class MqttTransport {
 public:
  MqttTransport(std::string serverURI, std::string clientID, std::string username,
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

  // The MQTT client (null when the server URI was rejected).
  mqtt::async_client* Client() const { return client_.get(); }
  bool IsConnected() const;

 private:
  struct Shared;
  struct SubEntry {
    int qos = 0;
    bool plain = false;  // held by Subscribe
    int shared = 0;      // holders through SubscribeShared
  };

  Status ConnectOnce(std::stop_token st);
  void AfterConnect(std::stop_token st);
  void KeepConnected(std::stop_token st, bool connectNow);
  void DeliveryLoop(std::stop_token st);
  void OnMessage(const mqtt::message& m);
  Status BrokerSubscribe(const std::string& topic);
  Status BrokerUnsubscribe(const std::string& topic);
  Status Publish(const std::string& topic, std::string payload, std::chrono::milliseconds wait);

  const std::string serverURI_;
  const std::string clientID_;
  const std::string username_;
  const std::string password_;
  const bool cleanSession_;
  const uint8_t subQos_;
  const uint8_t pubQos_;
  const TransportTimings timings_;

  std::unique_ptr<mqtt::async_client> client_;
  std::string clientError_;  // why client_ is null
  TokenKeeper kept_;         // holds tokens past their completion
  std::shared_ptr<MsgCompressor> compressor_;
  std::shared_ptr<Shared> shared_;  // what the library's callbacks may touch

  std::mutex handlerMu_;
  MessageHandler msgHandler_;

  std::mutex subMutex;  // serialises subscribe, unsubscribe and the replay
  std::map<std::string, SubEntry> subs;

  std::mutex channelRegMux;  // held for the whole delivery of one message
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;

  std::mutex lifeMu_;     // Start/Stop
  bool started_ = false;  // between Start and Stop
  std::stop_source startStop_;
  std::jthread keeper_;
  std::jthread delivery_;
};

std::shared_ptr<MqttTransport> NewMqttTransport(std::string serverURI, std::string clientID,
                                                std::string username, std::string password,
                                                bool cleanSession, uint8_t subQos, uint8_t pubQos,
                                                TransportTimings timings = {});

}  // namespace corvane::zelk
