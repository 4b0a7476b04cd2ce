#pragma once
// ClientIntf: how the exchange, the session manager and the state machine use a broker client.
// Thread-safety: every operation may be called from any thread of ours; none may be called from
// inside a MessageHandler of the same client while that handler waits for the broker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/chan.hpp"
#include "utils/error.hpp"

namespace corvane::metrics {
class Diagnostics;
}

namespace corvane::client {

// One received message (or one task of the report service), payload unparsed.
struct BrokerMessage {
  std::string Topic;
  std::string Payload;  // raw bytes
  uint8_t Qos = 0;      // always 0 for messages received from a broker
  bool IsFromHPR = false;
};

// A connection event of the cloud client.
struct BrokerEvent {
  std::string Event;  // "connected" or "disconnected"
  int64_t Code = 0;
  std::string Source;  // "awsiot" for the cloud client
};

// What a queued message weighs against a queue's byte bound.
struct BrokerMessageWeight {
  size_t operator()(const BrokerMessage& m) const noexcept {
    return m.Topic.size() + m.Payload.size();
  }
};

using BrokerMessageChan = Chan<BrokerMessage, BrokerMessageWeight>;
using BrokerEventChan = Chan<BrokerEvent>;

// Called with each message whose topic matches the filter it was registered for. It runs on the
// client's own dispatch thread (never on the MQTT library's), one message at a time, so it may
// publish and wait; a slow handler holds up the other handlers of the same client.
using MessageHandler = std::function<void(const BrokerMessage&)>;

// Forwarding (Forward): QoS 1 publishes unconfirmed at once, and the bounds of the messages held
// (waiting or unconfirmed), by count and by topic and payload bytes.
struct ForwardLimits {
  size_t window = 32;
  size_t maxMessages = 2000;
  size_t maxBytes = size_t{4} << 20;
};
// A forwarded message given up: it can never be sent, or its publish kept failing.
using ForwardFailedFn = std::function<void(const std::string& topic, const Error& err)>;

class ClientIntf {
 public:
  virtual ~ClientIntf() = default;

  // The current event queue. Connect() makes a new one and closes the previous one, so a reader
  // whose queue reports closed fetches the queue again.
  virtual std::shared_ptr<BrokerEventChan> GetSystemEventChannel() = 0;
  virtual bool IsConfigured() const = 0;
  virtual bool IsConnected() const = 0;
  // qos 0..2; with `wait` the call waits for the broker's confirmation (20 s, then "publish
  // timeout"). The cloud client refuses payloads over 128000 bytes.
  virtual Status Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                         bool wait) = 0;
  // Ordered QoS 1 forwarding that never blocks: messages leave in the order given, with up to a
  // window of publishes unconfirmed; they wait (in memory) while the window is full or the link
  // is down, and publishes a lost link left unconfirmed are sent again, before newer ones. When
  // a bound is exceeded the oldest waiting message is dropped (counted as MsgQueueDropped). An
  // error only for a message that can never be sent (size limit, topic); later failures go to
  // the handler of SetForwarding.
  virtual Status Forward(std::string topic, std::string payload) = 0;
  virtual void SetForwarding(ForwardLimits limits, ForwardFailedFn onFailed) = 0;
  // Traffic counters of this client go to `d` (the cloud client only).
  virtual void SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) = 0;
  // Where this client counts the messages it drops (queue bounds, oversized payloads); unlike
  // SetDiagnostics its traffic is not counted there.
  virtual void SetDropCounters(std::shared_ptr<metrics::Diagnostics> d) = 0;
  // Where received messages go unless a handler's filter matches them; offers never block: when
  // the queue's bound is exceeded its oldest message is dropped, counted and warned about at a
  // bounded rate.
  virtual void SetOutChannel(std::shared_ptr<BrokerMessageChan> ch) = 0;
  // Waits up to 10 s for the broker; the topic is then kept for re-subscription after every
  // reconnection. An error before the first Connect.
  virtual Status Subscribe(const std::string& topic, uint8_t qos) = 0;
  // As Subscribe; messages matching `topic` go to `handler`, also after re-subscriptions.
  virtual Status SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                         MessageHandler handler) = 0;
  virtual Status Unsubscribe(const std::string& topic) = 0;

  // Connection control (used by the state machine and start-up).
  virtual Status Connect() = 0;
  // Disconnects if connected and forgets every subscription. Always succeeds.
  virtual Status Disconnect() = 0;
  // Disconnects (keeping the subscriptions), waits `seconds`, then Connect().
  virtual Status Reconnect(int64_t seconds) = 0;
  // Polls once a second, n + 1 times; true as soon as connected.
  virtual bool WaitForConnection(int n) = 0;

  // The tag of this client's log lines ("AWS IoT Core Client", "Local MQTT Client").
  virtual const std::string& Name() const = 0;
};

}  // namespace corvane::client
