#pragma once
// What the far-link benchmark measures on each path: the arrivals of its stamped events on the
// cloud broker, and the peak memory of a process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "loopback.hpp"

namespace corvane::bench::farlink {

using Clock = std::chrono::steady_clock;

// First arrivals of one path's stamped events on the cloud broker. Sequence numbers grow across
// runs, so a late copy from an earlier run is not counted in the current one.
class Tracker {
 public:
  struct Figures {
    uint64_t unique = 0;
    uint64_t duplicates = 0;
    uint64_t outOfOrder = 0;  // first arrivals of an event sent before one already received
    int64_t lastNs = 0;       // last arrival of any copy
  };

  // Starts a run of `n` events; returns the first sequence number.
  uint64_t Begin(uint64_t n) {
    std::lock_guard lk(mu_);
    base_ = next_;
    next_ += n;
    arrival_.assign(n, 0);
    sent_.assign(n, 0);
    figures_ = {};
    highest_ = 0;
    return base_;
  }

  void Sent(uint64_t seq, int64_t ns) {
    std::lock_guard lk(mu_);
    if (seq >= base_ && seq - base_ < sent_.size()) sent_[seq - base_] = ns;
  }

  // Called on the subscriber's library thread.
  void OnPayload(const std::string& payload) {
    uint64_t seq = 0;
    int64_t sentNs = 0;
    if (!ReadStamp(payload, seq, sentNs)) return;
    int64_t now = NowNs();
    std::lock_guard lk(mu_);
    if (seq < base_ || seq - base_ >= arrival_.size()) return;
    uint64_t i = seq - base_;
    figures_.lastNs = now;
    if (arrival_[i] != 0) {
      figures_.duplicates++;
    } else {
      arrival_[i] = now;
      figures_.unique++;
      if (i + 1 < highest_) figures_.outOfOrder++;
      highest_ = std::max(highest_, i + 1);
    }
    cv_.notify_all();
  }

  Figures Get() {
    std::lock_guard lk(mu_);
    return figures_;
  }

  // Waits until `target` events have arrived, nothing has come for `quiet`, or `cap` passed.
  // With `lastIndex`, quiet does not count while that event has not arrived (up to `cap`).
  void Drain(uint64_t target, std::chrono::milliseconds quiet, std::chrono::milliseconds cap,
             uint64_t lastIndex = UINT64_MAX) {
    auto deadline = Clock::now() + cap;
    std::unique_lock lk(mu_);
    int64_t quietNs = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
    int64_t since = NowNs();
    while (figures_.unique < target && Clock::now() < deadline) {
      cv_.wait_for(lk, std::chrono::milliseconds(100));
      int64_t last = std::max(since, figures_.lastNs);
      bool lastIn =
          lastIndex == UINT64_MAX || (lastIndex < arrival_.size() && arrival_[lastIndex] != 0);
      if (lastIn && NowNs() - last > quietNs) break;
    }
  }

  // Waits while more than `window` events are outstanding; after `stall` without an arrival the
  // outstanding ones are taken as lost so that the run goes on.
  void WaitWindow(uint64_t sent, uint64_t window, uint64_t& presumedLost,
                  std::chrono::milliseconds stall) {
    std::unique_lock lk(mu_);
    while (sent - figures_.unique - presumedLost >= window) {
      if (!cv_.wait_for(lk, stall, [&] { return sent - figures_.unique - presumedLost < window; }))
        presumedLost = sent - figures_.unique;
    }
  }

  std::vector<int64_t> Arrivals() {
    std::lock_guard lk(mu_);
    return arrival_;
  }
  std::vector<int64_t> SentTimes() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  uint64_t base_ = 0;
  uint64_t highest_ = 0;
  std::vector<int64_t> arrival_;
  std::vector<int64_t> sent_;
  Figures figures_;
};

// A process's peak memory, sampled every 100 ms while it lives.
class RssSampler {
 public:
  explicit RssSampler(std::vector<pid_t> pids) : peak_(pids.size()) {
    thread_ = std::jthread([this, pids](std::stop_token st) {
      while (!st.stop_requested()) {
        for (size_t i = 0; i < pids.size(); ++i)
          peak_[i] = std::max(peak_[i].load(), ReadProcStats(pids[i]).rssKb);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  std::vector<long> Stop() {
    thread_.request_stop();
    thread_.join();
    std::vector<long> out;
    for (auto& p : peak_) out.push_back(p.load());
    return out;
  }

 private:
  std::vector<std::atomic<long>> peak_;
  std::jthread thread_;
};

}  // namespace corvane::bench::farlink
