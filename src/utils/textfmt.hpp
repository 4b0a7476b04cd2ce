#pragma once
// Value texts as the logs and error messages print them.

#include <string>

namespace corvane {

// Shortest form, exponent when short: 3, 0.25, 1e+06, 1.5e-05 (the "%v" of a float).
std::string FormatFloatV(double v);
// Six decimals: 3.000000 (the "%f" of a float).
std::string FormatFloatF(double v);

}  // namespace corvane
