// The link pieces the broker clients and the bus transport share, without a broker: the
// re-subscription schedule, the task that runs it and how it stops, and the connect loop.
#include "utils/mqtt_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "utils/task.hpp"

namespace corvane::mqttlink {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The default pause is 2s after each of the first nine failures and 10s from the tenth on, however
// many failures follow.
TEST(ResubscribeSchedule, NineShortPausesThenLongOnes) {
  ResubscribeSchedule s;  // the documented one
  const std::pair<int, Ms> cases[] = {{1, 2s}, {5, 2s}, {9, 2s}, {10, 10s}, {11, 10s}, {500, 10s}};
  for (auto [failures, pause] : cases) EXPECT_EQ(s.PauseAfter(failures), pause) << failures;
}

// An attempt that fails `failures` times, then succeeds; it counts its calls.
struct Flaky {
  int failures;
  // Atomic so the count can be read on the test thread whichever thread ran the attempt.
  std::atomic<int> calls{0};
  // The attempt captures this, so the Flaky must outlive every run using it. The error carries the
  // call number: 'refused 3' shows the third call was the last one made.
  Resubscriber::Attempt fn() {
    return [this](std::stop_token) -> Status {
      if (++calls <= failures) return Fail("refused " + std::to_string(calls.load()));
      return {};
    };
  }
};

// Millisecond pauses keep retries fast, and longAfter = 3 still lets a run with six failures reach
// the long pauses.
ResubscribeSchedule Quick(int attempts = kNoLimit) {
  return {.shortPause = 1ms, .longPause = 2ms, .longAfter = 3, .attempts = attempts};
}

// attempts bounds the number of calls. Once the bound is reached, Run returns the error of the
// last failed call, while kNoLimit keeps going until success.
TEST(Resubscriber, RetriesUntilSuccessOrItsAttemptsAreUsedUp) {
  struct Case {
    const char* name;
    int attempts, failures;
    const char* error;  // null: success
    int calls;
  };
  const Case cases[] = {
      {"first try", kNoLimit, 0, nullptr, 1},
      {"no bound, past the long pauses", kNoLimit, 6, nullptr, 7},
      {"one attempt that fails", 1, 1, "refused 1", 1},
      {"bound reached", 3, 5, "refused 3", 3},
      {"succeeds on the last allowed", 3, 2, nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resubscriber r(Quick(c.attempts));
    Flaky f{c.failures};
    auto got = r.Run(f.fn());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      EXPECT_TRUE(got);
    }
    EXPECT_EQ(f.calls.load(), c.calls);
  }
}

// An attempt that blocks until its task is asked to stop.
Resubscriber::Attempt Blocking(Event& started) {
  // started is set before the sleep, so the test stops the run only once the attempt is inside it;
  // the test relies on SleepFor ending when the token is stopped.
  return [&started](std::stop_token st) -> Status {
    started.Set();
    SleepFor(st, 1h);
    return Fail(kResubscribeStopped);
  };
}

// Cancel and a newer Run also log the cancelling and cancelled notes, while Interrupt and the
// owner's token log only the stopping note. Every way ends Run with the stopped error.
TEST(Resubscriber, EveryWayOfStoppingEndsTheRunWithStopped) {
  LogCapture cap;
  ResubscribeNotes notes{"task stopping", "cancelling", "cancelled"};
  struct Case {
    const char* name;
    std::function<void(Resubscriber&, std::stop_source&)> stop;
    bool cancelNotes;
  };
  const Case cases[] = {
      {"Cancel", [](Resubscriber& r, std::stop_source&) { r.Cancel(); }, true},
      {"Interrupt", [](Resubscriber& r, std::stop_source&) { r.Interrupt(); }, false},
      {"the owner's stop", [](Resubscriber&, std::stop_source& s) { s.request_stop(); }, false},
      {"a newer run",
       [](Resubscriber& r, std::stop_source&) {
         // The second Run on the same Resubscriber ends the blocked one and succeeds itself.
         EXPECT_TRUE(r.Run([](std::stop_token) { return Status{}; }));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.Clear();
    Resubscriber r(Quick(), notes);
    std::stop_source owner;
    Event started;
    std::optional<Status> got;
    // Run blocks, so it gets its own thread, and the optional shows that it returned at all.
    std::jthread run([&] { got = r.Run(Blocking(started), owner.get_token()); });
    ASSERT_TRUE(started.WaitFor(10s));
    c.stop(r, owner);
    run.join();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().text(), kResubscribeStopped);
    EXPECT_TRUE(cap.Contains("task stopping"));
    EXPECT_EQ(cap.Contains("cancelling"), c.cancelNotes);
    EXPECT_EQ(cap.Contains("cancelled"), c.cancelNotes);
  }
}

// A token stopped beforehand ends Run before the first attempt is called.
TEST(Resubscriber, AnOwnerStoppedBeforehandRunsNothing) {
  Resubscriber r(Quick());
  std::stop_source owner;
  owner.request_stop();
  Flaky f{0};
  auto got = r.Run(f.fn(), owner.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kResubscribeStopped);
  EXPECT_EQ(f.calls.load(), 0);
  r.Cancel();  // nothing running: returns at once
  r.Interrupt();
}

// The failure callback runs after every failure, the last included, with its 1-based number and
// error, and returning nullopt gives up. The retry callback runs only before another attempt, so
// reaching a bound of 3 gives 3 pauses but 2 retries.
TEST(RetryWithPauses, PausesAfterEveryFailureIncludingTheLast) {
  struct Case {
    const char* name;
    int attempts, failures;
    std::optional<int> giveUpAt;  // afterFailure gives no pause at this failure
    bool ok;
    int calls, pauses, retries;
  };
  const Case cases[] = {
      {"first try", 3, 0, {}, true, 1, 0, 0},
      {"third try", 3, 2, {}, true, 3, 2, 2},
      {"bound reached", 3, 9, {}, false, 3, 3, 2},
      {"no bound", kNoLimit, 20, {}, true, 21, 20, 20},
      {"caller gives up", kNoLimit, 9, 2, false, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0, retries = 0;
    std::vector<int> failureNumbers;
    auto r = RetryWithPauses(
        {}, c.attempts,
        [&]() -> Status {
          if (++calls <= c.failures) return Fail("down " + std::to_string(calls));
          return {};
        },
        [&](int n, const Error& err) -> std::optional<Ms> {
          EXPECT_EQ(err.text(), "down " + std::to_string(n));
          failureNumbers.push_back(n);
          if (c.giveUpAt && n == *c.giveUpAt) return std::nullopt;
          return 0ms;
        },
        [&] { ++retries; });
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(static_cast<int>(failureNumbers.size()), c.pauses);
    for (size_t i = 0; i < failureNumbers.size(); ++i) EXPECT_EQ(failureNumbers[i], int(i) + 1);
    EXPECT_EQ(retries, c.retries);
  }
}

// The stop lands while the loop waits out the one-hour pause after the first failure, so that
// failure's error comes back without a second call.
TEST(RetryWithPauses, AStopEndsThePauseAndTheLoop) {
  std::stop_source stop;
  int calls = 0;
  std::jthread stopper;
  auto r = RetryWithPauses(
      stop.get_token(), kNoLimit,
      [&]() -> Status {
        ++calls;
        return Fail("down");
      },
      [&](int, const Error&) -> std::optional<Ms> {
        // stopper is declared outside the callback, so the jthread started here is joined only
        // when the test ends.
        stopper = std::jthread([&] { stop.request_stop(); });
        return 1h;
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "down");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::mqttlink
