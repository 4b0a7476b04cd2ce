#pragma once
// Chan<T>: the one bounded queue of the project (multi-producer, multi-consumer).
// Thread-safety: every member is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace corvane {

template <class T>
class Chan {
 public:
  // A capacity below 1 is taken as 1.
  explicit Chan(std::size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Never blocks: false when full or closed.
  bool try_send(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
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
  std::size_t capacity() const { return cap_; }

 private:
  template <class Rep, class Per>
  static std::chrono::steady_clock::time_point deadline(std::chrono::duration<Rep, Per> d) {
    auto now = std::chrono::steady_clock::now();
    if (d > std::chrono::duration_cast<std::chrono::duration<Rep, Per>>(
                std::chrono::hours(24 * 365 * 100)))
      return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  bool send_until(T v, std::chrono::steady_clock::time_point until) {
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return closed_ || q_.size() < cap_; };
      if (until == std::chrono::steady_clock::time_point::max()) {
        not_full_.wait(lk, ready);
      } else if (!not_full_.wait_until(lk, until, ready)) {
        return false;
      }
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace corvane
