#include "utils/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace corvane::logging {
namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%-7l%$ %v";
constexpr size_t kRotateBytes = 5 * 1024 * 1024;
constexpr size_t kRotateFiles = 2;

// Standard error as the journal reads it: each line starts with its syslog priority ("<3>"),
// which the journal turns into the entry's priority, so `journalctl -p err` finds it. The journal
// stamps the time itself, and colour codes would only clutter its entries.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* prefix = Priority(msg.level);
    std::string out = prefix;
    for (char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      out += c;
      // Every line of a message is an entry of its own, with the message's priority.
      if (c == '\n') out += prefix;
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
  // The layout is the journal's: the daemon's own pattern does not apply.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  static const char* Priority(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::critical:
        return "<2>";
      case spdlog::level::err:
        return "<3>";
      case spdlog::level::warn:
        return "<4>";
      case spdlog::level::info:
        return "<6>";
      default:
        return "<7>";
    }
  }
};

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

// Standard error: for the journal when it is the stream systemd connected, else coloured text.
spdlog::sink_ptr Console() {
  if (StderrIsJournal()) return std::make_shared<JournalSink>();
  return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::always);
}

void EnsureReady() {
  {
    std::lock_guard lk(state().mu);
    if (state().ready) return;
  }
  Install(Console(), spdlog::level::debug, false);
}

// Before main, so no thread can be logging through a default logger that is later replaced.
[[maybe_unused]] const bool kLoggerInstalled = (EnsureReady(), true);

}  // namespace

bool StderrIsJournal() {
  // systemd names the stream it connected as "<device>:<inode>"; a stream redirected since (a
  // child's, a test's) is another file.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(2, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when the
// first byte does not start one (a stray continuation, an overlong form, a surrogate...).
size_t Utf8Char(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t n = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 16);
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (pos + 1 > max) break;
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const size_t n = Utf8Char(text.substr(pos), cp);
    if (pos + std::max<size_t>(n, 1) > max) break;
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++pos;
    } else if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) {
      // C1 controls and the Unicode line and paragraph separators break lines in some viewers.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      pos += n;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  if (pos < text.size()) out += fmt::format("...({} bytes)", text.size());
  return out;
}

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
    out = Console();
  } else {
    try {
      out =
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kRotateBytes, kRotateFiles);
    } catch (const std::exception& e) {
      out = Console();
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
