#pragma once
// EventLoop: one thread that owns sockets and timers. Network work runs in callbacks on this
// thread, one at a time, with no lock of ours: file descriptors are watched with epoll, timers
// run on the injected clock, and work from other threads arrives through Post, the one hand-off.
// A caller on another thread that needs an answer uses Call, which posts and waits.
//
// Objects that watch a descriptor or hold a timer remove them on the loop's thread before they
// go; Call does that from any thread (it runs the work directly once the loop has ended).
//
// Thread-safety: Start, Stop, Post, Call, InLoop and Running from any thread; everything else
// only on the loop's thread (or while the loop is not running).

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/clock.hpp"

namespace corvane {

class EventLoop {
 public:
  using Task = std::move_only_function<void()>;
  using IoFn = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  static constexpr uint32_t kRead = EPOLLIN;
  static constexpr uint32_t kWrite = EPOLLOUT;

  explicit EventLoop(std::string name, std::shared_ptr<Clock> clock = RealClock());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; later calls do nothing.
  void Start();
  // Ends the loop after the callback that runs now; tasks already posted still run on its thread
  // before it ends (timers and descriptors do not). Waits for the thread unless called on it. The
  // loop does not start again.
  void Stop();
  bool InLoop() const { return std::this_thread::get_id() == threadId_.load(); }
  // Started and not yet ended.
  bool Running() const { return running_.load(); }

  // Runs `t` on the loop soon, in the order of posting. False (and `t` dropped) once the loop
  // has ended.
  bool Post(Task t);

  // Runs `fn` on the loop and returns its result: directly when called on the loop or while the
  // loop does not run, else posted and waited for up to `timeout` (nothing on time-out: `fn`
  // then still runs later, so it must own what it uses).
  template <class F>
  auto Call(F&& fn, std::chrono::milliseconds timeout = std::chrono::milliseconds::max())
      -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool,
                                          std::invoke_result_t<F&>>>;

  // Watches `fd` for `events` (kRead, kWrite; errors and hang-ups always). `fn` gets the events.
  void Watch(int fd, uint32_t events, IoFn fn);
  void SetEvents(int fd, uint32_t events);
  // Safe from inside the descriptor's own callback.
  void Unwatch(int fd);

  // Runs `t` once the clock reaches `when`. Safe to cancel from inside any callback, also an id
  // already run (then nothing happens).
  TimerId At(Clock::SteadyTime when, Task t);
  TimerId After(std::chrono::nanoseconds d, Task t);
  void Cancel(TimerId id);
  // Runs `t` after the events of this round, before the loop sleeps again (writes batched).
  void Defer(Task t);
  // Runs `work` on the loop's helper thread, for calls that may block (a name lookup, a probe
  // dial); results go back with Post. Jobs run one at a time, in order. From any thread.
  void Offload(Task work);

  Clock& clock() const { return *clock_; }
  Clock::SteadyTime Now() const { return clock_->Now(); }
  const std::string& name() const { return name_; }
  // Rounds the loop has made (each wake-up is one); read from any thread.
  uint64_t Rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  void run();
  void wake();
  void runDue();
  void runPosted();
  void runDeferred();
  int timeoutMs();
  void waitEnded();
  // Post that leaves `t` with the caller when refused.
  bool postOrKeep(Task& t);

  const std::string name_;
  const std::string whatTask_, whatTimer_, whatIo_;  // crash log tags
  const std::shared_ptr<Clock> clock_;
  int epfd_ = -1;
  int wakeFd_ = -1;
  std::shared_ptr<void> clockWaker_;

  std::mutex mu_;  // guards the fields up to endedFlag_
  std::vector<Task> posted_;
  bool stopping_ = false;
  bool closed_ = false;  // posts refused: the loop has run its last tasks
  std::condition_variable ended_;
  bool endedFlag_ = false;

  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> threadId_{};
  std::atomic<uint64_t> rounds_{0};
  std::thread thread_;
  bool started_ = false;  // guarded by startMu_
  std::mutex startMu_;

  std::mutex helperMu_;  // guards the helper's queue and thread
  std::condition_variable_any helperCv_;
  std::vector<Task> helperJobs_;
  std::jthread helper_;

  // Loop thread only.
  std::unordered_map<int, std::shared_ptr<IoFn>> watched_;
  std::map<std::pair<Clock::SteadyTime, TimerId>, Task> timers_;
  std::unordered_map<TimerId, Clock::SteadyTime> timerAt_;
  TimerId nextTimer_ = 1;
  std::vector<Task> deferred_;
};

template <class F>
auto EventLoop::Call(F&& fn, std::chrono::milliseconds timeout) -> std::optional<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, bool, std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto direct = [&]() -> std::optional<Out> {
    if constexpr (std::is_void_v<R>) {
      fn();
      return true;
    } else {
      return fn();
    }
  };
  if (InLoop() || !Running()) return direct();
  auto promise = std::make_shared<std::promise<Out>>();
  auto result = promise->get_future();
  Task task = [promise, f = std::forward<F>(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value(true);
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  if (!postOrKeep(task)) {
    // The loop has ended: once its thread is gone nothing else touches its objects.
    waitEnded();
    task();
  }
  if (timeout == std::chrono::milliseconds::max()) return result.get();
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace corvane
