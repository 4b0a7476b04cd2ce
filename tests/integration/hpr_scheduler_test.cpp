#include "integration/hpr_scheduler.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace corvane::integration {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Counts the reports the scheduler runs.
class Reports {
 public:
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

constexpr auto kSecond = 1s;
constexpr auto kHour = 1h;

TEST(HprScheduler, ArmsOnlyOnceStartedAndNotDisabled) {
  testing::LogCapture cap;
  Reports reports;
  ManualClock clock;
  HprScheduler s(kSecond, kHour, kHprDisabled, reports.Fn(), clock);

  // Before Start a new value is only kept.
  EXPECT_FALSE(s.SetInterval(7));
  EXPECT_EQ(s.Interval(), 7);
  EXPECT_FALSE(s.NextReport());
  EXPECT_FALSE(s.SetInterval(kHprDisabled));

  s.Start();
  EXPECT_TRUE(cap.Contains("<hpr> Starting HPR service . Report interval = -1"));
  EXPECT_TRUE(cap.Contains("<hpr> HPR service is disabled"));
  EXPECT_FALSE(s.NextReport());

  // From disabled, a value starts it again: the first report after the start delay.
  clock.Advance(kHour);
  const auto before = clock.Now();
  EXPECT_TRUE(s.SetInterval(360));
  EXPECT_EQ(s.NextReport(), before + 360 * kSecond);  // the period comes before the start delay
  EXPECT_TRUE(cap.Contains("<hpr> HPR service started"));

  // Disabled while periodic: nothing armed, nothing ran.
  EXPECT_FALSE(s.SetInterval(kHprDisabled));
  EXPECT_FALSE(s.NextReport());
  ASSERT_TRUE(clock.AwaitDeadline(ManualClock::SteadyTime::max()));
  clock.Advance(100 * kHour);
  s.Stop();
  EXPECT_EQ(reports.Count(), 0);
}

TEST(HprScheduler, FirstReportThenEveryPeriod) {
  Reports reports;
  ManualClock clock;
  const auto t0 = clock.Now();
  HprScheduler s(kSecond, 0ms, kHprDisabled, reports.Fn(), clock);
  s.Start();
  EXPECT_TRUE(s.SetInterval(20));  // the first report at once, then every 20 s

  // Each report comes exactly at its tick: none a nanosecond before.
  struct Step {
    std::chrono::nanoseconds tick;
    int reports;
  } steps[] = {{0s, 1}, {20s, 2}, {40s, 3}, {60s, 4}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reports);
    if (step.tick > 0s) {
      ASSERT_TRUE(clock.AwaitDeadline(t0 + step.tick));
      clock.AdvanceTo(t0 + step.tick - 1ns);
      EXPECT_EQ(reports.Count(), step.reports - 1);
      clock.AdvanceTo(t0 + step.tick);
    }
    ASSERT_TRUE(reports.WaitFor(step.reports));
  }

  // Ticks missed at once are dropped: one report, then the next tick still on the 20 s grid.
  ASSERT_TRUE(clock.AwaitDeadline(t0 + 80s));
  clock.AdvanceTo(t0 + 130s);
  ASSERT_TRUE(reports.WaitFor(5));
  ASSERT_TRUE(clock.AwaitDeadline(t0 + 140s));
  EXPECT_EQ(s.NextReport(), t0 + 140s);
  EXPECT_EQ(reports.Count(), 5);

  // A long period replaces the short one at once, counted from now.
  EXPECT_FALSE(s.SetInterval(360000));
  EXPECT_EQ(s.NextReport(), t0 + 130s + 360000 * kSecond);
  ASSERT_TRUE(clock.AwaitDeadline(t0 + 130s + 360000 * kSecond));
  clock.AdvanceTo(t0 + 140s);
  s.Stop();
  EXPECT_EQ(reports.Count(), 5);
  EXPECT_FALSE(s.NextReport());
}

TEST(HprScheduler, ReArmingWhileAReportRunsNeverStacksReports) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, runs = 0;
  ManualClock clock;
  HprScheduler s(
      kSecond, 0ms, 1,
      [&] {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        ++runs;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
      },
      clock);
  s.Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return runs == 1; }));
  }
  // Re-armed and overdue many times over while the report runs.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(s.SetInterval(1 + i % 2));
    clock.Advance(3 * kSecond);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The overdue tick runs once after the blocked report; the next one stays on the grid of the
  // last re-arm (2 s from 3 s ago).
  ASSERT_TRUE(clock.AwaitDeadline(clock.Now() + 1 * kSecond));
  s.Stop();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace corvane::integration
