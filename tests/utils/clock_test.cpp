#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/manual_clock.hpp"
#include "utils/clock.hpp"

using namespace std::chrono_literals;
namespace corvane {
namespace {

using testing::ManualClock;

// What both clocks must do with a timer wait that ends for a reason other than its deadline.
TEST(ClockWaitUntil, NotifiedStoppedOrAlreadyDue) {
  ManualClock manual;
  Clock* clocks[] = {RealClock().get(), &manual};
  for (Clock* clock : clocks) {
    SCOPED_TRACE(clock == &manual ? "manual" : "real");
    std::mutex mu;
    std::condition_variable_any cv;
    bool flag = false;
    const auto far = clock->Now() + 1h;

    // Notified with the predicate true.
    std::jthread notifier([&] {
      std::lock_guard lk(mu);
      flag = true;
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(clock->WaitUntil(cv, lk, {}, far, [&] { return flag; }));
      EXPECT_TRUE(lk.owns_lock());
    }
    notifier.join();

    // Stopped: returns the (false) predicate long before the deadline.
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    {
      std::unique_lock lk(mu);
      EXPECT_FALSE(clock->WaitUntil(cv, lk, stop.get_token(), Clock::SteadyTime::max(),
                                    [] { return false; }));
      EXPECT_TRUE(lk.owns_lock());
    }
    stopper.join();

    // A deadline already passed does not wait.
    std::unique_lock lk(mu);
    EXPECT_FALSE(clock->WaitUntil(cv, lk, {}, clock->Now(), [] { return false; }));
  }
}

TEST(ManualClockWaitUntil, WakesExactlyAtTheDeadline) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  const auto deadline = clock.Now() + 10s;
  std::atomic<bool> returned = false;
  std::jthread waiter([&] {
    std::unique_lock lk(mu);
    EXPECT_FALSE(clock.WaitUntil(cv, lk, {}, deadline, [] { return false; }));
    EXPECT_EQ(clock.Now(), deadline);
    returned = true;
  });
  ASSERT_TRUE(clock.AwaitDeadline(deadline));
  clock.Advance(10s - 1ns);
  // A waiter is only woken once its deadline has come, so it is still there.
  EXPECT_EQ(clock.Deadlines(), std::vector<Clock::SteadyTime>{deadline});
  EXPECT_FALSE(returned);
  clock.Advance(1ns);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(clock.Deadlines().empty());
}

// Advance races a waiter that is between reading the time and blocking; the mutex and condition
// die with each round, so a waiter touched after it left shows under the sanitizers.
TEST(ManualClockWaitUntil, NoWakeUpLostToARacingAdvance) {
  ManualClock clock;
  for (int round = 0; round < 200; ++round) {
    auto mu = std::make_unique<std::mutex>();
    auto cv = std::make_unique<std::condition_variable_any>();
    const auto deadline = clock.Now() + 1ms;
    auto done = std::async(std::launch::async, [&] {
      std::unique_lock lk(*mu);
      // A slow predicate holds the waiter between reading the time and blocking.
      return clock.WaitUntil(*cv, lk, {}, deadline, [] {
        std::this_thread::sleep_for(20us);
        return false;
      });
    });
    if (round % 3 == 0) std::this_thread::yield();
    clock.Advance(1ms);
    if (done.wait_for(10s) != std::future_status::ready) {
      clock.Advance(0ns);  // notifies the due waiters again, so the failure does not hang
      FAIL() << "wake-up lost in round " << round;
    }
    EXPECT_FALSE(done.get());
  }
  EXPECT_TRUE(clock.Deadlines().empty());
}

TEST(ManualClockWaitUntil, AwaitWaitersCountsBlockedCalls) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  const auto t0 = clock.Now();
  std::vector<std::jthread> waiters;
  for (auto d : {3s, 1s, 2s}) {
    waiters.emplace_back([&, d] {
      std::unique_lock lk(mu);
      clock.WaitUntil(cv, lk, {}, t0 + d, [] { return false; });
    });
  }
  ASSERT_TRUE(clock.AwaitWaiters(3));
  EXPECT_EQ(clock.Deadlines(), (std::vector<Clock::SteadyTime>{t0 + 1s, t0 + 2s, t0 + 3s}));
  clock.AdvanceTo(t0 + 2s);
  waiters[1].join();
  waiters[2].join();
  EXPECT_EQ(clock.Deadlines(), std::vector<Clock::SteadyTime>{t0 + 3s});
  clock.AdvanceTo(t0 + 1s);  // never back
  EXPECT_EQ(clock.Now(), t0 + 2s);
  clock.Advance(1s);
  waiters[0].join();
  EXPECT_TRUE(clock.Deadlines().empty());
}

}  // namespace
}  // namespace corvane
