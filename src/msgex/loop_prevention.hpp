#pragma once
// LoopPreventionList: local topics of messages brought down from the cloud whose echo from the
// local broker is still expected. A multiset: every record suppresses one local message.
//
// A record exists only once its message has really been written to the local broker (a message
// held while the broker is away can have no echo yet, and must not swallow a genuine local one),
// and it lives `ttl` from the broker's confirmation, however long the message was held before.
// Records of messages written but not confirmed when the local link drops are dropped: a new
// session never delivers their echo, and the message sent again records itself again.
// Records expire, so an echo that never came cannot swallow a genuine message much later, and the
// list stays bounded however long the daemon runs.
// Thread-safety: none; the forwarding loop owns it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace corvane::msgex {

class LoopPreventionList {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoopPreventionList(std::chrono::milliseconds ttl = std::chrono::seconds(30),
                              std::size_t maxEntries = 1000)
      : ttl_(ttl), max_(maxEntries < 1 ? 1 : maxEntries) {}

  // One message on `topic` was written to the local broker: its echo may come from now on.
  void Written(std::string_view topic, Clock::time_point now);
  // The broker confirmed the oldest written message on `topic`: its record expires ttl later.
  void Confirmed(std::string_view topic, Clock::time_point now);
  // The local link dropped: unconfirmed records go.
  void LinkLost();
  // Records one expected echo of `topic`, confirmed at `now`.
  void Add(std::string topic, Clock::time_point now);
  // Removes the oldest live record of `topic`; true when there was one (the message is an echo).
  bool Consume(std::string_view topic, Clock::time_point now);
  std::size_t Size(Clock::time_point now);

 private:
  struct Entry {
    std::string topic;
    bool confirmed = false;
    Clock::time_point at;  // of the confirmation
  };
  void expire(Clock::time_point now);

  const std::chrono::milliseconds ttl_;
  const std::size_t max_;
  std::deque<Entry> entries_;  // in the order written
};

}  // namespace corvane::msgex
