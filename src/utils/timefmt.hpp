#pragma once
// RFC 3339 time texts. The unset ("zero") time is kZeroTime and prints as 0001-01-01T00:00:00Z.

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane {

using TimePoint = std::chrono::system_clock::time_point;
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) {
  return t == kZeroTime;
}

enum class TimeZone { Local, Utc };

// Whole seconds: "2024-03-05T14:07:09+01:00" ("Z" when the offset is zero).
std::string FormatRfc3339(TimePoint t, TimeZone zone = TimeZone::Local);
// Fraction up to nanoseconds, trailing zeros trimmed, dropped when zero.
std::string FormatRfc3339Nano(TimePoint t, TimeZone zone = TimeZone::Local);
// Fraction up to milliseconds (truncated), trailing zeros trimmed.
std::string FormatRfc3339Milli(TimePoint t, TimeZone zone = TimeZone::Local);

// Reads "2024-03-05T14:07:09.123+01:00", "...Z", with or without a fraction.
// "0001-01-01T00:00:00Z" reads back as kZeroTime.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace corvane
