// The local broker client against a real mosquitto with a password file. The behaviour that
// BaseClient shares with the cloud client is shown here, on the cheaper plain broker.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <thread>

#include "client/local_client.hpp"
#include "client_test_util.hpp"
#include "metrics/diagnostics.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/sanitized.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::MqttPeer;

// The name the client wraps in angle brackets at the start of its log lines; the tests match
// captured lines by that prefix.
constexpr const char* kLocalName = "Local MQTT Client";

// Each test gets its own broker, log capture, out queue, loop and client. Members are destroyed in
// reverse order, so the client goes before the loop and broker it uses, and the capture outlives
// them all and sees their last lines.
class LocalClientTest : public ::testing::Test {
 protected:
  // Only configures the client: no connection is made here, so a test can change the credentials
  // or stop the broker before the first attempt.
  void SetUp() override {
    // Messages that arrive for a filter subscribed without a handler of its own are pushed into
    // `out`.
    client.SetMessageSink(test::ToChan(out));
    ASSERT_TRUE(client.SetOptions(broker.host(), broker.port(), "corvane-local", true));
    client.SetUsernameAndPassword(broker.user(), broker.password());
  }
  // Waits until the first connection's re-subscription has run, so that it cannot pick up the
  // test's own subscriptions.
  void Connect() {
    // Start returns once the first connection is up; StartKeepsTryingUntilTheBrokerIsUp shows it
    // blocks while the broker is down.
    ASSERT_OK(client.Start());
    // With an empty registry this is the line the first re-subscription logs, so once it appears
    // the test's own subscriptions cannot be swept into it.
    ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Sub OnConnect: no topics to subscribe"));
  }

  LogCapture cap;
  MosquittoBroker broker;
  std::shared_ptr<test::MessageChan> out = std::make_shared<test::MessageChan>(20);
  test::TestLoop tl;
  LocalClient client{tl.loop, kLocalName, test::FastTimings()};
};

TEST_F(LocalClientTest, ConnectsWithPasswordAndDeliversToTheOutQueue) {
  EXPECT_TRUE(client.IsConfigured());
  // The URI is logged when the options are set, before any connection is made.
  EXPECT_TRUE(
      cap.Contains(fmt::format("<{}> Broker URI: tcp://127.0.0.1:{}", kLocalName, broker.port())));
  Connect();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> connected"));
  ASSERT_OK(client.Subscribe("pt:j1/mt:evt/#", 1));

  MqttPeer peer(broker);
  peer.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_1", "{\"v\":1}");
  auto m = out->recv_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_1");
  EXPECT_EQ(m->Payload, "{\"v\":1}");
  // The subscription is QoS 1 but the message arrives at QoS 0: MQTT delivers at the lower of the
  // publish and subscription levels.
  EXPECT_EQ(m->Qos, 0);
  EXPECT_FALSE(m->IsFromHPR);

  // No size limit on the local broker.
  peer.Subscribe("big/#");
  // The last argument set to true makes Publish wait for the broker's confirmation (compare
  // PublishTimesOutWhileTheBrokerIsPaused), so ASSERT_OK means the broker took the payload.
  ASSERT_OK(client.Publish("big/x", std::string(128001, 'x'), 1, true));
  auto big = peer.NextOn("big/x");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->payload.size(), 128001u);

  // Neither the URI line nor any other captured line carries the broker password.
  for (const auto& line : cap.Lines())
    EXPECT_EQ(line.find(broker.password()), std::string::npos) << line;
}

// A refused login makes Connect return an error rather than keep retrying as Start does.
TEST_F(LocalClientTest, RefusedPasswordIsAnError) {
  client.SetUsernameAndPassword(broker.user(), "wrong");
  auto r = client.Connect();
  ASSERT_FALSE(r);
  EXPECT_FALSE(client.IsConnected());
  // The wrong password does not show up in the logs either.
  for (const auto& line : cap.Lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

// With no connection ever made, each operation returns a failure instead of throwing, and the
// registry stays empty.
TEST_F(LocalClientTest, OperationsBeforeTheFirstConnectFailCleanly) {
  auto r = client.Subscribe("a/b", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> CLIENT IS NIL"));
  EXPECT_FALSE(client.SubscribeWithMsgHandler("a/b", 1, [](const MessageView&) {}));
  EXPECT_FALSE(client.Unsubscribe("a/b"));
  EXPECT_FALSE(client.Publish("a/b", "x", 1, true));
  EXPECT_TRUE(client.SubscribedTopics().empty());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.WaitForConnection(3));
}

TEST_F(LocalClientTest, StartKeepsTryingUntilTheBrokerIsUp) {
  broker.Stop();
  std::atomic<bool> done{false};
  // Start blocks until it connects, so it runs on its own thread while the test brings the broker
  // back.
  std::jthread starter([&] {
    EXPECT_TRUE(client.Start());
    done = true;
  });
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Failed to connect to local broker. Error: "));
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Reconnecting..."));
  // One failed attempt and a retry have been logged, yet Start has not returned.
  EXPECT_FALSE(done.load());
  broker.Start();
  starter.join();
  EXPECT_TRUE(client.IsConnected());
}

// Each bad call is refused locally: '#' not last in a filter, QoS 3, a wildcard or an empty topic
// in a publish. The broker never sees them, so the connection survives and a valid subscribe still
// works afterwards.
TEST_F(LocalClientTest, BadTopicsAreRefusedWithoutTouchingTheConnection) {
  Connect();
  EXPECT_FALSE(client.Subscribe("a/#/b", 1));
  EXPECT_FALSE(client.Subscribe("a/b", 3));
  EXPECT_FALSE(client.Publish("a/+", "x", 1, true));
  EXPECT_FALSE(client.Publish("", "x", 1, true));
  EXPECT_TRUE(client.SubscribedTopics().empty());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.Subscribe("a/b", 1));
}

TEST_F(LocalClientTest, HandlersAndOutQueueEachGetTheirMessages) {
  Connect();
  auto got = std::make_shared<test::MessageChan>(10);
  // A QoS 0 subscription on the wider filter with no handler of its own feeds `out`; the handler
  // filters below lie inside it.
  ASSERT_OK(client.Subscribe("pt:j1/#", 0));
  ASSERT_TRUE(client.SubscribeWithMsgHandler("pt:j1/mt:evt/#", 1, test::ToChan(got)));
  // A crashing handler costs its message only.
  ASSERT_TRUE(client.SubscribeWithMsgHandler(
      "pt:j1/mt:evt/rt:crash", 1, [](const MessageView&) { throw std::runtime_error("boom"); }));

  MqttPeer peer(broker);
  peer.Publish("pt:j1/mt:evt/rt:crash", "c");
  peer.Publish("pt:j1/mt:evt/rt:app", "both");
  peer.Publish("pt:j1/mt:cmd/rt:app", "out only");

  auto h = got->recv_for(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Payload, "c");  // also matches the handler's filter
  h = got->recv_for(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Payload, "both");
  EXPECT_TRUE(cap.WaitFor("<Local MQTT Client> onMessage CRASHED with error : boom"));

  std::vector<std::string> outPayloads;
  // Takes at most the three expected payloads, waiting up to 2 s for each.
  while (auto m = out->recv_for(2s)) {
    outPayloads.push_back(m->Payload);
    if (outPayloads.size() == 3) break;
  }
  // `out` receives all three in publish order, including the two that also matched a handler's
  // filter.
  EXPECT_EQ(outPayloads, (std::vector<std::string>{"c", "both", "out only"}));
  // "out only" did not reach the handler: what the handler gets next is a later message.
  peer.Publish("pt:j1/mt:evt/rt:end", "end");
  h = got->recv_for(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Payload, "end");

  ASSERT_OK(client.Unsubscribe("pt:j1/mt:evt/#"));
  // Unsubscribe also takes the filter out of the registry that re-subscription works from.
  EXPECT_EQ(client.SubscribedTopics().count("pt:j1/mt:evt/#"), 0u);
}

TEST_F(LocalClientTest, OversizedPayloadsAreDroppedOnReceiptCountedAndWarnedOnce) {
  auto diag = std::make_shared<metrics::Diagnostics>();
  client.SetDropCounters(diag);
  Connect();
  ASSERT_OK(client.Subscribe("q/#", 1));
  MqttPeer peer(broker);
  // One byte over the limit and half again over: both are dropped, while one exactly at the limit
  // passes, so the limit is inclusive.
  peer.Publish("q/big", std::string(kLocalPayloadLimit + 1, 'x'));
  peer.Publish("q/big", std::string(3 * kLocalPayloadLimit / 2, 'y'));
  peer.Publish("q/fits", std::string(kLocalPayloadLimit, 'z'));
  auto m = out->recv_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "q/fits");
  EXPECT_EQ(m->Payload.size(), kLocalPayloadLimit);
  // Both drops are counted, but the warning below is logged only for the first.
  EXPECT_EQ(diag->MsgOversizeDropped.load(), 2u);
  EXPECT_EQ(cap.Count("<Local MQTT Client> Received payload over the size limit is dropped"), 1u);
  EXPECT_FALSE(out->try_recv());  // the dropped ones were sent first: nothing behind it
}

TEST_F(LocalClientTest, ResubscribesEveryTopicWithQos1AfterABrokerRestartKeepingHandlers) {
  Connect();
  auto got = std::make_shared<test::MessageChan>(10);
  ASSERT_OK(client.Subscribe("a/#", 0));
  ASSERT_TRUE(client.SubscribeWithMsgHandler("s/#", 1, test::ToChan(got)));
  // Clearing the capture keeps WaitFor from matching lines left over from the first connection.
  cap.Clear();
  broker.Stop();
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Connection lost with MQTT broker. Error: "));
  broker.Start();
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Successfully subscribed to 2 topics", 10s));
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> Connection established to MQTT broker"));
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> Sub OnConnect: client subscribing to 2 topics"));
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> Re-connecting to MQTT broker after 1 second"));
  std::string log = broker.Log();
  // a/# was subscribed at QoS 0, yet the broker log shows QoS 1 for it: re-subscription after a
  // restart uses QoS 1 for every topic.
  EXPECT_NE(log.find("a/# (QoS 1)"), std::string::npos) << log;
  EXPECT_NE(log.find("s/# (QoS 1)"), std::string::npos) << log;

  MqttPeer peer(broker);
  peer.Publish("a/x", "to queue");
  peer.Publish("s/y", "to handler");
  auto m = out->recv_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "to queue");
  auto h = got->recv_for(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Payload, "to handler");
  // What follows on the queue's own topic comes next: the handler's message did not leak in.
  peer.Publish("a/end", "marker");
  auto next = out->recv_for(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Payload, "marker") << "the handler's topic leaked into the out queue";
}

TEST_F(LocalClientTest, DisconnectEmptiesTheRegistry) {
  Connect();
  ASSERT_OK(client.Subscribe("a/#", 1));
  ASSERT_OK(client.Subscribe("b/#", 1));
  EXPECT_EQ(client.SubscribedTopics().size(), 2u);
  // Disconnect clears the registry along with the connection.
  ASSERT_OK(client.Disconnect());
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> Client disconnected"));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.SubscribedTopics().empty());

  cap.Clear();
  ASSERT_OK(client.Connect());
  // With nothing left in the registry, the next connection has no topics to re-subscribe.
  EXPECT_TRUE(cap.WaitFor("<Local MQTT Client> Sub OnConnect: no topics to subscribe"));
}

TEST_F(LocalClientTest, ConnectAgainReplacesTheConnectionInsteadOfAddingOne) {
  Connect();
  ASSERT_OK(client.Subscribe("a/#", 1));
  // Connecting again while connected, then Reconnect, must replace the live connection rather than
  // open a second one under the same client id.
  ASSERT_OK(client.Connect());
  ASSERT_OK(client.Reconnect(0));
  // Two live objects with one client id would evict each other over and over; the broker
  // says so the moment the second one connects, before its connection is confirmed.
  std::string log = broker.Log();
  EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
  EXPECT_FALSE(cap.Contains("Connection lost with MQTT broker"));
  EXPECT_TRUE(client.IsConnected());
  // The registry still holds the single filter, and the broker sent each message once.
  EXPECT_EQ(client.SubscribedTopics().size(), 1u);
  // Subscribed once: one copy of each message, the second right behind the first.
  MqttPeer peer(broker);
  peer.Publish("a/x", "once");
  peer.Publish("a/y", "next");
  for (const char* want : {"once", "next"}) {
    auto m = out->recv_for(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Payload, want);
  }
}

TEST_F(LocalClientTest, PublishTimesOutWhileTheBrokerIsPaused) {
  Connect();
  broker.Pause();
  // With the broker paused no acknowledgement comes, so the waiting publish fails with a time-out
  // error and logs it.
  auto r = client.Publish("a/b", "x", 1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "publish timeout");
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> Publish operation timed out"));
  // Without waiting the call returns at once.
  EXPECT_TRUE(client.Publish("a/b", "y", 1, false));
  broker.Resume();
}

#if defined(__GLIBC__) && !CORVANE_TEST_SANITIZED
// Heap bytes this process has in use, in the arenas and in mapped chunks.
long HeapInUse() {
  // uordblks counts bytes allocated from the arenas and hblkhd bytes in mmap'd chunks; their sum
  // is the live heap.
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>(mi.uordblks + mi.hblkhd);
}

TEST_F(LocalClientTest, PublishedPayloadsAreNotHeldOnceDelivered) {
  LocalClient lean(tl.loop, kLocalName, test::FastTimings());
  ASSERT_TRUE(lean.SetOptions(broker.host(), broker.port(), "corvane-lean", true));
  lean.SetUsernameAndPassword(broker.user(), broker.password());
  ASSERT_OK(lean.Start());
  // The warm-up publish puts the client's one-time allocations before the baseline reading.
  ASSERT_OK(lean.Publish("bulk/a", "warm-up", 1, true));
  const long before = HeapInUse();
  const std::string big(1 << 20, 'x');
  // 8 MiB of payload goes out in confirmed publishes.
  for (int i = 0; i < 8; ++i) ASSERT_OK(lean.Publish("bulk/a", big, 1, true));
  for (int i = 0; i < 2; ++i) ASSERT_OK(lean.Publish("bulk/a", "small", 1, true));
  // The heap grew by under 2 MiB, so the confirmed 1 MiB payloads are not kept once delivered.
  EXPECT_LT(HeapInUse() - before, 2L << 20);
}
#endif

}  // namespace
}  // namespace corvane::client
