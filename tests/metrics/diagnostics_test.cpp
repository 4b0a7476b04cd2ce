/*
 * Tests the Diagnostics record: its JSON form when fresh and when filled, the connection and drop
 * counters, the site-structure update statistics, and use from several threads at once. Timing
 * tests pass a ManualClock to the constructor, so durations and wall times are exact. Counters are
 * atomics that the tests change directly and read with load(); setters and the Register/Start
 * calls change the rest. ToJson renders a snapshot, and the first test fixes its key order.
 */
#include "metrics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/manual_clock.hpp"

using namespace std::chrono_literals;

namespace corvane::metrics {
namespace {

TEST(Diagnostics, FreshRecordAsJson) {
  Diagnostics d;
  auto text = d.ToJson();
  ASSERT_TRUE(text);
  // The comparison is on the text, so key order counts too. Zero times render as year-one UTC,
  // strings as empty, and Sessions as an empty array.
  EXPECT_EQ(
      *text,
      R"({"AppState":"","ConnectionState":"","Env":"","StartTime":"0001-01-01T00:00:00Z",)"
      R"("BackendVersion":0,"MqttTxBytes":0,"MqttRxBytes":0,"MqttTxMsg":0,"MqttRxMsg":0,)"
      R"("ReconnectCounter":0,"LastDisconnectedAt":"0001-01-01T00:00:00Z",)"
      R"("LastConnectedAt":"0001-01-01T00:00:00Z","MsgDropped":0,"ActiveSessions":0,)"
      R"("TotalStartedSessions":0,"SiteStruct":{"UpdatesCnt":0,"ErrorsCnt":0,)"
      R"("MaxUpdateTime":0,"MinUpdateTime":0,"BatchMaxSize":0,)"
      R"("LastUpdatedAt":"0001-01-01T00:00:00Z","LastError":"",)"
      R"("LastErrorAt":"0001-01-01T00:00:00Z"},"SiteId":"","HubId":"","Version":"",)"
      R"("Sessions":[],"MsgQueueDropped":0,"MsgOversizeDropped":0,"MsgExpired":0,"SpoolBytes":0})");
}

TEST(Diagnostics, FilledRecordAsJson) {
  Diagnostics d;
  // Nine fraction digits, so the round trip at the end shows that nanoseconds survive formatting.
  auto t = *ParseRfc3339("2024-03-05T14:07:09.120000005Z");
  d.SetStartTime(t);
  d.SetVersion(kVersion);
  d.SetAppState("RUNNING");
  d.SetBackendVersion(2);
  // 2^40 does not fit in 32 bits, so this checks that the counter and its JSON value stay 64-bit.
  d.MqttTxBytes += 1ull << 40;
  d.TotalStartedSessions += 3;
  // Fields go in the order StartTime, LastKeepAliveMsg, IsActive, Username, DeviceId, as the
  // expected JSON below shows.
  d.SetSessions({{t, t + 1s, true, "user<1>", "dev-1"}});
  // ordered_json keeps keys in serialized order, so the dump below also checks field order.
  auto j = nlohmann::ordered_json::parse(*d.ToJson());
  EXPECT_EQ(j["Version"], "1.7.2");
  EXPECT_EQ(j["AppState"], "RUNNING");
  EXPECT_EQ(j["MqttTxBytes"], 1ull << 40);
  EXPECT_EQ(j["TotalStartedSessions"], 3);
  ASSERT_EQ(j["Sessions"].size(), 1u);
  EXPECT_EQ(j["Sessions"][0].dump(),
            R"({"StartTime":")" + FormatRfc3339Nano(t) + R"(","LastKeepAliveMsg":")" +
                FormatRfc3339Nano(t + 1s) +
                R"(","IsActive":true,"Username":"user<1>","DeviceId":"dev-1"})");
  EXPECT_TRUE(d.ToJson()->find(R"("Username":"user\u003c1\u003e")") != std::string::npos);
  EXPECT_EQ(*ParseRfc3339(j["StartTime"].get<std::string>()), t);  // fraction kept
}

TEST(Diagnostics, ConnectAndDisconnect) {
  Diagnostics d;
  // Two disconnects and one connect leave the counter at 2, so it counts disconnects, not
  // connects.
  d.RegisterDisconnect();
  d.RegisterDisconnect();
  d.RegisterConnect();
  EXPECT_EQ(d.ReconnectCounter.load(), 2u);
  EXPECT_EQ(d.ConnectionState(), "CONNECTED");
  EXPECT_FALSE(IsZeroTime(d.LastConnectedAt()));
  // The connect came last, so its time is not earlier than the last disconnect's.
  EXPECT_GE(d.LastConnectedAt(), d.LastDisconnectedAt());
  d.RegisterDisconnect();
  EXPECT_EQ(d.ConnectionState(), "DISCONNECTED");
  d.RegisterDroppedMessage();
  EXPECT_EQ(d.MsgDropped.load(), 1u);
}

TEST(Diagnostics, SiteStructureStatistics) {
  testing::ManualClock clock;
  Diagnostics d(clock);
  d.StartSiteStructureUpdate();
  clock.Advance(20ms);
  d.SiteStructureUpdated(std::nullopt);
  auto s = d.SiteStructStats();
  EXPECT_EQ(s.UpdatesCnt, 1);
  EXPECT_EQ(s.MaxUpdateTime, 20ms);
  EXPECT_EQ(s.MinUpdateTime, 20ms);  // the first measured update sets both
  EXPECT_EQ(s.LastUpdatedAt, clock.WallNow());
  const auto lastUpdated = s.LastUpdatedAt;

  // A failure leaves the success figures alone.
  d.StartSiteStructureUpdate();
  clock.Advance(1s);
  // The failed update's 1 s is kept out of MaxUpdateTime, and LastUpdatedAt keeps the earlier
  // success's time.
  d.SiteStructureUpdated(Error("graph timed out"));
  s = d.SiteStructStats();
  EXPECT_EQ(s.UpdatesCnt, 1);
  EXPECT_EQ(s.ErrorsCnt, 1);
  EXPECT_EQ(s.MaxUpdateTime, 20ms);
  EXPECT_EQ(s.LastUpdatedAt, lastUpdated);
  EXPECT_EQ(s.LastError, "graph timed out");
  EXPECT_EQ(s.LastErrorAt, clock.WallNow());

  // A quicker success lowers the minimum only.
  d.StartSiteStructureUpdate();
  clock.Advance(5ms);
  d.SiteStructureUpdated(std::nullopt);
  auto q = d.SiteStructStats();
  EXPECT_EQ(q.UpdatesCnt, 2);
  EXPECT_EQ(q.MinUpdateTime, 5ms);
  EXPECT_EQ(q.MaxUpdateTime, 20ms);
  auto j = nlohmann::json::parse(*d.ToJson());
  // The JSON holds the duration's raw count, not a formatted string.
  EXPECT_EQ(j["SiteStruct"]["MaxUpdateTime"].get<int64_t>(), q.MaxUpdateTime.count());
}

// Writers on several tasks while the record is read out: run under TSan.
TEST(Diagnostics, ConcurrentWritersAndReaders) {
  Diagnostics d;
  {
    // jthreads join when this block ends, so the checks after it see every write.
    std::vector<std::jthread> tasks;
    for (int w = 0; w < 3; ++w) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          d.MqttRxBytes += 10;
          d.MqttRxMsg++;
          // True for i = 0, 100, ..., 900: ten times per writer and thirty in all, the 30
          // reconnects and updates checked below.
          if (i % 100 == 0) {
            d.RegisterDisconnect();
            d.RegisterConnect();
            d.StartSiteStructureUpdate();
            d.SiteStructureUpdated(std::nullopt);
            d.SetAppState("RUNNING");
            d.SetSessions({});
          }
        }
      });
    }
    tasks.emplace_back([&] {
      // ASSERT here only returns from the lambda; the failure is still recorded.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(d.ToJson());
    });
  }
  // 3 writers × 1000 iterations × 10 bytes = 30000; a lost update under concurrent += would show
  // here.
  EXPECT_EQ(d.MqttRxBytes.load(), 30000u);
  EXPECT_EQ(d.MqttRxMsg.load(), 3000u);
  EXPECT_EQ(d.ReconnectCounter.load(), 30u);
  EXPECT_EQ(d.SiteStructStats().UpdatesCnt, 30);
}

}  // namespace
}  // namespace corvane::metrics
