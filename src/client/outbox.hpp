#pragma once
// Outbox: ordered QoS 1 forwarding over one MQTT connection with a window of unconfirmed
// publishes. Messages wait in a queue bounded by count and bytes and leave in the order they
// were given, at most `window` unconfirmed at once; each confirmation is handled as it arrives
// (on the library's thread) and lets the next message go. While the link is down messages wait.
// Publishes that a lost link left unconfirmed go back to the front of the queue, in their order,
// and leave again first once the link is back: a duplicate is acceptable for QoS 1, a loss is
// not. Held messages live in memory only.
//
// What the library does by itself, and why this queue exists anyway: with a clean session a
// link loss fails every publish written and not confirmed (return code -11, at the loss or at
// the reconnection) and never sends it again; publishing
// while disconnected fails at once (-3) unless offline buffering is on, which bounds by count
// only and, when it drops the oldest, leaves that message's token pending for ever; the buffer
// dies with the connection object. Without a clean session the library sends unconfirmed
// publishes again after reconnecting (a broker that lost the session takes them as new ones).
// Either way publishes it had not yet written when the link went are kept and sent as soon as
// it is back, so with a clean session those can overtake older written ones that failed: the
// only reordering left, confined to one window. Both outcomes end up here.
//
// A message that failed before is sent alone, and the window opens again only once it is
// confirmed: a message that makes the broker drop the link is then given up after
// kMaxAttempts without taking the messages behind it along.
//
// Thread-safety: every member is safe to call from any thread, including the library's callbacks.
// No lock is held while calling the library, and only one thread publishes at a time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <mqtt/async_client.h>

#include "client/client_intf.hpp"
#include "utils/error.hpp"

namespace corvane::client {

class Outbox : private mqtt::iaction_listener {
 public:
  static constexpr int kMaxAttempts = 5;

  struct Hooks {
    // Each message published (sent again after a loss included): its payload size. Called with
    // the outbox's lock held: counting only.
    std::function<void(size_t)> published;
    // A message given up: it can never be sent, or failed kMaxAttempts times.
    std::function<void(const std::string& topic, const Error&)> failed;
    // Waiting messages dropped, the oldest first, because a bound was exceeded.
    std::function<void(size_t)> overflow;
  };

  Outbox() = default;
  ~Outbox() override = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void SetLimits(ForwardLimits limits);
  void SetHooks(Hooks hooks);

  // Queues one message and sends what the window allows. Never blocks.
  void Push(std::string topic, std::string payload);

  // The connection messages go through; nothing is published before OnConnected for it.
  void Attach(mqtt::async_client* conn);
  // Stops using `conn` (when attached): returns once no publish on it runs any more. Its
  // unconfirmed messages go back to the queue; their late confirmations are ignored.
  void Detach(const mqtt::async_client* conn);
  // From the connection's handlers (library threads); events of another connection are ignored.
  void OnConnected(const mqtt::async_client* conn);
  void OnConnectionLost(const mqtt::async_client* conn);
  // Drops every held message; returns how many there were.
  size_t Clear();

  size_t Waiting() const;
  size_t Unconfirmed() const;

 private:
  struct Item {
    uint64_t seq = 0;
    mqtt::message_ptr msg;
    size_t bytes = 0;
    int attempts = 0;    // failed publishes so far
    uint64_t epoch = 0;  // link epoch it was published in
  };

  void on_success(const mqtt::token& tok) override;
  void on_failure(const mqtt::token& tok) override;
  // Takes the item published with context `ctx` out of the unconfirmed ones (mu_ held).
  bool takeUnconfirmed(void* ctx, Item& out);
  // Puts `it` back among the waiting ones, in its place by sequence (mu_ held).
  void requeue(Item it);
  size_t trim();         // mu_ held; drops the oldest waiting until within the bounds
  bool canSend() const;  // mu_ held
  void pump();

  mutable std::mutex mu_;
  std::condition_variable idle_;  // publishing_ went false
  ForwardLimits limits_;
  Hooks hooks_;
  std::deque<Item> waiting_;      // by sequence
  std::deque<Item> unconfirmed_;  // by sequence
  size_t bytes_ = 0;              // of both
  uint64_t nextSeq_ = 1;
  mqtt::async_client* conn_ = nullptr;
  bool linkUp_ = false;
  uint64_t linkEvents_ = 0;  // bumped by every connection event
  uint64_t epoch_ = 0;       // bumped by every loss
  size_t stale_ = 0;         // unconfirmed items of an earlier epoch
  bool probing_ = false;     // a message that failed before is out alone
  uint64_t probeSeq_ = 0;
  bool pumping_ = false;     // one thread publishes at a time
  bool again_ = false;       // another pump was asked for meanwhile
  bool publishing_ = false;  // a library call runs without mu_
};

}  // namespace corvane::client
