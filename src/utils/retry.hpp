#pragma once
// A connect loop with pauses, shared by the local broker client and the bus transport. Log texts
// stay with the callers; this only decides and waits.
// Thread-safety: a free function; the pauses run on the given clock.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace corvane {

inline constexpr int kNoLimit = 0;

// Calls `attempt` until it succeeds, `st` is stopped or `attempts` (kNoLimit: no bound) have
// failed. After failure n (from 1) `afterFailure(n, error)` writes the caller's log lines and
// gives the pause before the next attempt, taken also after the last one, or nothing to give up
// at once; `beforeRetry` runs after each pause. Returns success or the last error.
Status RetryWithPauses(
    std::stop_token st, int attempts, const std::function<Status()>& attempt,
    const std::function<std::optional<std::chrono::milliseconds>(int, const Error&)>& afterFailure,
    const std::function<void()>& beforeRetry, Clock& clock);

}  // namespace corvane
