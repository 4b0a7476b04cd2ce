/*
 * Tests shared utilities: duration and RFC 3339 time text, float and trim formatting, Error
 * wrapping, the bounded Chan queue, DropReport's rate-limited warnings, and stop-aware task
 * helpers. LogCapture collects the log lines written during a test so they can be compared
 * exactly. Chan is exercised with both its count bound and its byte bound through a weight
 * functor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "support/log_capture.hpp"
#include "utils/chan.hpp"
#include "utils/drop_report.hpp"
#include "utils/duration.hpp"
#include "utils/error.hpp"
#include "utils/task.hpp"
#include "utils/textfmt.hpp"
#include "utils/timefmt.hpp"

using namespace std::chrono_literals;
namespace corvane {
namespace {

TEST(Duration, FormatsLikeTheLogs) {
  struct Case {
    Nanos in;
    const char* out;
  } cases[] = {
      {0ns, "0s"},       {500ms, "500ms"},  {1500ms, "1.5s"},
      {11s, "11s"},      {74s, "1m14s"},    {266s, "4m26s"},
      {300s, "5m0s"},    {3600s, "1h0m0s"}, {3723500ms, "1h2m3.5s"},
      {1500ns, "1.5µs"}, {7ns, "7ns"},      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.out;
}

TEST(Duration, ParsesUnitSequences) {
  struct Case {
    const char* in;
    Nanos out;
  } cases[] = {{"5s", 5s},      {"1m30s", 90s}, {"300ms", 300ms},
               {"1.5h", 5400s}, {"0", 0ns},     {"10s", 10s},
               {"2us", 2us},    {"2µs", 2us},   {"1h2m3.5s", 3723500ms},
               {"-1s", -1s},    {".5s", 500ms}};
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // A bare "0" parses, but "5" without a unit fails. Also rejected are a lone "-", a fraction with
  // no digits before its unit, and a count too large for the clock.
  for (const char* bad : {"", "5", "s", "5x", "1.s5", "abc", "99999999999999999999h", "-"})
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
}

TEST(TimeText, Rfc3339FormsAndZeroTime) {
  auto t = ParseRfc3339("2024-03-05T14:07:09.120+01:00");
  ASSERT_TRUE(t.has_value());
  // The +01:00 offset is removed, so 14:07 local becomes 13:07Z.
  EXPECT_EQ(FormatRfc3339(*t, TimeZone::Utc), "2024-03-05T13:07:09Z");
  // The millisecond form trims trailing zeros (.120 becomes .12), while the nano form prints all
  // nine digits once any are non-zero.
  EXPECT_EQ(FormatRfc3339Milli(*t, TimeZone::Utc), "2024-03-05T13:07:09.12Z");
  EXPECT_EQ(FormatRfc3339Nano(*t + 5ns, TimeZone::Utc), "2024-03-05T13:07:09.120000005Z");
  EXPECT_EQ(FormatRfc3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*ParseRfc3339("0001-01-01T00:00:00Z"), kZeroTime);
  EXPECT_EQ(*ParseRfc3339("1970-01-01T00:00:01Z"), TimePoint(1s));
  // Rejected inputs: a date alone, month 13, a missing zone, an offset without a colon, and
  // trailing text.
  for (const char* bad : {"", "2024-03-05", "2024-13-05T00:00:00Z", "2024-03-05T00:00:00",
                          "2024-03-05T00:00:00+0100", "2024-03-05T00:00:00Zjunk"})
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
}

TEST(TimeText, YearsBeyondTheClockSaturate) {
  // Found by fuzzing the report tasks: these overflowed the nanosecond clock.
  auto late = ParseRfc3339("9999-12-31T23:59:59.999Z");
  ASSERT_TRUE(late.has_value());
  // Dates beyond the nanosecond clock clamp to TimePoint::max().
  EXPECT_EQ(*late, TimePoint::max());
  auto early = ParseRfc3339("0002-01-01T00:00:00+14:00");
  ASSERT_TRUE(early.has_value());
  // An early date clamps too, but not onto kZeroTime, and it still orders before 1700.
  EXPECT_FALSE(IsZeroTime(*early));
  EXPECT_LT(*early, *ParseRfc3339("1700-01-01T00:00:00Z"));
  EXPECT_LT(*ParseRfc3339("2200-01-01T00:00:00Z"), *late);
}

TEST(TimeText, DatesPastThe32BitClockRoundTrip) {
  // A 32-bit time_t ends at 2038-01-19T03:14:07Z; stored dates beyond must come back unchanged.
  for (const char* text :
       {"2038-01-19T03:14:07Z", "2038-01-19T03:14:08Z", "2100-02-28T23:59:59Z",
        "2106-02-07T06:28:16Z", "1901-12-13T20:45:51Z", "1700-03-01T00:00:00Z"}) {
    auto t = ParseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRfc3339(*t, TimeZone::Utc), text);
  }
  // TimePoint::max() is the last instant a signed 64-bit nanosecond count reaches.
  EXPECT_EQ(FormatRfc3339Nano(TimePoint::max(), TimeZone::Utc), "2262-04-11T23:47:16.854775807Z");
}

TEST(TextFmt, FloatValueForms) {
  EXPECT_EQ(FormatFloatV(3), "3");
  // The value form switches to an exponent with at least two digits, and FormatFloatF always
  // prints six decimals.
  EXPECT_EQ(FormatFloatV(1e6), "1e+06");
  EXPECT_EQ(FormatFloatV(1.5e-5), "1.5e-05");
  EXPECT_EQ(FormatFloatV(0.25), "0.25");
  EXPECT_EQ(FormatFloatF(3), "3.000000");
}

TEST(TextFmt, TrimSpaceKeepsInnerBlanks) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"site-1", "site-1"},
      {"\n  site 1\t\r\n", "site 1"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // NUL is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Is matches each part only as a whole: the wrapper's prefix text or the inner text. So
// "subscription error" without the trailing space does not match.
TEST(Error, WrapKeepsCause) {
  Error inner("subscribe timed out");
  Error outer = Error::Wrap("subscription error: ", inner);
  EXPECT_EQ(outer.text(), "subscription error: subscribe timed out");
  EXPECT_TRUE(outer.Is("subscribe timed out"));
  EXPECT_TRUE(outer.Is("subscription error: "));
  EXPECT_FALSE(outer.Is("subscription error"));
  EXPECT_EQ(fmt::format("{}", outer), outer.text());
}

// Capacity is two items. A third is refused at once by try_send and after 10ms by send_for. Once
// closed, recv returns nullopt and try_send fails.
TEST(Chan, BoundedNonBlockingAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_FALSE(ch.send_for(3, 10ms));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_FALSE(ch.recv_for(1ms) == std::nullopt);
  EXPECT_EQ(ch.recv_for(1ms), std::nullopt);
  // recv blocks until this thread closes the channel, so the close is what ends the wait.
  std::jthread t([&] { ch.close(); });
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_FALSE(ch.try_send(4));
}

TEST(Chan, RecvWakesOnStop) {
  Chan<int> ch(1);
  // got starts at 7, so the check shows that recv actually returned nullopt once stop was
  // requested.
  std::optional<int> got = 7;
  std::jthread t([&](std::stop_token st) { got = ch.recv(st); });
  t.request_stop();
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

struct Sized {
  int id = 0;
  size_t bytes = 0;
};
struct SizedWeight {
  // The weight the channel counts against its byte bound.
  size_t operator()(const Sized& s) const noexcept { return s.bytes; }
};

TEST(Chan, ByteBoundRefusesOrDropsTheOldest) {
  // The first argument bounds the count (10) and the second bounds the bytes (100). 60 fits,
  // 60+50=110 is refused, and 60+40=100 fits exactly.
  Chan<Sized, SizedWeight> ch(10, 100);
  EXPECT_TRUE(ch.try_send({1, 60}));
  EXPECT_FALSE(ch.try_send({2, 50})) << "over the byte bound";
  EXPECT_TRUE(ch.try_send({3, 40}));
  EXPECT_EQ(ch.bytes(), 100u);

  // Dropping the oldest until the new one fits; what is left comes out in order.
  EXPECT_EQ(ch.send_evict({4, 70}), 2u);
  EXPECT_EQ(ch.send_evict({5, 30}), 0u);
  EXPECT_EQ(ch.recv_for(1ms)->id, 4);
  EXPECT_EQ(ch.recv_for(1ms)->id, 5);
  EXPECT_EQ(ch.bytes(), 0u);

  // A message heavier than the whole bound still gets through an empty queue.
  EXPECT_EQ(ch.send_evict({6, 500}), 0u);
  // 500+1 exceeds 100, so the lone heavy message 6 is dropped.
  EXPECT_EQ(ch.send_evict({7, 1}), 1u);
  EXPECT_EQ(ch.recv_for(1ms)->id, 7);

  // The count bound, changed at run time.
  ch.set_limits(2, 1000);
  // With a count bound of 2, each send beyond two drops the oldest, leaving 13 and 14.
  for (int i = 10; i < 15; ++i) ch.send_evict({i, 1});
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv_for(1ms)->id, 13);
  ch.close();
  // After close, nothing more is accepted, but items already queued still drain.
  EXPECT_EQ(ch.send_evict({20, 1}), 0u);
  EXPECT_EQ(ch.recv_for(1ms)->id, 14);
  EXPECT_EQ(ch.recv_for(1ms), std::nullopt);
}

TEST(DropReport, WarnsAtOnceThenAtMostOncePerIntervalWithTheCount) {
  testing::LogCapture cap;
  DropReport r("<test> queue full", 10s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.Dropped(1, t0));
  // The first drop logs at once. The 500 silent drops here, the 2 at 9s and the 1 at 10s add up to
  // the 503 reported.
  for (int i = 1; i <= 500; ++i) EXPECT_FALSE(r.Dropped(1, t0 + std::chrono::milliseconds(i)));
  EXPECT_FALSE(r.Dropped(2, t0 + 9s));
  EXPECT_TRUE(r.Dropped(1, t0 + 10s));
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"<test> queue full (1 dropped)",
                                                   "<test> queue full (503 dropped)"}));
}

TEST(Task, SleepForReturnsEarlyOnStop) {
  std::stop_source src;
  // True means the full sleep ran; false means a stop was requested, and then SleepFor returns
  // well before its duration.
  EXPECT_TRUE(SleepFor(src.get_token(), 1ms));
  src.request_stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(src.get_token(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Whatever a thread body throws is logged at error level and reported, never let through.
TEST(Task, RunGuardedLogsWhateverEscapesAndReportsIt) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool ok;
    const char* line;  // expected log line, with its level
  } cases[] = {
      {"returns", [] {}, true, nullptr},
      {"std exception", [] { throw std::runtime_error("disk gone"); }, false,
       "error <tag> crashed with error: disk gone"},
      {"anything else", [] { throw 42; }, false, "error <tag> crashed with error: unknown fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps log lines from mixing across cases.
    testing::LogCapture cap;
    EXPECT_EQ(RunGuarded("<tag>", c.body), c.ok);
    const auto lines = cap.LinesWithLevel();
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace corvane
