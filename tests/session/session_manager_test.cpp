// Session table, expiry and broadcast, against in-memory broker clients on a loop whose clock
// moves by hand.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "session/memory_client.hpp"
#include "session/session_manager.hpp"
#include "support/log_capture.hpp"
#include "support/manual_loop.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace corvane::session {
namespace {

using namespace std::chrono_literals;
using testing::MemoryClient;
using Via = testing::Published::Via;

// Cloud topic for republish commands. Reports and broadcasts for uncompressed sessions are
// published here.
const char* kRepublish = "site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1";
// Per-client cloud topic where compressed sessions receive their messages.
std::string Forwarder(const std::string& id) {
  return "$aws/rules/HubToMobileClientMsgForwarder/site-42/" + id;
}

// Runs the manager against two in-memory clients on a loop whose clock only moves through
// ml.Advance.
struct Fixture : ::testing::Test {
  testing::ManualLoop ml;
  testing::ManualClock& clock = *ml.clock;
  std::shared_ptr<MemoryClient> local = std::make_shared<MemoryClient>(ml.loop, "local");
  std::shared_ptr<MemoryClient> cloud = std::make_shared<MemoryClient>(ml.loop, "cloud");
  std::shared_ptr<metrics::Diagnostics> diag = std::make_shared<metrics::Diagnostics>();
  app::Lifecycle lifecycle;
  std::shared_ptr<SessionManager> sm;

  // A test that needs other timings calls Shutdown first and then Make again, replacing sm.
  void Make(SessionTimings t = {}) {
    sm = SessionManager::Create(ml.loop, local, cloud, "site-42", diag, lifecycle, t);
  }
  void SetUp() override {
    // Broadcasting depends on the lifecycle state, so the state is set before the manager is
    // created.
    lifecycle.SetCurrentState(app::states::kRunning);
    Make();
  }
  void TearDown() override {
    // Skipped when a test has already reset sm.
    if (sm) sm->Shutdown();
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test on each "sub …" or "unsub …" log entry.
    for (const auto& l : local->SubscriptionLog()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  static zelk::ZelkMessage Unzip(const std::string& bytes) {
    zelk::MsgCompressor c;
    auto p = c.DecompressZelkMsg(bytes);
    EXPECT_TRUE(p.ok());
    // After a failed decompression this yields an empty message, so the calling assertions fail
    // instead of dereferencing null.
    return p.msg ? *p.msg : zelk::ZelkMessage{};
  }
};

TEST_F(Fixture, FirstSessionSubscribesLastStopUnsubscribes) {
  sm->StartSession("c1", "tok", "", "", "");
  sm->StartSession("c2", "tok", "", "", "");
  // The first session adds three subscriptions and the second adds none.
  EXPECT_EQ(Count("sub "), 3u);
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/#"), 1u);
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:rsp/rt:cloud/rn:remote-client/#"), 1u);
  EXPECT_EQ(local->Subscriptions().count("pt:j1c1/mt:evt/+/rn:cloud_adapter/#"), 1u);
  sm->StopSession("c1");
  // Stopping a session while another remains unsubscribes nothing. Only the last stop removes all
  // three subscriptions.
  EXPECT_EQ(Count("unsub "), 0u);
  sm->StopSession("c2");
  EXPECT_EQ(Count("unsub "), 3u);
  EXPECT_TRUE(local->Subscriptions().empty());
  EXPECT_EQ(sm->SessionCount(), 0u);
}

TEST_F(Fixture, SessionReportPlainAndCompressed) {
  sm->StartSession("plain", "tok", "u", "d", "");
  // The "gzip" argument turns compression on for this session only.
  sm->StartSession("zip", "tok", "u", "d", "gzip");

  auto plain = cloud->PublicationsTo(kRepublish);
  ASSERT_EQ(plain.size(), 1u);
  auto rep = zelk::NewMessageFromBytes(plain[0].payload);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep.msg->Type, "cmd.transport.republish");
  EXPECT_EQ(rep.msg->Service, "event-router");
  EXPECT_EQ(rep.msg->ValueType, "object");
  EXPECT_EQ((*rep.msg->Properties)["topic"], "pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  EXPECT_EQ((*rep.msg->Properties)["client_id"], "plain");
  auto inner = nlohmann::json::parse(rep.msg->ValueObj);
  EXPECT_EQ(inner["type"], "evt.session.report");
  // "600s" is the default session time to live, reported as text.
  EXPECT_EQ(inner["val"]["exp_after"], "600s");
  EXPECT_EQ(plain[0].qos, 1);
  EXPECT_EQ(plain[0].via, Via::kPublish);
  EXPECT_FALSE(plain[0].wait);

  // The compressed session's report goes to its own forwarder topic, compressed, rather than
  // through the republish command.
  auto zipped = cloud->PublicationsTo(Forwarder("zip"));
  ASSERT_EQ(zipped.size(), 1u);
  auto m = Unzip(zipped[0].payload);
  EXPECT_EQ(m.Type, "evt.session.report");
  EXPECT_EQ(m.Topic, "pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  EXPECT_EQ(std::get<zelk::StrMap>(m.Value).at("exp_after"), "600s");
}

TEST_F(Fixture, RenewalOnlyRenews) {
  sm->StartSession("c1", "tok", "u", "d", "");
  auto first = sm->GetSession("c1");
  auto t1 = first->StartTime();
  ml.Advance(5s);
  cloud->ClearPublications();
  // Calling StartSession on a live id renews it. The new token, user, device and compression
  // arguments are all ignored.
  sm->StartSession("c1", "other", "u2", "d2", "gzip");
  auto again = sm->GetSession("c1");
  EXPECT_EQ(again, first);
  EXPECT_GT(again->StartTime(), t1);
  EXPECT_FALSE(again->IsCompressionEnabled());
  EXPECT_EQ(again->Username(), "u");
  EXPECT_TRUE(cloud->Publications().empty()) << "a renewal sends no new report";
}

TEST_F(Fixture, TwentySessionsAtMost) {
  testing::LogCapture cap;
  for (int i = 0; i < 20; ++i) sm->StartSession("c" + std::to_string(i), "t", "", "", "");
  EXPECT_EQ(sm->SessionCount(), 20u);
  EXPECT_FALSE(cap.Contains("Exceeded number of allowed active sessions"));
  auto t = sm->GetSession("c0")->StartTime();
  // The clock moves on so that an accepted renewal would show a later start time.
  ml.Advance(1s);
  sm->StartSession("c20", "t", "", "", "");
  // The 21st new session and a renewal at the cap are both refused, so the log line appears twice.
  sm->StartSession("c0", "t", "", "", "");
  EXPECT_EQ(sm->SessionCount(), 20u);
  EXPECT_EQ(sm->GetSession("c20"), nullptr);
  EXPECT_EQ(sm->GetSession("c0")->StartTime(), t) << "a renewal is refused at the cap too";
  EXPECT_EQ(cap.Count("<sesman> Exceeded number of allowed active sessions (20 sessions) . New "
                      "session is dropped."),
            2u);
}

TEST_F(Fixture, ExpiredSessionIsStoppedByMonitor) {
  sm->Shutdown();
  // With a 600 s lifetime and a 20 s scan period, the test relies on scans falling at 599 s and
  // 619 s after the start.
  Make({.ttl = 600s, .expiryScan = 20s});
  testing::LogCapture cap;
  sm->StartSession("old", "t", "", "", "");
  auto session = sm->GetSession("old");
  ml.Advance(599s);  // a scan at 599 s finds nothing yet
  EXPECT_FALSE(session->IsExpired(clock.WallNow()));
  ml.Advance(1s);
  EXPECT_TRUE(session->IsExpired(clock.WallNow()));
  // Expired, but only the next scan (20 s after the last) removes it.
  ml.Advance(18s);
  EXPECT_EQ(sm->SessionCount(), 1u);
  EXPECT_FALSE(cap.Contains("<sesman> Session old has expired and will be deleted"));
  // At 619 s the scan stops the expired session.
  ml.Advance(1s);
  EXPECT_TRUE(cap.WaitFor("<sesman> Session old is stopped", 3000ms));
  EXPECT_TRUE(cap.Contains("<sesman> Session old has expired and will be deleted"));
  EXPECT_EQ(sm->SessionCount(), 0u);
  // It was the only session, so its end removes all three subscriptions.
  EXPECT_EQ(Count("unsub "), 3u);
}

// Serializes a plain string message: valid JSON that the manager can broadcast.
std::string Event(const std::string& v) {
  auto bytes = zelk::NewStringMessage("evt.sensor.report", "sensor", v).SerializeToJson();
  return *bytes;
}

TEST_F(Fixture, BroadcastOnlyWhileRunning) {
  testing::LogCapture cap;
  sm->StartSession("c1", "t", "", "", "");
  cloud->ClearPublications();
  // In the running-unpaired state a broadcast is logged and skipped, with nothing published.
  lifecycle.SetCurrentState(app::states::kRunningUnpaired);
  local->Deliver("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1", Event("a"));
  EXPECT_TRUE(cloud->Publications().empty());
  EXPECT_TRUE(cap.Contains("<sesman> Message broadcast is skipped , incompatible state "));

  lifecycle.SetCurrentState(app::states::kRunning);
  local->Deliver("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1", Event("b"));
  auto pubs = cloud->PublicationsTo(kRepublish);
  ASSERT_EQ(pubs.size(), 1u);
  auto rep = zelk::NewMessageFromBytes(pubs[0].payload);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ((*rep.msg->Properties)["topic"], "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1");
  EXPECT_EQ(nlohmann::json::parse(rep.msg->ValueObj)["val"], "b");
  EXPECT_EQ(pubs[0].qos, 0) << "session QoS starts at 0";
  EXPECT_EQ(pubs[0].via, Via::kFanOut) << "the loop never waits for the cloud, sync or not";
  // The cloud client counts it as sent once delivered; it was not received from a broker.
  EXPECT_EQ(diag->MqttRxMsg.load(), 0u);
  EXPECT_EQ(diag->MqttRxBytes.load(), 0u);
  EXPECT_EQ(diag->MsgDropped.load(), 0u);
}

TEST_F(Fixture, CompressedBroadcastSharedAndPassedThrough) {
  testing::LogCapture cap;
  sm->StartSession("z1", "t", "", "", "gzip");
  sm->StartSession("z2", "t", "", "", "gzip");
  // Raises the session QoS to 1 without synchronous publishing. The QoS check below reflects this
  // setting.
  sm->SetPublishParameters(1, false);
  cloud->ClearPublications();
  local->Deliver("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1", Event("a"));
  auto p1 = cloud->PublicationsTo(Forwarder("z1"));
  auto p2 = cloud->PublicationsTo(Forwarder("z2"));
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(p2.size(), 1u);
  // Both sessions get byte-identical payloads; the log count shows compression ran once and was
  // reused.
  EXPECT_EQ(p1[0].payload, p2[0].payload);
  EXPECT_EQ(Unzip(p1[0].payload).Topic, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:1");
  EXPECT_EQ(cap.Count("Saving compressed payload for next session"), 1u) << "compressed once";
  EXPECT_EQ(p1[0].qos, 1);

  // Already compressed on the bus: the bytes go on unchanged.
  zelk::MsgCompressor c;
  auto pre = *c.CompressZelkMsg(zelk::NewStringMessage("evt.ca.x", "ca", "z"));
  cloud->ClearPublications();
  // Already-compressed bytes arrive on the cloud_adapter topic matched by the third subscription,
  // and they are forwarded without being compressed again.
  local->Deliver("pt:j1c1/mt:evt/rt:ad/rn:cloud_adapter/ad:1", pre);
  ASSERT_EQ(cloud->PublicationsTo(Forwarder("z1")).size(), 1u);
  EXPECT_EQ(cloud->PublicationsTo(Forwarder("z1"))[0].payload, pre);
  EXPECT_EQ(cloud->PublicationsTo(Forwarder("z2"))[0].payload, pre);
}

TEST_F(Fixture, FailedCompressionSharesNoStaleBytes) {
  sm->StartSession("z1", "t", "", "", "gzip");
  sm->StartSession("z2", "t", "", "", "gzip");
  // A successful delivery first leaves valid compressed bytes, which the failed message that
  // follows must not reuse.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("first"));
  cloud->ClearPublications();
  auto dropped = diag->MsgDropped.load();
  // JSON but not a message: every compressing session fails it on its own.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", R"({"type":"evt.x"})");
  EXPECT_TRUE(cloud->Publications().empty());
  // One drop per compressing session: two sessions give +2.
  EXPECT_EQ(diag->MsgDropped.load(), dropped + 2);
}

TEST_F(Fixture, PlainSessionDropsNonJson) {
  testing::LogCapture cap;
  sm->StartSession("c1", "t", "", "", "");
  cloud->ClearPublications();
  // For an uncompressed session, input that is not JSON is logged and counted as one drop.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", "not json {");
  EXPECT_TRUE(cloud->Publications().empty());
  EXPECT_TRUE(cap.Contains("<sesman> Error broadcasting message to session "));
  EXPECT_EQ(diag->MsgDropped.load(), 1u);
}

TEST_F(Fixture, PlainSessionDropsJsonNestedTooDeep) {
  sm->StartSession("c1", "t", "", "", "");
  cloud->ClearPublications();
  // Half a million levels in one megabyte: nothing on the way may recurse per level.
  const size_t deep = 1u << 19;
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", std::string(deep, '[') + std::string(deep, ']'));
  EXPECT_TRUE(cloud->Publications().empty());
  EXPECT_EQ(diag->MsgDropped.load(), 1u);
  // Ordinary nesting still goes through.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(cloud->Publications().size(), 1u);
}

TEST_F(Fixture, AnOutageIsLoggedWhenItStartsAndWhenItEnds) {
  testing::LogCapture cap;
  // Every delivery refused by the cloud client for a while.
  sm->StartSession("c1", "t", "", "", "");
  sm->StartSession("z1", "t", "", "", "gzip");
  cloud->FailPublishTo("#");
  for (int i = 0; i < 5; ++i) local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("down"));
  // Two sessions times five refused deliveries gives ten drops.
  EXPECT_EQ(diag->MsgDropped.load(), 10u);
  cloud->StopFailingPublishes();
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("back"));
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("still"));
  // An outage is logged once when it starts. The recovery line reports how many deliveries failed
  // meanwhile.
  EXPECT_EQ(cap.Count("<sesman> Error broadcasting message to session "), 1u);
  EXPECT_EQ(cap.Count("<sesman> Broadcasting to sessions works again"), 1u);
  EXPECT_TRUE(
      cap.Contains("<sesman> Broadcasting to sessions works again after 10 failed "
                   "deliveries"));
  // Successful deliveries leave the drop counter unchanged.
  EXPECT_EQ(diag->MsgDropped.load(), 10u);

  // The next outage is reported again.
  cloud->FailPublishTo("#");
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("down again"));
  // After recovery a new failure starts a new outage, so the error is logged a second time.
  EXPECT_EQ(cap.Count("<sesman> Error broadcasting message to session "), 2u);
}

TEST_F(Fixture, BrokerWaitsHappenOutsideTheTableLock) {
  // The first session's subscriptions wait for a slow local broker; the table stays usable, and
  // so does the loop, which broadcasts.
  local->HoldSubscribes(true);
  // This thread stays blocked inside the held subscribe until it is released.
  std::jthread starter([&] { sm->StartSession("c1", "t", "", "", ""); });
  // Waits until the subscribe is actually held before probing the manager.
  ASSERT_TRUE(local->WaitForHeldCall());
  auto readers = std::async(std::launch::async, [&] {
    ml.loop.Call([&] { sm->BroadcastMsg("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("e"), 1, true); });
    // One report and one session are expected here, so the session is already in the table while
    // its subscriptions still wait.
    return sm->SessionReports().size() + sm->Sessions().size();
  });
  // The loop broadcast and both table reads must finish while the subscribe is still held.
  EXPECT_EQ(readers.wait_for(2s), std::future_status::ready) << "held up by the subscribe";
  local->HoldSubscribes(false);
  starter.join();
  EXPECT_EQ(readers.get(), 2u);
  // Once released, the held session ends up with all three subscriptions.
  EXPECT_EQ(local->Subscriptions().size(), 3u);
}

TEST_F(Fixture, ASyncBroadcastNeverWaitsForTheCloud) {
  sm->StartSession("c1", "t", "", "", "");
  sm->StartSession("z1", "t", "", "", "gzip");
  // Synchronous publishing is requested, yet every delivery below still goes out as a fan-out.
  sm->SetPublishParameters(1, true);
  cloud->ClearPublications();
  // On the loop a waiting publish would fail at once (and count as dropped): sync or not, each
  // delivery joins the cloud client's fan-out queue.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("e"));
  auto pubs = cloud->Publications();
  // Two sessions give one fan-out each, both at the configured QoS 1.
  ASSERT_EQ(pubs.size(), 2u);
  for (const auto& p : pubs) {
    EXPECT_EQ(p.via, Via::kFanOut) << p.topic;
    EXPECT_EQ(p.qos, 1) << p.topic;
  }
  EXPECT_EQ(diag->MsgDropped.load(), 0u);
}

TEST_F(Fixture, ReplacedManagerGetsNoLateMessages) {
  sm->StartSession("c1", "t", "", "", "");
  std::weak_ptr<SessionManager> weak = sm;
  sm->Shutdown();
  sm.reset();
  // No other owner keeps the manager alive after Shutdown and reset.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(local->Subscriptions().empty());
  // With no subscriptions left, Deliver matches no filter, so the message can reach at most the
  // message sink.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:x/ad:1", Event("late"));  // must not crash
}

}  // namespace
}  // namespace corvane::session
