#include "utils/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace corvane::logging {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%-7l%$ %v";
constexpr size_t kRotateBytes = 5 * 1024 * 1024;
constexpr size_t kRotateFiles = 2;

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;               // installed once, never replaced
  std::shared_ptr<spdlog::sinks::dist_sink_mt> output;  // stderr or the log file
  std::shared_ptr<spdlog::sinks::dist_sink_mt> extra;   // capture sinks
  bool ready = false;
  bool flushing = false;
};

State& state() {
  static State s;
  return s;
}

// The free logging functions use the default logger through a raw pointer: replacing it while
// another thread logs would free it under that thread. So the logger is made once, before main
// (below), and a new output only swaps the sink inside it (the sink's own lock covers concurrent
// lines). `flush` starts the periodic flush a buffered file sink needs.
void Install(spdlog::sink_ptr output, spdlog::level::level_enum level, bool flush) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.extra) s.extra = std::make_shared<spdlog::sinks::dist_sink_mt>();
  output->set_pattern(kPattern);
  if (!s.logger) {
    s.output = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s.output->set_sinks({output});
    s.logger =
        std::make_shared<spdlog::logger>("corvane", spdlog::sinks_init_list{s.output, s.extra});
    s.logger->set_level(level);
    s.logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(s.logger);
  } else {
    s.output->flush();
    s.output->set_sinks({output});
    s.logger->set_level(level);
  }
  if (flush && !s.flushing) {
    // A rotated file sink buffers: without a periodic flush, info lines would only reach the
    // file with the next warning.
    spdlog::flush_every(std::chrono::seconds(1));
    s.flushing = true;
  }
  s.ready = true;
}

spdlog::sink_ptr ColourStderr() {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::always);
  return sink;
}

void EnsureReady() {
  {
    std::lock_guard lk(state().mu);
    if (state().ready) return;
  }
  Install(ColourStderr(), spdlog::level::debug, false);
}

// Before main, so no thread can be logging through a default logger that is later replaced.
[[maybe_unused]] const bool kLoggerInstalled = (EnsureReady(), true);

}  // namespace

std::optional<spdlog::level::level_enum> LevelByName(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "panic" || t == "fatal") return spdlog::level::critical;
  if (t == "error") return spdlog::level::err;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "info") return spdlog::level::info;
  if (t == "debug") return spdlog::level::debug;
  if (t == "trace") return spdlog::level::trace;
  return std::nullopt;
}

spdlog::level::level_enum ParseLevel(std::string_view text) {
  return LevelByName(text).value_or(spdlog::level::debug);
}

void SetupLog(const std::string& path, std::string_view level) {
  spdlog::sink_ptr out;
  if (path.empty()) {
    out = ColourStderr();
  } else {
    try {
      out =
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kRotateBytes, kRotateFiles);
    } catch (const std::exception& e) {
      out = ColourStderr();
      Install(out, ParseLevel(level), true);
      spdlog::error("<main> can't open log file {}: {}", path, e.what());
      return;
    }
  }
  Install(out, ParseLevel(level), true);
}

void AddSink(const spdlog::sink_ptr& sink) {
  EnsureReady();
  std::lock_guard lk(state().mu);
  state().extra->add_sink(sink);
}

void RemoveSink(const spdlog::sink_ptr& sink) {
  std::lock_guard lk(state().mu);
  if (state().extra) state().extra->remove_sink(sink);
}

}  // namespace corvane::logging
