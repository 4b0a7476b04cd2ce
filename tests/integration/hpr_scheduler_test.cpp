#include "integration/hpr_scheduler.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvane::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

constexpr auto kSecond = 10ms;
constexpr auto kHour = 1h;

TEST(HprScheduler, ArmsOnlyOnceStartedAndNotDisabled) {
  testing::LogCapture cap;
  Reports reports;
  HprScheduler s(kSecond, kHour, kHprDisabled, reports.Fn());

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
  const auto before = Clock::now();
  EXPECT_TRUE(s.SetInterval(360));
  auto next = s.NextReport();
  ASSERT_TRUE(next);
  EXPECT_GE(*next - before, 360 * kSecond);  // the period comes first, well before an hour
  EXPECT_LT(*next - before, kHour);
  EXPECT_TRUE(cap.Contains("<hpr> HPR service started"));

  // Disabled while periodic: nothing armed, nothing ran.
  EXPECT_FALSE(s.SetInterval(kHprDisabled));
  EXPECT_FALSE(s.NextReport());
  s.Stop();
  EXPECT_EQ(reports.Count(), 0);
}

TEST(HprScheduler, FirstReportThenEveryPeriod) {
  Reports reports;
  HprScheduler s(kSecond, 0ms, kHprDisabled, reports.Fn());
  s.Start();
  EXPECT_TRUE(s.SetInterval(2));  // 20 ms
  ASSERT_TRUE(reports.WaitFor(4));

  // A long period replaces the short one at once.
  EXPECT_FALSE(s.SetInterval(360000));
  s.WaitIdle();
  const int settled = reports.Count();
  auto next = s.NextReport();
  ASSERT_TRUE(next);
  EXPECT_GT(*next - Clock::now(), 100 * kSecond);
  s.Stop();
  EXPECT_EQ(reports.Count(), settled);
  EXPECT_FALSE(s.NextReport());
}

TEST(HprScheduler, ReArmingWhileAReportRunsNeverStacksReports) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, runs = 0;
  HprScheduler s(kSecond, 0ms, 1, [&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
  });
  s.Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return runs == 1; }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(s.SetInterval(1 + i % 2));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  s.Stop();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace corvane::integration
