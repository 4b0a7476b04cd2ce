/*
 * Retries a failing attempt with pauses until it succeeds, a stop is requested, the caller gives
 * no pause, the pause is cut short or the attempt limit is reached.
 */
#include "utils/retry.hpp"

namespace corvane {

Status RetryWithPauses(
    std::stop_token st, int attempts, const std::function<Status()>& attempt,
    const std::function<std::optional<std::chrono::milliseconds>(int, const Error&)>& afterFailure,
    const std::function<void()>& beforeRetry, Clock& clock) {
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r || st.stop_requested()) return r;
    auto pause = afterFailure(n, r.error());
    // With attempts=3, the third failure still takes its pause before n>=attempts returns the
    // error.
    if (!pause || !clock.Pause(st, *pause) || st.stop_requested() ||
        (attempts != kNoLimit && n >= attempts))
      return r;
    if (beforeRetry) beforeRetry();
  }
}

}  // namespace corvane
