#pragma once
// The one process-wide logger. Components log through spdlog's default logger with their tag
// first: spdlog::info("<msgex> ..."). Secrets never reach a log line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/spdlog.h>

namespace corvane::logging {

// Level by its usual names (panic, fatal, error, warn, warning, info, debug, trace), in any
// letter case; nothing for any other text.
std::optional<spdlog::level::level_enum> LevelByName(std::string_view text);
// The same, but anything else is debug.
spdlog::level::level_enum ParseLevel(std::string_view text);

// Coloured text with full timestamps; to standard error when `path` is empty, else to a file
// rotated at 5 MB with 2 old files kept. When standard error is systemd's journal stream, lines
// there carry their syslog priority ("<3>...") instead of a timestamp, level and colours.
void SetupLog(const std::string& path, std::string_view level);

// True when standard error is the journal stream systemd connected (JOURNAL_STREAM names it).
bool StderrIsJournal();

// Text from outside (a peer's message type, topic or value) made fit for one log line: control
// characters, C1 controls, Unicode line breaks and bytes that are not UTF-8 are escaped ("\n",
// "\x1b", "\u2028"), so no peer can start a line of its own, and text longer than `max` bytes
// is cut at a character boundary, ending in "...(N bytes)" with its whole length.
std::string Printable(std::string_view text, size_t max = 200);

// Extra sinks (tests capture lines with these); they survive SetupLog.
void AddSink(const spdlog::sink_ptr& sink);
void RemoveSink(const spdlog::sink_ptr& sink);

}  // namespace corvane::logging
