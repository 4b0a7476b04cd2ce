#pragma once
// Chan<T>: the one bounded queue of the project (multi-producer, multi-consumer). Bounded by a
// count and, when given a weight, by the sum of its items' weights (bytes).
// Thread-safety: every member is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "utils/clock.hpp"

namespace corvane {

// What an item weighs against a queue's byte bound; by default nothing.
template <class T>
struct NoWeight {
  std::size_t operator()(const T&) const noexcept { return 0; }
};

template <class T, class Weigh = NoWeight<T>>
class Chan {
 public:
  // A capacity below 1 is taken as 1. An item always fits an empty queue, however heavy.
  explicit Chan(std::size_t capacity, std::size_t maxBytes = SIZE_MAX) {
    set_limits(capacity, maxBytes);
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // New bounds; items already queued stay, later sends see the new bounds.
  void set_limits(std::size_t capacity, std::size_t maxBytes = SIZE_MAX) {
    {
      std::lock_guard lk(mu_);
      cap_ = capacity < 1 ? 1 : capacity;
      maxBytes_ = maxBytes;
    }
    not_full_.notify_all();
  }

  // Never blocks: false when full or closed.
  bool try_send(T v) {
    {
      std::lock_guard lk(mu_);
      const std::size_t w = weigh_(v);
      if (closed_ || !fits(w)) return false;
      push(std::move(v), w);
    }
    not_empty_.notify_one();
    return true;
  }

  // Never blocks: drops the oldest items until `v` fits and queues it. Returns how many were
  // dropped. A closed queue takes nothing and reports nothing dropped.
  std::size_t send_evict(T v) {
    std::size_t dropped = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return 0;
      const std::size_t w = weigh_(v);
      while (!fits(w)) {
        bytes_ -= weigh_(q_.front());
        q_.pop_front();
        ++dropped;
      }
      push(std::move(v), w);
    }
    not_empty_.notify_one();
    return dropped;
  }

  // Blocks until there is room; false when closed.
  bool send(T v) { return send_until(std::move(v), std::chrono::steady_clock::time_point::max()); }

  // Blocks up to `timeout` for room; false on time-out or when closed.
  template <class Rep, class Per>
  bool send_for(T v, std::chrono::duration<Rep, Per> timeout) {
    return send_until(std::move(v), deadline(timeout));
  }

  // Blocks until an item arrives; empty once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    return pop(lk);
  }

  // As recv(), but also returns empty when `st` is stopped.
  std::optional<T> recv(std::stop_token st) {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, st, [&] { return !q_.empty() || closed_; });
    return pop(lk);
  }

  // Waits up to `timeout`; empty on time-out, or once closed and drained.
  template <class Rep, class Per>
  std::optional<T> recv_for(std::chrono::duration<Rep, Per> timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_until(lk, deadline(timeout), [&] { return !q_.empty() || closed_; });
    return pop(lk);
  }

  template <class Rep, class Per>
  std::optional<T> recv_for(std::stop_token st, std::chrono::duration<Rep, Per> timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_until(lk, st, deadline(timeout), [&] { return !q_.empty() || closed_; });
    return pop(lk);
  }

  std::optional<T> try_recv() {
    std::unique_lock lk(mu_);
    return pop(lk);
  }

  // Wakes every waiter; items already queued can still be received.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  // Sum of the queued items' weights.
  std::size_t bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  std::size_t capacity() const {
    std::lock_guard lk(mu_);
    return cap_;
  }

 private:
  template <class Rep, class Per>
  static std::chrono::steady_clock::time_point deadline(std::chrono::duration<Rep, Per> d) {
    auto now = RealClock()->Now();
    if (d > std::chrono::duration_cast<std::chrono::duration<Rep, Per>>(
                std::chrono::hours(24 * 365 * 100)))
      return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  bool send_until(T v, std::chrono::steady_clock::time_point until) {
    {
      std::unique_lock lk(mu_);
      const std::size_t w = weigh_(v);
      auto ready = [&] { return closed_ || fits(w); };
      if (until == std::chrono::steady_clock::time_point::max()) {
        not_full_.wait(lk, ready);
      } else if (!not_full_.wait_until(lk, until, ready)) {
        return false;
      }
      if (closed_) return false;
      push(std::move(v), w);
    }
    not_empty_.notify_one();
    return true;
  }

  // With mu_ held.
  bool fits(std::size_t w) const {
    return q_.size() < cap_ && (q_.empty() || (bytes_ <= maxBytes_ && w <= maxBytes_ - bytes_));
  }
  void push(T v, std::size_t w) {
    q_.push_back(std::move(v));
    bytes_ += w;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    bytes_ -= weigh_(*v);
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  [[no_unique_address]] Weigh weigh_;
  std::size_t cap_ = 1;
  std::size_t maxBytes_ = SIZE_MAX;
  std::size_t bytes_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace corvane
