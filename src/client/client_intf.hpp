#pragma once
// ClientIntf: how the exchange, the session manager and the state machine use a broker client.
//
// A client lives on an EventLoop. Messages arrive, and forwarded messages leave, on the loop's
// thread: handlers and the message sink run there, one message at a time, and must not block.
// Operations that wait for the broker (Connect, Subscribe, Publish with `wait`...) are for other
// threads; called on the loop they fail at once rather than wait for the loop itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Takes a whole message (a task of the report service); false when it was refused.
using BrokerMessageSink = std::function<bool(BrokerMessage)>;

// A received message as the loop delivers it: valid during the call only.
struct MessageView {
  std::string_view Topic;
  std::string_view Payload;
};

// A connection event of the cloud client.
struct BrokerEvent {
  std::string Event;  // "connected" or "disconnected"
  int64_t Code = 0;
  std::string Source;  // "awsiot" for the cloud client
};

// Called on the loop with each message whose topic matches the filter it was registered for.
using MessageHandler = std::function<void(const MessageView&)>;
using EventHandler = std::function<void(const BrokerEvent&)>;
// What happens to watched forwarded messages (on the loop): written to the link (again after a
// loss), confirmed by the broker, or the link dropped with watched ones unconfirmed.
enum class WatchEvent { kWritten, kConfirmed, kLinkLost };
using WatchHandler = std::function<void(WatchEvent, std::string_view topic)>;

// Forwarding (Forward): publishes unconfirmed at once, by count and by bytes, and the bounds of
// the messages held (waiting or unconfirmed), by count and by topic and payload bytes.
struct ForwardLimits {
  size_t window = 1000;
  size_t maxMessages = 2000;
  size_t maxBytes = size_t{4} << 20;
  std::chrono::seconds ttl{0};  // a held message older than this is dropped, not sent (0: never)
};
// Where held messages outlive the process: the spool's directory, its bound, and whose they are
// ("hubId/siteId": messages spooled for another are dropped when it is opened).
struct SpoolSettings {
  std::string dir;
  uint64_t maxBytes = uint64_t{16} << 20;
  std::string identity;
  friend bool operator==(const SpoolSettings&, const SpoolSettings&) = default;
};
// A forwarded message given up: it can never be sent, or its publish kept failing.
using ForwardFailedFn = std::function<void(const std::string& topic, const Error& err)>;

class ClientIntf {
 public:
  virtual ~ClientIntf() = default;

  // Connection events, on the loop ("connected" once the subscriptions are in place again,
  // "disconnected" on every loss); the cloud client only.
  virtual void SetEventHandler(EventHandler h) = 0;
  virtual bool IsConfigured() const = 0;
  virtual bool IsConnected() const = 0;
  // qos 0..2, any thread; with `wait` (never on the loop) the call waits for the broker's
  // confirmation (20 s, then "publish timeout"). The cloud client refuses payloads over 128000
  // bytes.
  virtual Status Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                         bool wait) = 0;
  // Ordered QoS 1 forwarding that never blocks: messages leave in the order given, with a window
  // of publishes unconfirmed; they wait (in memory) while the window is full or the link is down,
  // and publishes a lost link left unconfirmed are sent again, before newer ones. When a bound is
  // exceeded the oldest waiting message is dropped (counted as MsgQueueDropped). An error only
  // for a message that can never be sent (size limit, topic); later failures go to the handler
  // of SetForwarding. `priority` messages go before ordinary ones and are dropped last.
  virtual Status Forward(std::string_view topic, std::string_view payload, bool priority = false,
                         bool watched = false) = 0;
  virtual void SetWatchHandler(WatchHandler h) = 0;
  // Session fan-out: behind every forwarded message, in a queue bounded on its own (the oldest
  // dropped first). False when it was refused (size limit, topic) or dropped at once.
  virtual bool FanOut(std::string_view topic, std::string_view payload, uint8_t qos) = 0;
  virtual void SetForwarding(ForwardLimits limits, ForwardFailedFn onFailed) = 0;
  // Holds forwarded messages on disk when they wait (nothing: in memory only). A spool that
  // can't be used leaves the client in memory, with one warning.
  virtual void SetSpool(std::optional<SpoolSettings> settings) { (void)settings; }
  // A clean stop: what is held in memory goes to the spool; returns once it is there, or after
  // `timeout`.
  virtual void StowHeld(std::chrono::milliseconds timeout) { (void)timeout; }
  // Traffic counters of this client go to `d` (the cloud client only).
  virtual void SetDiagnostics(std::shared_ptr<metrics::Diagnostics> d) = 0;
  // Where this client counts the messages it drops (queue bounds, oversized payloads); unlike
  // SetDiagnostics its traffic is not counted there.
  virtual void SetDropCounters(std::shared_ptr<metrics::Diagnostics> d) = 0;
  // Where received messages go unless a handler's filter matches them (on the loop).
  virtual void SetMessageSink(MessageHandler sink) = 0;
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
  // Polls once a second, n + 1 times; true as soon as connected. On the loop it checks once.
  virtual bool WaitForConnection(int n) = 0;

  // The tag of this client's log lines ("AWS IoT Core Client", "Local MQTT Client").
  virtual const std::string& Name() const = 0;
};

}  // namespace corvane::client
