#pragma once
// The lanes a forwarded message waits in: the priority lane goes first, fan-out to remote
// sessions last.

#include <cstddef>
#include <cstdint>

namespace corvane::client {

enum class Lane : uint8_t { kPriority = 0, kOrdinary = 1, kFanout = 2 };
inline constexpr size_t kLanes = 3;

}  // namespace corvane::client
