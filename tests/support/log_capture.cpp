/*
 * Records every logged message in memory through a sink added to the project's logging, so tests
 * can read, count and wait for message texts. The Sink stores each level and raw payload under its
 * own mutex and notifies its condition per line. LogCapture's queries work on copies taken by
 * Snapshot.
 */
#include "support/log_capture.hpp"

#include <condition_variable>
#include <mutex>

#include "utils/log.hpp"

namespace corvane::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so callers scan without holding mu_ while other threads keep logging.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> Snapshot() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // Scans every stored line, including ones logged before the call, so it returns at once if a
  // match already exists; Clear first to wait only for new lines.
  template <class Pred>
  bool Wait(Pred p, std::chrono::milliseconds t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] {
      for (const auto& l : lines_)
        if (p(l.second)) return true;
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lk(mu_);
      // Keeps the payload only, without the pattern's timestamp or level.
      lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

// Both the sink and the global level are set to trace so debug and trace lines reach the capture.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  logging::AddSink(sink_);
  spdlog::set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  logging::RemoveSink(sink_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (auto& [lvl, s] : sink_->Snapshot()) out.push_back(s);
  return out;
}

std::vector<std::string> LogCapture::LinesWithLevel() const {
  std::vector<std::string> out;
  for (auto& [lvl, s] : sink_->Snapshot()) {
    auto name = spdlog::level::to_string_view(lvl);
    out.push_back(std::string(name.data(), name.size()) + " " + s);
  }
  return out;
}

bool LogCapture::Contains(std::string_view part) const {
  return Count(part) > 0;
}

size_t LogCapture::Count(std::string_view part) const {
  size_t n = 0;
  for (auto& [lvl, s] : sink_->Snapshot())
    if (s.find(part) != std::string::npos) n++;
  return n;
}

bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  return sink_->Wait([&](const std::string& s) { return s.find(part) != std::string::npos; },
                     timeout);
}

void LogCapture::Clear() {
  sink_->Clear();
}

}  // namespace corvane::testing
