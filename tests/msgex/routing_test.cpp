// Topic mapping of the route registry, the echo list and the request tracer: I/O-free cores.
#include <gtest/gtest.h>

#include "msgex/loop_prevention.hpp"
#include "msgex/msg_tracer.hpp"
#include "msgex/route_registry.hpp"
#include "support/log_capture.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex {
namespace {

app::Route R(int type, std::string topic, std::string prefix, std::string replace = "",
             bool ingest = false, std::string rule = "") {
  app::Route r;
  r.Type = type;
  r.TypeName = type == 1 ? "cloud-to-local" : type == 2 ? "local-to-cloud" : "full-sync";
  r.Topic = std::move(topic);
  r.RemotePrefix = std::move(prefix);
  r.ReplaceTopic = std::move(replace);
  r.BasicIngestion = ingest;
  r.TargetRuleName = std::move(rule);
  return r;
}

const char* kDev = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0";

TEST(RouteMapping, LocalToCloud) {
  struct Case {
    const char* name;
    RouteList routes;
    std::string topic;
    std::string want;
  } cases[] = {
      {"site prefix",
       {R(2, "pt:j1/mt:evt/rt:dev/+/+/+/+", "site-42/")},
       kDev,
       std::string("site-42/") + kDev},
      {"cloud-to-local route only", {R(1, "pt:j1/mt:evt/rt:dev/#", "site-42/")}, kDev, ""},
      {"empty prefix passed over",
       {R(2, "pt:j1/mt:evt/#", ""), R(3, "pt:j1/mt:evt/rt:dev/#", "hub-1/")},
       kDev,
       std::string("hub-1/") + kDev},
      {"replace topic",
       {R(2, "pt:j1/mt:evt/rt:app/rn:calm_heron/+", "s/",
          "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:mdu")},
       "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:7",
       "s/pt:j1/mt:evt/rt:app/rn:calm_heron/ad:mdu"},
      {"basic ingestion never maps", {R(2, "pt:j1/#", "s/", "", true, "rule")}, kDev, ""},
      {"first match wins",
       {R(2, "pt:j1/mt:evt/#", "a/"), R(2, "pt:j1/mt:evt/rt:dev/#", "b/")},
       kDev,
       std::string("a/") + kDev},
      {"four levels exactly",
       {R(2, "pt:j1/mt:evt/rt:dev/+/+/+/+", "s/")},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x",
       ""},
      {"inert route", {R(0, "#", "s/")}, kDev, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteTopicFor(c.routes, c.topic), c.want) << c.name;
}

TEST(RouteMapping, CloudToLocal) {
  struct Case {
    const char* name;
    RouteList routes;
    std::string topic;
    std::string want;
  } cases[] = {
      {"prefix removed",
       {R(1, "pt:j1/mt:cmd/rt:dev/#", "site-42/")},
       "site-42/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1",
       "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1"},
      {"local-to-cloud route only",
       {R(2, "pt:j1/mt:cmd/rt:dev/#", "site-42/")},
       "site-42/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1",
       ""},
      {"no prefix never brings down", {R(1, "#", "")}, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", ""},
      {"full sync both ways",
       {R(3, "pt:j1/mt:cmd/rt:app/#", "hub-1/")},
       "hub-1/pt:j1/mt:cmd/rt:app/rn:corvane/ad:1",
       "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1"},
      {"other site",
       {R(1, "pt:j1/mt:cmd/rt:dev/#", "site-42/")},
       "site-43/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1",
       ""},
      {"hub route before site route",
       {R(1, "pt:j1/mt:cmd/rt:app/#", "hub-1/"), R(1, "pt:j1/mt:cmd/rt:app/#", "site-42/")},
       "site-42/pt:j1/mt:cmd/rt:app/rn:corvane/ad:1",
       "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalTopicFor(c.routes, c.topic), c.want) << c.name;
}

TEST(RouteMapping, RuleTopicsFromEveryMatchingIngestRoute) {
  testing::LogCapture cap;
  RouteList routes{R(2, "pt:j1/mt:evt/#", "site-42/", "", true, "ruleA"),
                   R(3, "pt:j1/mt:evt/rt:dev/#", "site-42/", "", true, "ruleB"),
                   R(2, "pt:j1/mt:evt/#", "site-42/", "", true, ""),
                   R(2, "pt:j1/mt:evt/#", "site-42/"), R(1, "pt:j1/#", "s/", "", true, "ruleC")};
  auto got = CloudRuleTopicsFor(routes, kDev);
  EXPECT_EQ(got, (std::vector<std::string>{std::string("$aws/rules/ruleA/site-42/") + kDev,
                                           std::string("$aws/rules/ruleB/site-42/") + kDev}));
  EXPECT_EQ(cap.Count("<mex> User rule can't be composed one of parameters is empty"), 1u);
}

TEST(RouteRegistry, RemoveTakesFirstEqualRouteIgnoringPrefixAndQos) {
  RouteRegistry reg;
  auto a = R(2, "a/#", "s/");
  a.Group = "g";
  auto b = R(2, "b/#", "s/");
  reg.ReplaceRoutes({a, b, a});
  auto before = reg.Routes();
  auto probe = a;
  probe.RemotePrefix = "other/";
  probe.LocalQos = 1;
  reg.RemoveRoute(probe);
  auto after = reg.Routes();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].Topic, "b/#");
  EXPECT_EQ((*after)[1].Topic, "a/#");
  EXPECT_EQ(before->size(), 3u) << "a snapshot taken earlier never changes";
  reg.RemoveRoute(R(2, "c/#", "s/"));
  EXPECT_EQ(reg.Routes()->size(), 2u);
}

TEST(LoopPrevention, MultisetWithExpiryAndBound) {
  using namespace std::chrono_literals;
  LoopPreventionList list(30s, 3);
  auto t0 = LoopPreventionList::Clock::now();
  list.Add("t", t0);
  list.Add("t", t0);
  EXPECT_FALSE(list.Consume("u", t0));
  EXPECT_TRUE(list.Consume("t", t0 + 1s));
  EXPECT_TRUE(list.Consume("t", t0 + 1s));
  EXPECT_FALSE(list.Consume("t", t0 + 1s)) << "two records suppress exactly two echoes";

  list.Add("late", t0);
  EXPECT_FALSE(list.Consume("late", t0 + 31s)) << "an echo that never came expires";
  EXPECT_EQ(list.Size(t0 + 31s), 0u);

  for (int i = 0; i < 10; ++i) list.Add("x" + std::to_string(i), t0 + 40s);
  EXPECT_EQ(list.Size(t0 + 40s), 3u);
  EXPECT_TRUE(list.Consume("x9", t0 + 40s));
  EXPECT_FALSE(list.Consume("x0", t0 + 40s)) << "the oldest records give way";
}

TEST(LoopPrevention, RecordsLiveFromTheWriteAndExpireFromTheConfirmation) {
  using namespace std::chrono_literals;
  LoopPreventionList list(30s);
  auto t0 = LoopPreventionList::Clock::now();
  // Written long before the broker confirms it: unconfirmed records never expire.
  list.Written("t", t0);
  list.Written("t", t0);
  EXPECT_EQ(list.Size(t0 + 1h), 2u);
  list.Confirmed("t", t0 + 1h);
  EXPECT_EQ(list.Size(t0 + 1h + 30s), 1u) << "the confirmed one lived 30 s from its confirmation";
  // The link drops: the unconfirmed one goes (a new session never delivers its echo), a
  // confirmed one stays.
  list.Written("u", t0 + 2h);
  list.Confirmed("u", t0 + 2h);
  list.LinkLost();
  EXPECT_FALSE(list.Consume("t", t0 + 2h));
  EXPECT_TRUE(list.Consume("u", t0 + 2h));

  // An echo may come before the confirmation: it uses the record up, and the confirmation finds
  // nothing to start.
  list.Written("v", t0 + 3h);
  EXPECT_TRUE(list.Consume("v", t0 + 3h));
  list.Confirmed("v", t0 + 3h);
  EXPECT_EQ(list.Size(t0 + 3h), 0u);
  EXPECT_FALSE(list.Consume("v", t0 + 3h));
}

zelk::ZelkMessage Request(std::string uid, std::string respTo) {
  auto m = zelk::NewStringMessage("cmd.x.get", "x", "v");
  m.UID = std::move(uid);
  m.ResponseToTopic = std::move(respTo);
  return m;
}

TEST(MsgTracer, TracesOnlyCompressedResponseRequests) {
  MsgTracer tr;
  const std::string rsp = "pt:j1c1/mt:rsp/rt:cloud/rn:remote-client/ad:abc";
  struct Case {
    const char* name;
    std::string uid;
    std::string respTo;
    bool traced;
  } cases[] = {
      {"j1c1 rsp", "u1", rsp, true},
      {"plain response", "u2", "pt:j1/mt:rsp/rt:cloud/rn:remote-client/ad:abc", false},
      {"event topic", "u3", "pt:j1c1/mt:evt/rt:cloud/rn:remote-client/ad:abc", false},
      {"unparsable", "u4", "a/b:c:d", false},
      {"no response topic", "u5", "", false},
      {"empty uid", "", rsp, false},
  };
  for (const auto& c : cases) {
    auto m = Request(c.uid, c.respTo);
    EXPECT_EQ(tr.RegisterCloudToLocalMsg("pt:j1/mt:cmd/rt:app/rn:x/ad:1", m), c.traced) << c.name;
    const std::string want = c.traced ? "pt:j1/mt:rsp/rt:cloud/rn:remote-client/ad:abc" : c.respTo;
    EXPECT_EQ(m.ResponseToTopic, want) << c.name;
  }
  EXPECT_EQ(tr.Size(), 1u);

  auto plain = zelk::NewStringMessage("evt.x.report", "x", "v");  // no corid
  EXPECT_EQ(tr.RegisterLocalToCloudMsg("pt:j1/mt:evt/rt:app/rn:x/ad:1", plain).first, "")
      << "an empty corid never matches";
  auto answer = zelk::NewStringMessage("evt.x.report", "x", "v");
  answer.CorrelationID = "u1";
  auto [topic, type] = tr.RegisterLocalToCloudMsg("any/topic", answer);
  EXPECT_EQ(topic, rsp);
  EXPECT_EQ(type, "j1c1");
  EXPECT_EQ(tr.RegisterLocalToCloudMsg("any/topic", answer).first, "") << "matched once";
}

TEST(MsgTracer, SweepDropsOldTransactions) {
  using namespace std::chrono_literals;
  MsgTracer tr({.sweepEvery = 10ms, .maxAge = 40ms});
  auto t0 = MsgTracer::Clock::now();
  auto a = Request("a", "pt:j1c1/mt:rsp/rt:cloud/rn:rc/ad:1");
  auto b = Request("b", "pt:j1c1/mt:rsp/rt:cloud/rn:rc/ad:1");
  tr.RegisterCloudToLocalMsg("t", a, t0 - 1s);
  tr.RegisterCloudToLocalMsg("t", b, t0 + 1s);
  testing::LogCapture cap;
  tr.SweepExpired(t0);
  EXPECT_EQ(tr.Size(), 1u);
  EXPECT_EQ(cap.Count("<trc> deleting old transaction"), 1u);
  tr.SweepExpired(t0 + 1s + 40ms);
  EXPECT_EQ(tr.Size(), 1u) << "exactly the age limit is not yet too old";
  tr.SweepExpired(t0 + 1s + 41ms);
  EXPECT_EQ(tr.Size(), 0u);
}

TEST(MsgTracer, TableIsCappedAndRefusesPlainly) {
  using namespace std::chrono_literals;
  MsgTracer tr({.sweepEvery = 1h, .maxAge = 40ms});
  const std::string rsp = "pt:j1c1/mt:rsp/rt:cloud/rn:rc/ad:1";
  auto t0 = MsgTracer::Clock::now();
  for (size_t i = 0; i < kMaxTracedRequests; ++i) {
    auto m = Request("u" + std::to_string(i), rsp);
    ASSERT_TRUE(tr.RegisterCloudToLocalMsg("t", m, t0)) << i;
  }

  testing::LogCapture cap;
  for (int i = 0; i < 3; ++i) {
    auto extra = Request("extra" + std::to_string(i), rsp);
    EXPECT_FALSE(tr.RegisterCloudToLocalMsg("t", extra, t0));
    EXPECT_EQ(extra.ResponseToTopic, rsp) << "a refused request goes on unchanged";
  }
  EXPECT_EQ(tr.Size(), kMaxTracedRequests);
  EXPECT_EQ(cap.Count("<trc> Too many traced requests (1000) . New requests are not traced"), 1u);

  // A request already traced is still renewed, and a full table makes room from expired ones.
  auto again = Request("u7", rsp);
  EXPECT_TRUE(tr.RegisterCloudToLocalMsg("t", again, t0 + 30ms));
  auto late = Request("late", rsp);
  EXPECT_TRUE(tr.RegisterCloudToLocalMsg("t", late, t0 + 50ms));
  EXPECT_EQ(tr.Size(), 2u);
}

}  // namespace
}  // namespace corvane::msgex
