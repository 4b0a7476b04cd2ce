#pragma once
// Holds the MQTT library's tokens a little past their completion. The library signals a token's
// waiters after letting go of it, so dropping the last reference the moment a wait returns can
// free the token under the signalling thread. A token is released once it has been seen complete
// for a grace period (a second unless given), and at most 32 are held. Not by count alone: a
// publish token holds its message, and the last 32 payloads (megabytes after a burst of large ones)
// would be kept for good. Header-only: its users link the MQTT library. Thread-safety: safe from
// any thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <mqtt/token.h>

namespace corvane {

class TokenKeeper {
 public:
  static constexpr size_t kMaxKept = 32;
  static constexpr std::chrono::milliseconds kGrace{1000};

  explicit TokenKeeper(std::chrono::milliseconds grace = kGrace) : grace_(grace) {}

  void Keep(::mqtt::token_ptr tok) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    std::erase_if(kept_, [&](Kept& k) {
      if (!k.seenComplete) {
        if (k.tok->is_complete()) k.seenComplete = now;
        return false;
      }
      return now - *k.seenComplete >= grace_;
    });
    kept_.push_back({std::move(tok), std::nullopt});
    if (kept_.size() > kMaxKept) kept_.pop_front();
  }

 private:
  struct Kept {
    ::mqtt::token_ptr tok;
    std::optional<std::chrono::steady_clock::time_point> seenComplete;
  };
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::deque<Kept> kept_;  // guarded by mu_
};

}  // namespace corvane
