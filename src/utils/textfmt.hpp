#pragma once
// Value texts as the logs and error messages print them, and small text helpers.

#include <string>
#include <string_view>

namespace corvane {

// Shortest form, exponent when short: 3, 0.25, 1e+06, 1.5e-05 (the "%v" of a float).
std::string FormatFloatV(double v);
// Six decimals: 3.000000 (the "%f" of a float).
std::string FormatFloatF(double v);

// `s` without leading and trailing blanks, tabs, line feeds, carriage returns, vertical tabs and
// form feeds.
std::string TrimSpace(std::string_view s);

}  // namespace corvane
