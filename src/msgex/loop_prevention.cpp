/*
 * Keeps expected-echo records in a deque in write order. Written and Add append, Confirmed starts
 * the ttl of an unconfirmed record, Consume removes the first match, and expire drops confirmed
 * records whose ttl has passed. Unconfirmed records never expire by time; only LinkLost or the
 * size bound removes them.
 */
#include "msgex/loop_prevention.hpp"

#include <algorithm>

namespace corvane::msgex {

void LoopPreventionList::expire(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.confirmed && e.at + ttl_ <= now; });
}

void LoopPreventionList::Written(std::string_view topic, Clock::time_point now) {
  expire(now);
  // At the bound the oldest record goes even if it is still unconfirmed.
  if (entries_.size() >= max_) entries_.pop_front();
  entries_.push_back({std::string(topic), false, now});
}

void LoopPreventionList::Confirmed(std::string_view topic, Clock::time_point now) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return !e.confirmed && e.topic == topic; });
  if (it == entries_.end()) return;  // its echo came first and used it up
  it->confirmed = true;
  it->at = now;
}

void LoopPreventionList::LinkLost() {
  std::erase_if(entries_, [](const Entry& e) { return !e.confirmed; });
}

void LoopPreventionList::Add(std::string topic, Clock::time_point now) {
  expire(now);
  if (entries_.size() >= max_) entries_.pop_front();
  entries_.push_back({std::move(topic), true, now});
}

bool LoopPreventionList::Consume(std::string_view topic, Clock::time_point now) {
  // An empty list returns before expire, so the usual no-echo case does no work.
  if (entries_.empty()) return false;
  expire(now);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.topic == topic; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::size_t LoopPreventionList::Size(Clock::time_point now) {
  expire(now);
  return entries_.size();
}

}  // namespace corvane::msgex
