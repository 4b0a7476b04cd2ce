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

using BrokerMessageChan = Chan<BrokerMessage>;
using BrokerEventChan = Chan<BrokerEvent>;

// Called with each message whose topic matches the filter it was registered for. It runs on the
// client's own dispatch thread (never on the MQTT library's), one message at a time, so it may
// publish and wait; a slow handler holds up the other handlers of the same client.
using MessageHandler = std::function<void(const BrokerMessage&)>;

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
  // Traffic counters of this client go to `d` (the cloud client only).
  virtual void SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) = 0;
  // Where received messages go unless a handler's filter matches them; offers never block, a
  // full queue drops the message with a warning.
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
