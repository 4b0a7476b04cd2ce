#pragma once
// A started EventLoop on a ManualClock: its timers (keep-alive, reconnection, expiry, sweeps) run
// only when a test moves the clock, so documented durations pass without waiting.
// Thread-safety: Advance from any thread but the loop's.

#include <chrono>
#include <memory>

#include "support/manual_clock.hpp"
#include "utils/event_loop.hpp"

namespace corvane::testing {

struct ManualLoop {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  EventLoop loop{"test-loop", clock};

  ManualLoop() { loop.Start(); }
  // Moves the clock, then returns once the loop has run the timers that came due.
  void Advance(std::chrono::nanoseconds d) {
    clock->Advance(d);
    // A round that began before the move may run its posted work first: the second call comes
    // after a round that saw the new time.
    loop.Call([] {});
    loop.Call([] {});
  }
};

}  // namespace corvane::testing
