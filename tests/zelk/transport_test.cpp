// MqttTransport against a real mosquitto: connect loop, replay after restart, delivery rules,
// queues that are not read, publishing.
#include "zelk/transport.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/mosquitto.hpp"
#include "zelk/compressor.hpp"

namespace corvane::zelk {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::MqttPeer;

// Event topic in the five-part address form the transport parses. Most tests subscribe or publish
// on it, and the "bad topic" case shows a malformed address being dropped.
const std::string kEvtTopic = "pt:j1/mt:evt/rt:app/rn:tester/ad:1";

// Short pauses so the retry, reconnect and subscribe paths finish quickly. The start-failure test
// uses the default TransportTimings instead, under a manual clock.
TransportTimings FastTimings() {
  TransportTimings t;
  t.startRetryUnit = 1ms;
  t.subscribeTimeout = 2s;
  t.syncPublishTimeout = 2s;
  t.reconnectMin = 50ms;
  t.reconnectMax = 200ms;
  t.connectTimeout = 5s;
  return t;
}

std::shared_ptr<MqttTransport> MakeTransport(EventLoop& loop, const std::string& uri,
                                             const std::string& user, const std::string& password,
                                             TransportTimings t = FastTimings()) {
  // Every test transport uses the same client id, and the trailing flag and counts are fixed here
  // for all tests.
  return NewMqttTransport(loop, uri, "cv-test-transport", user, password, true, 1, 1, t);
}

std::shared_ptr<MessageCh> Queue(size_t capacity) {
  // Capacity counts messages and kMessageQueueBytes caps their total size. The "heavy" queue below
  // builds its own with a small byte cap.
  return std::make_shared<MessageCh>(capacity, kMessageQueueBytes);
}

// The transports of a test live on this loop (declared first, so it outlives them).
class MqttTransportTest : public ::testing::Test {
 protected:
  // The loop runs before any transport is made on it, so Start, Subscribe and message delivery can
  // use it.
  MqttTransportTest() { loop.Start(); }
  std::shared_ptr<MqttTransport> Make(const std::string& uri, const std::string& user,
                                      const std::string& password,
                                      TransportTimings t = FastTimings()) {
    return MakeTransport(loop, uri, user, password, t);
  }
  std::shared_ptr<MqttTransport> Make(const MosquittoBroker& b,
                                      TransportTimings t = FastTimings()) {
    return Make(b.uri(), b.user(), b.password(), t);
  }

  EventLoop loop{"transport-test"};
};

std::string Payload(const std::string& text) {
  // The serialized JSON of a string message with source "tester". Receivers compare the decoded
  // Value with `text`.
  return *NewStringMessage("evt.test.ping", "tester", text).SerializeToJson();
}

// Publishes until `ch` receives something (a replayed subscription may land a moment after the
// connection is back).
MessagePtr PublishUntilReceived(MqttPeer& peer, MessageCh& ch, const std::string& topic,
                                const std::string& payload) {
  // At most 50 rounds of a 200 ms wait, so about 10 s, before giving up with nullptr.
  for (int i = 0; i < 50; ++i) {
    peer.Publish(topic, payload);
    if (auto m = ch.recv_for(200ms)) return *m;
  }
  return nullptr;
}

// The pauses are taken on the loop's clock: a manual one, so the documented lengths are kept.
TEST(MqttTransport, StartGivesUpAfterItsAttemptsWithSquaredPauses) {
  LogCapture cap;
  MosquittoBroker broker;
  auto clock = std::make_shared<testing::ManualClock>();
  EventLoop loop("transport-test", clock);
  loop.Start();
  // A wrong password makes every attempt fail. Default timings are used so the real attempt count
  // and pause unit are checked, and the manual clock records each pause instead of sleeping.
  auto t = MakeTransport(loop, broker.uri(), broker.user(), "not-the-password", TransportTimings{});
  auto r = t->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(cap.Count("<MqttAd> Connection failed , retrying after "), 9u);
  std::vector<std::chrono::nanoseconds> want;
  // Pause i is i*i seconds: 1, 4, 9, ... 81 for i = 1..9.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_TRUE(
        cap.Contains(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", i * i)))
        << i;
    want.push_back(std::chrono::seconds(i * i));
  }
  // Equality checks both the number of pauses and their order.
  EXPECT_EQ(clock->Pauses(), want);
  EXPECT_TRUE(
      cap.Contains(fmt::format("<MqttAd> Connecting to MQTT broker 127.0.0.1:{}", broker.port())));
  EXPECT_FALSE(t->IsConnected());
  // The password never reaches a log line.
  for (auto& line : cap.Lines()) EXPECT_EQ(line.find("not-the-password"), std::string::npos);
  t.reset();
}

TEST_F(MqttTransportTest, KeepsConnectingInTheBackgroundAfterStartGaveUp) {
  LogCapture cap;
  // Nothing listens on this port yet, so Start fails after its 3 retries. The broker is then
  // started on the same port with the same credentials.
  int port = testing::FreeLoopbackPort();
  testing::PlainBrokerOptions opts;
  auto timings = FastTimings();
  timings.startFailRetryCount = 3;
  auto t = Make("tcp://127.0.0.1:" + std::to_string(port), opts.user, opts.password, timings);
  ASSERT_FALSE(t->Start());

  opts.port = port;
  MosquittoBroker broker(opts);
  ASSERT_TRUE(Eventually([&] { return t->IsConnected(); }));
  EXPECT_TRUE(cap.WaitFor("<MqttAd> Connection established with MQTT broker ."));
  EXPECT_TRUE(t->Subscribe(kEvtTopic));
}

TEST_F(MqttTransportTest, ReplaysSubscriptionsAfterBrokerRestart) {
  LogCapture cap;
  MosquittoBroker broker;
  auto t = Make(broker);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Subscribe(kEvtTopic));
  auto ch = Queue(10);
  t->RegisterChannel("q", ch);

  // Waiting for the "lost" log before restarting makes sure the transport really saw the drop and
  // must reconnect.
  broker.Stop();
  ASSERT_TRUE(cap.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : "));
  broker.Start();
  ASSERT_TRUE(Eventually([&] { return t->IsConnected(); }));

  MqttPeer peer(broker);
  auto m = PublishUntilReceived(peer, *ch, kEvtTopic, Payload("after restart"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Payload);
  EXPECT_EQ(m->Topic, kEvtTopic);
  EXPECT_EQ(std::get<std::string>(m->Payload->Value), "after restart");
  // Two connections: the first Start and the reconnect after the restart.
  EXPECT_EQ(cap.Count("<MqttAd> Connection established with MQTT broker ."), 2u);

  // Stop and Start again: one connection, subscriptions still replayed.
  t->Stop();
  EXPECT_FALSE(t->IsConnected());
  ASSERT_TRUE(t->Start());
  // A second Start on a running transport still succeeds and opens no new connection.
  ASSERT_TRUE(t->Start());
  // Drains copies left by earlier publish rounds, so the next check needs a fresh delivery.
  while (ch->try_recv()) {
  }
  EXPECT_TRUE(PublishUntilReceived(peer, *ch, kEvtTopic, Payload("after stop/start")));
}

TEST_F(MqttTransportTest, BlankTopicsNeedNoBrokerAndRealOnesFailWithoutOne) {
  // Nothing listens on port 1, and the transport is never started.
  auto t = Make("tcp://127.0.0.1:1", "u", "p");
  // Empty and whitespace-only topics succeed without any broker round trip. A real topic or a
  // publish fails because there is no connection.
  for (const char* topic : {"", " ", "\t \n"}) {
    EXPECT_TRUE(t->Subscribe(topic)) << '"' << topic << '"';
    EXPECT_TRUE(t->SubscribeShared(topic)) << '"' << topic << '"';
  }
  EXPECT_TRUE(t->Unsubscribe(""));
  EXPECT_FALSE(t->Subscribe(kEvtTopic));
  EXPECT_FALSE(t->PublishToTopic(kEvtTopic, NewStringMessage("evt.a.b", "s", "x")));
}

TEST_F(MqttTransportTest, SubscribeAndUnsubscribeAreBoundedWhileTheBrokerHangs) {
  LogCapture cap;
  MosquittoBroker broker;
  auto timings = FastTimings();
  timings.subscribeTimeout = 300ms;
  auto t = Make(broker, timings);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Subscribe("a/b"));

  // A paused broker sends no acknowledgement, so each call ends when the 300 ms subscribeTimeout
  // runs out.
  broker.Pause();
  auto r = t->Subscribe(kEvtTopic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "subscribe timed out");
  EXPECT_TRUE(cap.Contains("<MqttAd> Subscribe operation timed out"));
  auto u = t->Unsubscribe("a/b");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "unsubscribe timed out");
  EXPECT_TRUE(cap.Contains("<MqttAd> Unsubscribe operation timed out"));
  // The broker is resumed before it is torn down at the end of the test.
  broker.Resume();
}

TEST_F(MqttTransportTest, DeliversToHandlerAndQueuesByPayloadType) {
  LogCapture cap;
  MosquittoBroker broker;
  auto t = Make(broker);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Subscribe("#"));
  auto ch = Queue(10);
  t->RegisterChannel("q", ch);
  MqttPeer peer(broker);
  MsgCompressor gz;

  struct Case {
    std::string name, topic, payload;
    // queued: reaches the queue. payloadSet: the body parsed into Payload. rawSet: the body is
    // kept unparsed in RawPayload.
    bool queued, payloadSet, rawSet;
  };
  std::string packed = *gz.CompressBinMsg(Payload("packed"));
  std::vector<Case> cases = {
      {"j1", kEvtTopic, Payload("plain"), true, true, false},
      {"j1c1", "pt:j1c1/mt:evt/rt:app/rn:tester/ad:1", packed, true, true, false},
      {"j1c1 not gzip", "pt:j1c1/mt:evt/rt:app/rn:tester/ad:1", Payload("x"), true, false, false},
      {"unknown type", "pt:bin1/mt:evt/rt:app/rn:tester/ad:1", "\x01\x02raw", true, false, true},
      {"bad topic", "pt:j1/mt:evt:x/rt:app", Payload("x"), false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Publish(c.topic, c.payload);
    // A dropped message leaves the next one first in the queue.
    if (!c.queued) peer.Publish(kEvtTopic, Payload("marker"));
    // With the "bad topic" case, the marker arriving first proves the malformed message was never
    // queued.
    auto m = ch->recv_for(5s);
    ASSERT_TRUE(m);
    if (!c.queued) {
      EXPECT_EQ(std::get<std::string>((*m)->Payload->Value), "marker");
      continue;
    }
    EXPECT_EQ((*m)->Topic, c.topic);
    EXPECT_EQ((*m)->Payload != nullptr, c.payloadSet);
    // RawPayload stays empty unless the payload type was not recognised.
    EXPECT_EQ((*m)->RawPayload, c.rawSet ? c.payload : "");
  }
  EXPECT_TRUE(cap.Contains("<MqttAd> Error processing address :Incorrectly formatted address"));

  // With a handler (it runs on the loop), a payload that does not parse reaches nobody; a
  // crashing handler costs only its own message.
  std::vector<std::string> seen;
  std::mutex mu;
  // The handler runs on the loop thread, so `seen` is guarded by `mu`. Only "boom" and "after"
  // should reach it.
  t->SetMessageHandler([&](const std::string& topic, const Address& addr,
                           const std::shared_ptr<const ZelkMessage>& msg, std::string_view) {
    std::lock_guard lk(mu);
    seen.push_back(topic + " " + addr.ResourceName);
    if (msg && std::get_if<std::string>(&msg->Value) && std::get<std::string>(msg->Value) == "boom")
      throw std::runtime_error("handler fault");
  });
  peer.Publish(kEvtTopic, R"({"type":"evt.a.b","serv":"s"})");  // no "val_t"
  peer.Publish(kEvtTopic, Payload("boom"));
  peer.Publish(kEvtTopic, Payload("after"));
  // The first queued message is "after": the unparsable one and the one whose handler threw
  // reached neither the handler log check nor the queue.
  auto m = ch->recv_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>((*m)->Payload->Value), "after");
  EXPECT_TRUE(cap.Contains("<MqttAd> Error processing payload :"));
  EXPECT_TRUE(cap.Contains("<MqttAd> onMessage CRASHED with error :handler fault"));
  std::lock_guard lk(mu);
  // Two entries: the crashing "boom" and "after". ResourceName is taken from rn:tester in the
  // topic.
  EXPECT_EQ(seen, std::vector<std::string>(2, kEvtTopic + " tester"));
}

// The loop never waits for a reader: a full queue misses the message (one log line each), the
// other queues get it all the same, and once read the queue gets the next ones again.
TEST_F(MqttTransportTest, FullQueueMissesTheMessageAndLaterOnesStillArrive) {
  LogCapture cap;
  MosquittoBroker broker;
  auto t = Make(broker);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Subscribe(kEvtTopic));
  auto stuck = Queue(1);
  auto read = Queue(10);
  t->RegisterChannel("stuck", stuck);
  t->RegisterChannel("read", read);
  MqttPeer peer(broker);
  auto value = [](const std::optional<MessagePtr>& m) {
    return m && (*m)->Payload ? std::get<std::string>((*m)->Payload->Value) : "(none)";
  };
  // "stuck" holds one message: "0" fills it and "1" and "2" are dropped, giving two drop lines.
  // "read" gets all three in order.
  for (int i = 0; i < 3; ++i) peer.Publish(kEvtTopic, Payload(std::to_string(i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(value(read->recv_for(5s)), std::to_string(i));
  const std::string dropLine = "<MqttAd> Channel stuck is not read, the message is dropped";
  EXPECT_TRUE(Eventually([&] { return cap.Count(dropLine) == 2; })) << cap.Count(dropLine);
  EXPECT_EQ(value(stuck->try_recv()), "0");

  // After "stuck" has been read, it takes messages again.
  peer.Publish(kEvtTopic, Payload("3"));
  EXPECT_EQ(value(stuck->recv_for(5s)), "3");
  EXPECT_EQ(value(read->recv_for(5s)), "3");

  // A queue full by bytes misses messages the same way.
  auto heavy = std::make_shared<MessageCh>(100, 300);
  t->RegisterChannel("heavy", heavy);
  for (int i = 4; i < 6; ++i) peer.Publish(kEvtTopic, Payload(std::to_string(i)));
  for (int i = 4; i < 6; ++i) EXPECT_EQ(value(read->recv_for(5s)), std::to_string(i));
  EXPECT_TRUE(cap.WaitFor("<MqttAd> Channel heavy is not read, the message is dropped"));
  EXPECT_EQ(value(heavy->try_recv()), "4");
  EXPECT_FALSE(heavy->try_recv());

  // Unregistered queues are no longer fed and may be closed.
  t->UnregisterChannel("stuck");
  t->UnregisterChannel("heavy");
  stuck->close();
  const size_t drops = cap.Count("is not read, the message is dropped");
  peer.Publish(kEvtTopic, Payload("6"));
  EXPECT_EQ(value(read->recv_for(5s)), "6");
  EXPECT_EQ(cap.Count("is not read, the message is dropped"), drops);
}

// A payload over the 1 MiB limit is never taken in whole: it is logged and skipped, and the
// connection carries on with the next message.
TEST_F(MqttTransportTest, OversizedPayloadIsSkippedAndTheNextOneArrives) {
  LogCapture cap;
  MosquittoBroker broker;
  auto t = Make(broker);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Subscribe(kEvtTopic));
  auto ch = Queue(10);
  t->RegisterChannel("q", ch);
  MqttPeer peer(broker);
  // 1 MiB plus one byte, so 1048577 bytes.
  peer.Publish(kEvtTopic, std::string((size_t{1} << 20) + 1, 'x'));
  peer.Publish(kEvtTopic, Payload("after"));
  auto m = ch->recv_for(5s);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Payload);
  EXPECT_EQ(std::get<std::string>((*m)->Payload->Value), "after");
  EXPECT_TRUE(cap.Contains("<MqttAd> Received payload over the size limit is dropped"));
  EXPECT_TRUE(t->IsConnected());
  // One connection means skipping the payload did not drop the session.
  EXPECT_EQ(cap.Count("<MqttAd> Connection established with MQTT broker ."), 1u);
}

TEST_F(MqttTransportTest, PublishesPlainCompressedAndEmptyPayloads) {
  MosquittoBroker broker;
  auto t = Make(broker);
  ASSERT_TRUE(t->Start());
  MqttPeer peer(broker);
  peer.Subscribe("#");
  auto msg = NewStringMessage("evt.a.b", "svc", "v");
  std::string json = *msg.SerializeToJson();
  MsgCompressor gz;

  // A pt:j1 topic carries the serialized JSON unchanged, at QoS 1.
  ASSERT_TRUE(t->PublishToTopic(kEvtTopic, msg));
  auto m = peer.NextOn(kEvtTopic);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, json);
  EXPECT_EQ(m->qos, 1);

  const std::string zTopic = "pt:j1c1/mt:evt/rt:app/rn:tester/ad:1";
  ASSERT_TRUE(t->PublishToTopic(zTopic, msg));
  m = peer.NextOn(zTopic);
  ASSERT_TRUE(m);
  // A pt:j1c1 topic carries the JSON compressed, as MsgCompressor decompresses it.
  EXPECT_EQ(gz.DecompressBinMsg(m->payload).data, json);

  struct Case {
    std::string pt, topic, payload;
  };
  for (auto& c : std::vector<Case>{{"", kEvtTopic, json},
                                   {"j1c1", zTopic, json},
                                   {"bin1", "pt:bin1/mt:evt/rt:app/rn:tester/ad:1", ""}}) {
    SCOPED_TRACE(c.pt);
    Address addr;
    addr.PayloadType = c.pt;
    addr.MsgType = "evt";
    addr.ResourceType = "app";
    addr.ResourceName = "tester";
    addr.ResourceAddress = "1";
    ASSERT_TRUE(t->PublishSync(addr, msg));
    // PublishSync writes the payload type it used back into the Address. An empty type goes out as
    // j1, on kEvtTopic.
    EXPECT_FALSE(addr.PayloadType.empty());
    m = peer.NextOn(c.topic);
    ASSERT_TRUE(m);
    // For bin1, the test expects an empty body from a string message.
    EXPECT_EQ(c.pt == "j1c1" ? gz.DecompressBinMsg(m->payload).data : m->payload, c.payload);
  }
}

TEST_F(MqttTransportTest, SharedSubscriptionLastsUntilItsLastHolderLetsGo) {
  MosquittoBroker broker;
  auto t = Make(broker);
  ASSERT_TRUE(t->Start());
  auto ch = Queue(10);
  t->RegisterChannel("q", ch);
  MqttPeer peer(broker);
  // A marker on a topic held throughout follows each probe: whichever comes first tells.
  const std::string marker = "pt:j1/mt:evt/rt:app/rn:marker/ad:1";
  ASSERT_TRUE(t->Subscribe(marker));
  // Publishes a probe and then a marker. If the marker arrives first, the probe was not delivered.
  // After a delivered probe, the marker is consumed so the next call starts on an empty queue.
  auto delivered = [&] {
    peer.Publish(kEvtTopic, Payload("x"));
    peer.Publish(marker, Payload("marker"));
    auto m = ch->recv_for(5s);
    EXPECT_TRUE(m);
    if (!m || (*m)->Topic == marker) return false;
    EXPECT_TRUE(ch->recv_for(5s));  // the marker
    return true;
  };

  // Shared holds are counted: after two subscribes and one unsubscribe, one holder remains and the
  // topic is still delivered.
  ASSERT_TRUE(t->SubscribeShared(kEvtTopic));
  ASSERT_TRUE(t->SubscribeShared(kEvtTopic));
  ASSERT_TRUE(t->UnsubscribeShared(kEvtTopic));
  EXPECT_TRUE(delivered());
  ASSERT_TRUE(t->UnsubscribeShared(kEvtTopic));
  EXPECT_FALSE(delivered());

  // A plain subscription is not cut by shared holders leaving, nor the reverse.
  ASSERT_TRUE(t->Subscribe(kEvtTopic));
  ASSERT_TRUE(t->SubscribeShared(kEvtTopic));
  ASSERT_TRUE(t->UnsubscribeShared(kEvtTopic));
  EXPECT_TRUE(delivered());
  ASSERT_TRUE(t->SubscribeShared(kEvtTopic));
  ASSERT_TRUE(t->Unsubscribe(kEvtTopic));
  EXPECT_TRUE(delivered());
  ASSERT_TRUE(t->UnsubscribeShared(kEvtTopic));
  EXPECT_FALSE(delivered());
}

}  // namespace
}  // namespace corvane::zelk
