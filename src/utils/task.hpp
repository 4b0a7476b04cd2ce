#pragma once
// Stop-aware waiting for owned tasks (std::jthread members stopped in stop()/destructors).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane {

// The text of the exception being handled; call it inside a catch block.
std::string CurrentExceptionText();

// Runs `fn`, the body of a thread or one unit of its work. An exception that escapes it is
// logged at error level ("<what> crashed with error: <text>") and turns into false, so no
// fault can end the process through std::terminate; the caller decides what state to go on in.
bool RunGuarded(std::string_view what, const std::function<void()>& fn) noexcept;

// Sleeps for `d` unless `st` is stopped first. Returns true when the full time passed.
template <class Rep, class Per>
bool SleepFor(std::stop_token st, std::chrono::duration<Rep, Per> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

// A one-shot event that many threads can wait on.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lk(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  template <class Rep, class Per>
  bool WaitFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }
  template <class Rep, class Per>
  bool WaitFor(std::stop_token st, std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, st, d, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace corvane
