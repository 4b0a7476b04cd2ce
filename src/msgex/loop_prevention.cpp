#include "msgex/loop_prevention.hpp"

#include <algorithm>

namespace corvane::msgex {

void LoopPreventionList::expire(Clock::time_point now) {
  while (!entries_.empty() && entries_.front().at + ttl_ <= now) entries_.pop_front();
}

void LoopPreventionList::Add(std::string topic, Clock::time_point now) {
  std::lock_guard lk(mu_);
  expire(now);
  if (entries_.size() >= max_) entries_.pop_front();
  entries_.push_back({std::move(topic), now});
}

bool LoopPreventionList::Consume(std::string_view topic, Clock::time_point now) {
  std::lock_guard lk(mu_);
  expire(now);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.topic == topic; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::size_t LoopPreventionList::Size(Clock::time_point now) {
  std::lock_guard lk(mu_);
  expire(now);
  return entries_.size();
}

}  // namespace corvane::msgex
