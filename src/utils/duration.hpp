#pragma once
// Duration texts as the configuration and the logs write them: "10s", "1m30s", "300ms", "1.5h".

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane {

using Nanos = std::chrono::nanoseconds;

// Parses a sequence of decimal numbers each with a unit (ns, us, µs, ms, s, m, h), optionally
// signed: "1m30s", "1.5h", "-2s", "0". A number without a unit is an error.
Result<Nanos> ParseDuration(std::string_view text);

// Formats as "0s", "500ms", "1.5s", "4m26s", "5m0s", "1h2m3.5s".
std::string FormatDuration(Nanos d);

template <class Rep, class Per>
std::string FormatDuration(std::chrono::duration<Rep, Per> d) {
  return FormatDuration(std::chrono::duration_cast<Nanos>(d));
}

}  // namespace corvane
