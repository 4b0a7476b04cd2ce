#pragma once
// CommandQueue: commands waiting for the command API's worker. Local and cloud commands wait in
// queues of their own, each bounded by count and by bytes, and the worker takes from them in
// turn: a flood from one side fills only its own queue and never starves the other side.
// Thread-safety: every member is safe to call from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "msgex/forwarder.hpp"

namespace corvane::msgex {

class CommandQueue {
 public:
  // Bounds per origin.
  CommandQueue(size_t maxCommands, size_t maxBytes)
      : maxCommands_(maxCommands), maxBytes_(maxBytes) {}

  // False when its origin's queue is full or the queue is closed: the job is then left with the
  // caller. A command larger than the byte bound is taken when its queue is empty.
  bool Push(ApiJob& job) {
    {
      std::lock_guard lk(mu_);
      Side& s = job.fromLocal ? local_ : cloud_;
      if (closed_ || s.jobs.size() >= maxCommands_ ||
          (!s.jobs.empty() && s.bytes + job.bytes > maxBytes_))
        return false;
      s.bytes += job.bytes;
      s.jobs.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // The next command, sides in turn; nothing once closed and drained, or when `st` stops.
  std::optional<ApiJob> Pop(std::stop_token st) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [&] { return closed_ || !local_.jobs.empty() || !cloud_.jobs.empty(); });
    if (st.stop_requested()) return std::nullopt;
    Side* first = localNext_ ? &local_ : &cloud_;
    Side* second = localNext_ ? &cloud_ : &local_;
    Side* from = !first->jobs.empty() ? first : !second->jobs.empty() ? second : nullptr;
    if (!from) return std::nullopt;
    localNext_ = from != &local_;
    ApiJob job = std::move(from->jobs.front());
    from->jobs.pop_front();
    from->bytes -= job.bytes;
    return job;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Open again (a Start after a Stop).
  void Reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return local_.jobs.size() + cloud_.jobs.size();
  }

 private:
  struct Side {
    std::deque<ApiJob> jobs;
    size_t bytes = 0;
  };
  const size_t maxCommands_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Side local_, cloud_;
  bool localNext_ = true;
  bool closed_ = false;
};

}  // namespace corvane::msgex
