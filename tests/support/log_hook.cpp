/*
 * Runs a one-shot action from inside logging when a message containing an armed text is written.
 * Sink implements spdlog's sink interface directly. Arm stores the text and action, log matches
 * each payload and takes the action so it runs once, and Wait blocks until that run has finished.
 * Each Arm resets fired_.
 */
#include "support/log_hook.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "utils/log.hpp"

namespace corvane::testing {

class LogHook::Sink : public spdlog::sinks::sink {
 public:
  // Re-arming replaces any pending action and clears fired_, so Wait then waits for the new
  // action.
  void Arm(std::string part, std::function<void()> action) {
    std::lock_guard lk(mu_);
    part_ = std::move(part);
    action_ = std::move(action);
    fired_ = false;
  }
  // Returns at once when the current action already ran.
  bool Wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return fired_; });
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::function<void()> action;
    {
      std::lock_guard lk(mu_);
      if (!action_) return;
      std::string_view text(msg.payload.data(), msg.payload.size());
      if (text.find(part_) == std::string_view::npos) return;
      // Taking the action leaves action_ empty, so later matching lines pass through untouched.
      action = std::exchange(action_, nullptr);
    }
    // A line the action logs would come back to the lock this thread holds in the logger.
    auto level = spdlog::default_logger_raw()->level();
    // Only the default logger is silenced, and its previous level is restored after the action.
    spdlog::default_logger_raw()->set_level(spdlog::level::off);
    action();
    spdlog::default_logger_raw()->set_level(level);
    {
      std::lock_guard lk(mu_);
      // Set only after the action returns, so Fired reporting true means the action has completed.
      fired_ = true;
    }
    cv_.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string part_;
  std::function<void()> action_;
  bool fired_ = false;
};

LogHook::LogHook() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  logging::AddSink(sink_);
  spdlog::set_level(spdlog::level::trace);  // the lines a test hooks are often debug ones
}

LogHook::~LogHook() {
  logging::RemoveSink(sink_);
}

void LogHook::Once(std::string part, std::function<void()> action) {
  sink_->Arm(std::move(part), std::move(action));
}

bool LogHook::Fired(std::chrono::milliseconds timeout) const {
  return sink_->Wait(timeout);
}

}  // namespace corvane::testing
