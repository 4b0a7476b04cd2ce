// SyncClient: the matching rules as a table, and requests against a real broker with a peer
// answering them.
#include "zelk/sync_client.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/log_capture.hpp"
#include "support/log_hook.hpp"
#include "support/mosquitto.hpp"
#include "utils/task.hpp"

namespace corvane::zelk {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogHook;
using testing::MosquittoBroker;
using testing::MqttPeer;
using testing::PeerMessage;

const std::string kReqTopic = "pt:j1/mt:cmd/rt:app/rn:responder/ad:1";
const std::string kRespTopic = "pt:j1/mt:rsp/rt:app/rn:corvane/ad:1";
const std::string kReplyTopic = "pt:j1/mt:evt/rt:app/rn:responder/ad:1";
constexpr auto kUnit = 100ms;  // one "second" of the request time-outs

TEST(ResponseMatch, TypeServiceAndTopicOrCorrelation) {
  const ResponseMatch match{kRespTopic, "responder", "evt.test.reply", "uid-1"};
  auto msg = [](std::string topic, std::string type, std::string serv, std::string corid) {
    auto p = std::make_shared<ZelkMessage>();
    p->Type = std::move(type);
    p->Service = std::move(serv);
    p->CorrelationID = std::move(corid);
    return Message{.Topic = std::move(topic), .Addr = {}, .Payload = p, .RawPayload = {}};
  };
  struct Case {
    const char* name;
    Message m;
    bool want;
  };
  std::vector<Case> cases = {
      {"all three", msg(kRespTopic, "evt.test.reply", "responder", "other"), true},
      {"corid elsewhere", msg(kReplyTopic, "x", "y", "uid-1"), true},
      {"wrong topic", msg(kReplyTopic, "evt.test.reply", "responder", ""), false},
      {"wrong type", msg(kRespTopic, "evt.test.other", "responder", ""), false},
      {"wrong service", msg(kRespTopic, "evt.test.reply", "else", ""), false},
      {"no payload", Message{.Topic = kRespTopic, .Addr = {}, .Payload = {}, .RawPayload = "x"},
       false},
  };
  for (auto& c : cases) EXPECT_EQ(match(c.m), c.want) << c.name;

  // Empty match fields: correlation only, and never with an empty request uid.
  EXPECT_TRUE((ResponseMatch{"", "", "", "uid-1"}(msg(kReplyTopic, "", "", "uid-1"))));
  EXPECT_FALSE((ResponseMatch{"", "", "", ""}(msg(kReplyTopic, "", "", ""))));
}

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.Start();
    TransportTimings t;
    t.startRetryUnit = 1ms;
    t.subscribeTimeout = 2s;
    transport = NewMqttTransport(loop, broker.uri(), "cv-test-sync", broker.user(),
                                 broker.password(), true, 1, 1, t);
    ASSERT_TRUE(transport->Start());
    responder = std::make_unique<MqttPeer>(broker);
    ASSERT_EQ(responder->Subscribe(kReqTopic), 1);
  }

  // The response to a request: its value with "re:" in front, correlated.
  static std::string Reply(const ZelkMessage& req, const std::string& type,
                           const std::string& corid_override = "") {
    auto resp = NewStringMessage(type, "responder", "re:" + std::get<std::string>(req.Value),
                                 std::nullopt, std::nullopt, &req);
    if (!corid_override.empty()) resp.CorrelationID = corid_override;
    return *resp.SerializeToJson();
  }

  // Answers every request on `topic` with `type`.
  void Answer(std::string topic, std::string type, std::string corid_override = "") {
    responder->OnMessage([this, topic, type, corid_override](const PeerMessage& pm) {
      auto req = NewMessageFromBytes(pm.payload);
      if (req.ok()) responder->Publish(topic, Reply(*req.msg, type, corid_override));
    });
  }

  SyncClient Client() { return NewSyncClient(transport, SyncClientTimings{.second = kUnit}); }

  EventLoop loop{"sync-client-test"};  // first: it outlives the transports on it
  MosquittoBroker broker;
  std::shared_ptr<MqttTransport> transport;
  std::unique_ptr<MqttPeer> responder;
};

TEST_F(SyncClientTest, CorrelatedResponseOnAnotherTopicTheTransportReceives) {
  ASSERT_TRUE(transport->Subscribe(kReplyTopic));
  Answer(kReplyTopic, "evt.test.reply");
  auto req = NewStringMessage("cmd.test.ask", "responder", "q1");
  auto r = Client().SendZelk(kReqTopic, req, 50);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->CorrelationID, req.UID);
  EXPECT_EQ(std::get<std::string>(r->Value), "re:q1");
}

TEST_F(SyncClientTest, TypeServiceAndTopicMatchWithAnyCorrelation) {
  LogCapture cap;
  Answer(kRespTopic, "evt.test.reply", "someone-else");
  // Noise on the response topic first: not parsed, wrong type.
  responder->Publish("pt:bin1/mt:rsp/rt:app/rn:corvane/ad:1", "raw");
  auto r = Client().SendZelkWithTopicResponse(kReqTopic,
                                              NewStringMessage("cmd.test.ask", "responder", "q2"),
                                              kRespTopic, "responder", "evt.test.reply", 50, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<std::string>(r->Value), "re:q2");
  EXPECT_TRUE(cap.Contains("<SyncClient> Msg listener is started"));
}

TEST_F(SyncClientTest, TimeOutCleansUpQueueAndSubscription) {
  LogCapture cap;
  auto start = std::chrono::steady_clock::now();
  auto r = Client().SendZelkWithTopicResponse(kReqTopic,
                                              NewStringMessage("cmd.test.ask", "responder", "q"),
                                              kRespTopic, "responder", "evt.test.reply", 3, true);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "request timed out");
  EXPECT_TRUE(cap.Contains("<SyncClient> No response from queue for 3"));
  EXPECT_GE(took, 3 * kUnit);

  // No subscription to the response topic is left ...
  auto probe = std::make_shared<MessageCh>(100, kMessageQueueBytes);
  transport->RegisterChannel("probe", probe);
  responder->Publish(kRespTopic, *NewStringMessage("evt.x.y", "s", "v").SerializeToJson());
  EXPECT_FALSE(probe->recv_for(500ms));
  // ... nor the request's queue: a flood on a subscribed topic never finds a full queue.
  ASSERT_TRUE(transport->Subscribe(kReplyTopic));
  for (int i = 0; i < 15; ++i)
    responder->Publish(kReplyTopic, *NewStringMessage("evt.x.y", "s", "v").SerializeToJson());
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(probe->recv_for(5s)) << i;
  EXPECT_FALSE(cap.Contains("is not read, the message is dropped"));
}

TEST_F(SyncClientTest, ConcurrentRequestsSharingAResponseTopicEachGetTheirOwn) {
  // Once both requests are in, "fast" is answered, and "slow" only after the fast request has
  // finished and released its hold on the shared response topic.
  auto pending = std::make_shared<std::map<std::string, ZelkMessage>>();
  auto fastDone = std::make_shared<Event>();
  responder->OnMessage([this, pending, fastDone](const PeerMessage& pm) {
    auto req = NewMessageFromBytes(pm.payload);
    if (!req.ok()) return;
    (*pending)[std::get<std::string>(req.msg->Value)] = *req.msg;
    if (pending->size() < 2) return;
    responder->Publish(kRespTopic, Reply(pending->at("fast"), "evt.test.reply"));
    ASSERT_TRUE(fastDone->WaitFor(10s));
    responder->Publish(kRespTopic, Reply(pending->at("slow"), "evt.test.reply"));
  });
  auto client = Client();
  Result<ZelkMessage> slow = Fail("not run"), fast = Fail("not run");
  std::jthread t1([&] {
    slow = client.SendZelkWithTopicResponse(kReqTopic,
                                            NewStringMessage("cmd.test.ask", "responder", "slow"),
                                            kRespTopic, "", "", 50, true);
  });
  fast = client.SendZelkWithTopicResponse(kReqTopic,
                                          NewStringMessage("cmd.test.ask", "responder", "fast"),
                                          kRespTopic, "", "", 50, true);
  fastDone->Set();
  t1.join();
  ASSERT_TRUE(fast) << fast.error().text();
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(std::get<std::string>(fast->Value), "re:fast");
  EXPECT_EQ(std::get<std::string>(slow->Value), "re:slow");
}

TEST_F(SyncClientTest, FailedSharedSubscriptionLeavesAnotherRequestsHold) {
  // "b" cannot subscribe the shared response topic (the broker is frozen while it tries) and
  // goes on without it; "a" then subscribes it. When "b" gives up, "a" must still hear its
  // answer: b's clean-up has no hold to release.
  TransportTimings tt;
  tt.startRetryUnit = 1ms;
  tt.subscribeTimeout = 300ms;
  auto tr = NewMqttTransport(loop, broker.uri(), "cv-test-hold", broker.user(), broker.password(),
                             true, 1, 1, tt);
  ASSERT_TRUE(tr->Start());
  LogCapture cap;
  LogHook freeze, thaw;
  freeze.Once("<MqttAd> Subscribing to topic:" + kRespTopic, [&] { broker.Pause(); });
  thaw.Once("<MqttAd> Subscribe operation timed out", [&] { broker.Resume(); });
  auto client = NewSyncClient(tr, SyncClientTimings{.second = kUnit});
  auto ask = [&](const char* what, int64_t timeout) {
    return client.SendZelkWithTopicResponse(kReqTopic,
                                            NewStringMessage("cmd.test.ask", "responder", what),
                                            kRespTopic, "", "", timeout, true);
  };
  auto nextRequest = [&] {
    auto m = responder->NextOn(kReqTopic, 5s);
    EXPECT_TRUE(m);
    auto req = NewMessageFromBytes(m ? m->payload : "");
    EXPECT_TRUE(req.ok());
    return req.ok() ? *req.msg : ZelkMessage{};
  };

  Result<ZelkMessage> b = Fail("not run"), a = Fail("not run");
  std::jthread tb([&] { b = ask("b", 20); });
  ASSERT_TRUE(thaw.Fired());
  EXPECT_EQ(std::get<std::string>(nextRequest().Value), "b");
  std::jthread ta([&] { a = ask("a", 60); });
  ZelkMessage reqA = nextRequest();  // "a" has subscribed before it published
  EXPECT_EQ(std::get<std::string>(reqA.Value), "a");
  tb.join();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "request timed out");
  EXPECT_TRUE(cap.Contains("<SyncClient> error subscribing to topic:"));

  responder->Publish(kRespTopic, Reply(reqA, "evt.test.reply"));
  ta.join();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(std::get<std::string>(a->Value), "re:a");
  tr->Stop();
}

TEST(SyncClient, SubscribeAndPublishFailuresEndTheRequest) {
  LogCapture cap;
  EventLoop loop("sync-client-test");
  loop.Start();
  auto transport = NewMqttTransport(loop, "tcp://127.0.0.1:1", "cv-test", "u", "p", true, 1, 1);
  auto client = NewSyncClient(transport, SyncClientTimings{.second = kUnit});
  auto req = NewStringMessage("cmd.test.ask", "responder", "q");

  auto r = client.SendZelkWithTopicResponse(kReqTopic, req, kRespTopic, "", "", 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "subscription failed");
  EXPECT_TRUE(cap.Contains("<SyncClient> error subscribing to topic:"));

  r = client.SendZelkWithTopicResponse(kReqTopic, req, kRespTopic, "", "", 1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "publishing failed");
  EXPECT_TRUE(cap.Contains("<SyncClient> error publishing to topic:"));
}

}  // namespace
}  // namespace corvane::zelk
