#pragma once
// Outbox: ordered QoS 1 forwarding over one MQTT link, on the link's event loop. Messages wait in
// lanes (priority, ordinary, session fan-out), each in the order given, and leave with a window of
// unconfirmed publishes bounded by count and by bytes; each acknowledgement lets the next one go.
// The priority lane goes first, fan-out last. While the link is down messages wait; the ones a
// lost link left unconfirmed go back to the front of their lanes and leave again first (a
// duplicate is acceptable for QoS 1, a loss is not).
//
// Bounds: forwarded messages (priority and ordinary lanes, unconfirmed ones included) are held
// within maxMessages and maxBytes; beyond them the oldest waiting ordinary message goes first,
// and a priority message only when nothing ordinary waits. Fan-out has bounds of its own and
// drops its oldest.
//
// A message that makes the broker drop the link must not hold the others back for ever, nor cost
// innocent ones: after a loss the first unconfirmed message (the broker handles publishes in
// order, so a refused one is the first it did not confirm) is a suspect and is sent alone as a
// probe, after a pause that grows with its failures. Only a probe that was out alone when the
// link dropped is charged a failed attempt; after kMaxAttempts it is given up.
//
// Disk spool (when one is attached): messages that wait for a whole write interval (the link is
// down, or the window cannot keep up) go to disk, in batches, and from then on every new one
// follows them there until the backlog has drained; they come back from disk in order, a batch at
// a time, as the window frees. Recovered messages (from before a restart) leave before any newer
// one, and the priority lane's before the ordinary one's. A message that came from disk is
// released there once confirmed, expired or given up. The disk's bound drops the oldest ordinary
// messages first. A spool that cannot be opened or written leaves the outbox in memory, with one
// warning.
// Expiry: a held message older than the time to live is dropped instead of sent.
//
// Thread-safety: none; used on the link's loop only (the spool's answers arrive there too).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/lane.hpp"
#include "client/spool_port.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/mqtt_codec.hpp"
#include "utils/packet_sink.hpp"

namespace corvane::client {

struct OutboxLimits {
  size_t window = 1000;                    // publishes unconfirmed at once
  size_t windowBytes = size_t{256} << 10;  // their topic and payload bytes
  size_t maxMessages = 2000;               // forwarded messages held, unconfirmed included
  size_t maxBytes = size_t{4} << 20;
  size_t fanoutMessages = 500;  // session fan-out held, unconfirmed included
  size_t fanoutBytes = size_t{1} << 20;
  std::chrono::seconds ttl{0};  // held longer than this: dropped, not sent (0: never)
};

class Outbox {
 public:
  static constexpr int kMaxAttempts = 5;

  struct Hooks {
    // A message confirmed: its lane, topic + payload bytes, topic, and whether it is watched.
    std::function<void(Lane, size_t bytes, std::string_view topic, bool watched)> confirmed;
    // A watched message written to the link (again, after a loss).
    std::function<void(std::string_view topic)> written;
    // A message given up: it failed kMaxAttempts times as a probe.
    std::function<void(Lane, std::string_view topic, const Error&)> failed;
    // Waiting messages of `lane` dropped, the oldest first, because a bound was exceeded.
    std::function<void(Lane, size_t n)> dropped;
    // Held messages dropped because they were older than the time to live.
    std::function<void(Lane, size_t n)> expired;
    // The spool could not be opened or written: the outbox holds in memory from now on.
    std::function<void(const Error&)> spoolFailed;
    // The spool is open: what it held from before, and what its recovery found.
    std::function<void(const SpoolOpened&)> spoolOpened;
    // Bytes on disk now.
    std::function<void(uint64_t)> spoolBytes;
    // Something came back from the spool: a Pump may send more now.
    std::function<void()> wake;
  };

  explicit Outbox(const Clock& clock) : clock_(clock) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void SetLimits(OutboxLimits limits);
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  const OutboxLimits& limits() const { return limits_; }

  // Queues one encoded PUBLISH; `weight` is its topic and payload bytes. A `watched` one is
  // reported through the written and confirmed hooks.
  void Push(Lane lane, mqtt::EncodedPublish pub, size_t weight, bool watched = false);
  // Sends what the window allows. Returns when to pump again for a probe that must wait, if one
  // does.
  std::optional<Clock::SteadyTime> Pump(mqtt::PacketSink& sink);
  // An acknowledgement for `id`: true when it was one of ours.
  bool OnAck(uint16_t id, mqtt::PacketSink& sink);
  // The link dropped: what was unconfirmed waits again, in front. True when a probe out alone
  // was lost with it (the loss is then likely the message's doing, not the network's). With
  // `suspect` false (we closed the link ourselves) no message is suspected.
  bool OnLinkLost(mqtt::PacketSink& sink, bool keepIds, bool suspect = true);
  // Drops everything held, also on disk; returns how many messages there were in memory.
  size_t Clear(mqtt::PacketSink& sink);

  // Attaches the spool (the outbox does not own it) and opens it; until it answers, forwarded
  // messages are held (those it recovers must leave first). Null detaches.
  void SetSpool(SpoolPort* port);
  // The write interval's tick: messages that waited a whole interval go to disk. True while
  // ticks are needed.
  bool Tick(std::chrono::milliseconds interval);
  bool NeedsTick() const;
  // A clean stop: what is held in memory goes to disk (unconfirmed ones too); `done` once it is
  // there (at once without a spool).
  void Stow(std::function<void()> done);
  bool Spooling() const { return spooling_; }

  size_t Waiting() const;
  size_t Unconfirmed() const { return inflight_.size(); }
  size_t HeldBytes() const { return heldBytes_[0] + heldBytes_[1]; }
  bool Probing() const { return probeId_ != 0; }

 private:
  struct Item {
    uint64_t seq = 0;
    mqtt::EncodedPublish pub;
    size_t weight = 0;
    Lane lane = Lane::kOrdinary;
    uint8_t attempts = 0;  // probes lost with the link
    bool suspect = false;
    bool watched = false;
    uint16_t id = 0;         // while unconfirmed (and across a loss when ids are kept)
    uint64_t sentOrder = 0;  // when it was last written, for finding the first unconfirmed
    int64_t enqueuedMs = 0;  // wall time it was given, for the expiry
    bool onDisk = false;     // came back from the spool: released there when done
  };
  enum class SpoolState { kNone, kOpening, kReady, kFailed };
  static size_t Group(Lane l) { return l == Lane::kFanout ? 1 : 0; }
  void trim(size_t group);
  // Gives back the ids of messages dropped by the bounds (trim has no sink to hand).
  void releaseDroppedIds(mqtt::PacketSink& sink);
  void send(Item it, mqtt::PacketSink& sink);
  Item* front(bool& isSuspect);
  // The lane the next message leaves from, or nothing (held back by the spool or the order).
  std::optional<size_t> nextLane();
  // Drops expired messages at the front of the lanes; counted.
  void expire();
  void done(const Item& it);  // a message is finished: released on disk when it came from there
  void startAppend();
  void finishStow();
  void startRead(size_t lane);
  void spoolFailed(const Error& err);
  bool blockedByDisk(size_t lane) const;
  int64_t nowMs() const;

  const Clock& clock_;
  OutboxLimits limits_;
  Hooks hooks_;
  std::deque<Item> waiting_[kLanes];
  std::unordered_map<uint16_t, Item> inflight_;
  size_t inflightBytes_ = 0;
  // Held per group (forwarded, fan-out): count and bytes, unconfirmed included.
  size_t held_[2] = {0, 0};
  size_t heldBytes_[2] = {0, 0};
  uint64_t nextSeq_ = 1;
  uint64_t nextSent_ = 1;
  std::vector<uint16_t> droppedIds_;
  uint16_t probeId_ = 0;  // the probe out alone
  Clock::SteadyTime probeNotBefore_{};

  // The spool.
  SpoolPort* spool_ = nullptr;
  SpoolState spoolState_ = SpoolState::kNone;
  bool spooling_ = false;        // held messages go to disk and come back from it
  std::deque<Item> staging_;     // priority and ordinary, for the next batch to disk, in order
  std::vector<Item> appending_;  // the batch on its way to disk
  bool appendBusy_ = false;
  uint64_t diskUnread_[2] = {0, 0};  // on disk, not read back yet (priority, ordinary)
  bool readBusy_[2] = {false, false};
  std::vector<std::function<void()>> stowed_;  // clean stops waiting for their batch
};

}  // namespace corvane::client
