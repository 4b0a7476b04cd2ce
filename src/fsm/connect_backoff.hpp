#pragma once
// Pause between failed cloud connection attempts: 10 + 2^n seconds, cut to whole seconds,
// at most 300 s (11, 12, 14, 18, 26, 42, 74, 138, 266, 300, 300, ...).

#include <chrono>
#include <cmath>

namespace corvane::fsm {

inline constexpr std::chrono::seconds kMaxConnectRetryDelay{300};

inline std::chrono::seconds ConnectRetryDelay(double n) {
  double s = 10.0 + std::pow(2.0, n);
  if (!(s < static_cast<double>(kMaxConnectRetryDelay.count()))) return kMaxConnectRetryDelay;
  return std::chrono::seconds(static_cast<long long>(s));
}

}  // namespace corvane::fsm
