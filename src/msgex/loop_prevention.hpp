#pragma once
// LoopPreventionList: local topics of messages brought down from the cloud whose echo from the
// local broker is still expected. A multiset: every record suppresses one local message.
// Records expire, so an echo that never came cannot swallow a genuine message much later, and the
// list stays bounded however long the daemon runs.
// Thread-safety: every member is safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::msgex {

class LoopPreventionList {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoopPreventionList(std::chrono::milliseconds ttl = std::chrono::seconds(30),
                              std::size_t maxEntries = 1000)
      : ttl_(ttl), max_(maxEntries < 1 ? 1 : maxEntries) {}

  // Records one expected echo of `topic`.
  void Add(std::string topic, Clock::time_point now = Clock::now());
  // Removes the oldest live record of `topic`; true when there was one (the message is an echo).
  bool Consume(std::string_view topic, Clock::time_point now = Clock::now());
  std::size_t Size(Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::string topic;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);  // mu_ held

  const std::chrono::milliseconds ttl_;
  const std::size_t max_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_, oldest first
};

}  // namespace corvane::msgex
