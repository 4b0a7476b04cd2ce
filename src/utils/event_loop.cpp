/*
 * Runs a single-threaded epoll loop. Each round fires due timers, drains tasks posted from other
 * threads and runs deferred work. It then sleeps in epoll_wait until a descriptor is ready, the
 * wake eventfd is written or the next timer is due. Only the posted queue and the stop and end
 * flags sit behind a mutex; timers, descriptors and deferred work are unlocked loop-thread state.
 * Stop sets a flag and wakes the loop, which drains remaining posts, refuses new ones and signals
 * its end; a loop never started runs its posts inside Stop. A helper thread, started by the first
 * Offload, runs blocking jobs in order.
 */
#include "utils/event_loop.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "utils/task.hpp"

namespace corvane {

namespace {
constexpr int kMaxEvents = 64;

// A fault in one callback costs that callback only; the loop goes on.
template <class F>
void Guarded(const std::string& what, F&& f) noexcept {
  // The inner try keeps a failing log call from escaping this noexcept function, which would
  // terminate the process.
  try {
    f();
  } catch (...) {
    try {
      spdlog::error("{} CRASHED with error : {}", what, CurrentExceptionText());
    } catch (...) {
    }
  }
}
}  // namespace

EventLoop::EventLoop(std::string name, std::shared_ptr<Clock> clock)
    : name_(std::move(name)),
      whatTask_(fmt::format("<{}> task", name_)),
      whatTimer_(fmt::format("<{}> timer", name_)),
      whatIo_(fmt::format("<{}> socket handler", name_)),
      clock_(clock ? std::move(clock) : RealClock()) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  // Without a semaphore flag a read returns the counter and resets it, so many wakes cost one
  // wake-up.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0)
    throw std::runtime_error(fmt::format("event loop: {}", std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  // A clock moved by hand wakes the loop, which then looks at its timers again.
  clockWaker_ = clock_->OnAdvance([this] { wake(); });
}

EventLoop::~EventLoop() {
  Stop();
  std::jthread helper;
  {
    std::lock_guard lk(helperMu_);
    // Joined outside helperMu_, since the helper thread takes that mutex to fetch its jobs.
    helper = std::move(helper_);
  }
  if (helper.joinable()) {
    // Jobs still queued run first: after a stop, the helper's wait returns its predicate, so the
    // helper exits only once the queue is empty.
    helper.request_stop();
    helperCv_.notify_all();
    helper.join();
  }
  // Dropped before the descriptor it writes to is closed, so the clock stops calling wake first.
  clockWaker_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void EventLoop::Start() {
  std::lock_guard lk(startMu_);
  if (started_) return;
  started_ = true;
  // Set before the thread exists, so a Call from another thread posts and waits instead of running
  // directly.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void EventLoop::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
  // On the loop thread the flag is enough: run() checks it at the next round, and joining its own
  // thread would deadlock.
  if (InLoop()) return;
  std::lock_guard lk(startMu_);
  if (thread_.joinable()) thread_.join();
  if (!started_) {
    // Never ran: nothing more may be posted, and what was posted runs here.
    std::vector<Task> left;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      left = std::move(posted_);
      // Lets a Call whose post was refused proceed in waitEnded and run its task itself.
      endedFlag_ = true;
    }
    for (auto& t : left) Guarded(whatTask_, t);
    ended_.notify_all();
  }
}

void EventLoop::wake() {
  uint64_t one = 1;
  // The result is ignored; if the write fails because the counter is full, a wake-up is already
  // pending.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool EventLoop::postOrKeep(Task& t) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Only the post that makes the queue non-empty wakes the loop. A post from the loop itself
    // needs no wake, since timeoutMs sees the queue.
    first = posted_.empty();
    posted_.push_back(std::move(t));
  }
  if (first && !InLoop()) wake();
  return true;
}

bool EventLoop::Post(Task t) {
  // A refused task stays in this parameter and is destroyed with it.
  return postOrKeep(t);
}

void EventLoop::waitEnded() {
  std::unique_lock lk(mu_);
  ended_.wait(lk, [&] { return endedFlag_; });
}

void EventLoop::Watch(int fd, uint32_t events, IoFn fn) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // Adding an already registered descriptor becomes a modify, so Watch also replaces the events
  // and callback of one already watched.
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  // Held by shared_ptr so run() can keep the callback alive while the callback unwatches its own
  // descriptor.
  watched_[fd] = std::make_shared<IoFn>(std::move(fn));
}

void EventLoop::SetEvents(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::Unwatch(int fd) {
  // Unknown descriptors return early, so epoll is only touched for ones Watch added.
  if (watched_.erase(fd) == 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::At(Clock::SteadyTime when, Task t) {
  TimerId id = nextTimer_++;
  // Keyed by time, then id, so equal deadlines run in the order they were set; timerAt_ maps an id
  // back to its key for Cancel.
  timers_.emplace(std::make_pair(when, id), std::move(t));
  timerAt_.emplace(id, when);
  return id;
}

EventLoop::TimerId EventLoop::After(std::chrono::nanoseconds d, Task t) {
  return At(clock_->Now() + d, std::move(t));
}

void EventLoop::Cancel(TimerId id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerAt_.erase(it);
}

void EventLoop::Defer(Task t) {
  deferred_.push_back(std::move(t));
}

void EventLoop::Offload(Task work) {
  std::lock_guard lk(helperMu_);
  helperJobs_.push_back(std::move(work));
  // Created by the first Offload and kept until destruction.
  if (!helper_.joinable()) {
    helper_ = std::jthread([this](std::stop_token st) {
      for (;;) {
        std::vector<Task> jobs;
        {
          std::unique_lock g(helperMu_);
          // A false return means a stop was requested with nothing queued.
          if (!helperCv_.wait(g, st, [&] { return !helperJobs_.empty(); })) return;
          // Swapping out the whole queue lets jobs run outside the lock, so an Offload made
          // meanwhile does not block.
          jobs.swap(helperJobs_);
        }
        for (auto& j : jobs) Guarded(whatTask_, j);
      }
    });
  }
  helperCv_.notify_one();
}

void EventLoop::runDue() {
  const auto now = clock_->Now();
  // One pass over the timers due now; those they set for now run in the next round.
  std::vector<Task> due;
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // Each node is taken out and its id erased before any callback runs, so a Cancel of it does
    // nothing. Timers added now wait for the next round.
    auto node = timers_.extract(timers_.begin());
    timerAt_.erase(node.key().second);
    due.push_back(std::move(node.mapped()));
  }
  for (auto& t : due) Guarded(whatTimer_, t);
}

void EventLoop::runPosted() {
  std::vector<Task> batch;
  {
    std::lock_guard lk(mu_);
    // Tasks posted while this batch runs wait for the next round, for which timeoutMs returns 0.
    batch.swap(posted_);
  }
  for (auto& t : batch) Guarded(whatTask_, t);
}

void EventLoop::runDeferred() {
  // Deferred work may defer more (a flush that frees room for more output).
  for (int pass = 0; pass < 8 && !deferred_.empty(); ++pass) {
    std::vector<Task> batch;
    batch.swap(deferred_);
    for (auto& t : batch) Guarded(whatTask_, t);
  }
}

int EventLoop::timeoutMs() {
  {
    std::lock_guard lk(mu_);
    // Pending posts or a requested stop mean polling without sleeping.
    if (!posted_.empty() || stopping_) return 0;
  }
  if (!deferred_.empty()) return 0;
  if (timers_.empty()) return -1;
  auto left = clock_->SleepBefore(timers_.begin()->first.first);
  // No answer means sleep until woken: a manual clock wakes the loop through OnAdvance.
  if (!left) return -1;
  if (left->count() <= 0) return 0;
  // Round up: waking a little late is harmless, waking early only costs another round.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  // Capped at one hour, which also keeps the value in int range; the loop recomputes the wait
  // after waking.
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

void EventLoop::run() {
  // Set first, so InLoop holds in every callback.
  threadId_ = std::this_thread::get_id();
  // A write to a connection the peer reset must fail with EPIPE, not end the process: TLS writes
  // go through OpenSSL's own socket calls, which cannot ask for MSG_NOSIGNAL.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Thread names take at most 15 characters plus the terminator.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  epoll_event events[kMaxEvents];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    runDue();
    runPosted();
    runDeferred();
    // Sleeps up to timeoutMs: 0 when work is waiting, -1 when no timer is set.
    int n = ::epoll_wait(epfd_, events, kMaxEvents, timeoutMs());
    rounds_.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::error("<{}> epoll_wait failed: {}", name_, std::strerror(errno));
      // Other failures are logged, and the loop goes round again.
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t v = 0;
        // Reading clears the counter; without this the level-triggered eventfd would keep epoll
        // from sleeping.
        [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
        continue;
      }
      auto it = watched_.find(fd);
      // Events already collected for a descriptor unwatched earlier in this round are skipped.
      if (it == watched_.end()) continue;
      // Held here: the callback may unwatch its own descriptor.
      std::shared_ptr<IoFn> fn = it->second;
      const uint32_t ev = events[i].events;
      Guarded(whatIo_, [&] { (*fn)(ev); });
    }
    // Flushes what the I/O callbacks deferred before the loop sleeps again.
    runDeferred();
  }
  // What was posted before the end still runs; later posts are refused.
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard lk(mu_);
      // closed_ is set under the same lock that finds the queue empty, so no post can slip in
      // between and be lost.
      if (posted_.empty()) {
        closed_ = true;
        break;
      }
      batch.swap(posted_);
    }
    for (auto& t : batch) Guarded(whatTask_, t);
  }
  // Timers, deferred work and descriptor callbacks still left are dropped without running.
  timers_.clear();
  timerAt_.clear();
  deferred_.clear();
  watched_.clear();
  running_ = false;
  threadId_ = std::thread::id{};
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so a waitEnded caller cannot miss the notification.
    endedFlag_ = true;
  }
  ended_.notify_all();
}

}  // namespace corvane
