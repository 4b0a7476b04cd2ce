// The exchange between two real brokers: a plain local mosquitto and a mutual-TLS mosquitto
// standing in for the cloud, with the real broker clients on one event loop. The loop's clock
// moves only when a test moves it, so reconnection pauses, keep-alives and the echo records'
// time to live pass without waiting; pausing a broker (SIGSTOP) leaves publishes unconfirmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "msgex/exchange.hpp"
#include "msgex/exchange_config.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_loop.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/tempdir.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MqttPeer;

constexpr std::chrono::hours kCloudKeepAlive{1};

// Time-outs for broken peers are out of reach: the clock moves only while a test waits for a
// reconnection, and real I/O takes real time meanwhile. The local link never pings within a test;
// the cloud link pings an hour after its last packet.
client::Timings ClientTimings(std::chrono::seconds keepAlive) {
  client::Timings t;
  t.publishTimeout = 1h;
  t.subscribeTimeout = 1h;
  t.resubscribeTimeout = 1h;
  t.connectTimeout = 1h;
  t.backoffShort = 1s;
  t.backoffLong = 1s;
  t.connectionPoll = 20ms;
  t.keepAlive = keepAlive;
  t.cloudReconnectPause = 1s;
  t.cloudMaxReconnectInterval = 1s;
  t.localReconnectPause = 1s;
  t.localMaxReconnectInterval = 1s;
  t.localStartRetry = 100ms;
  return t;
}

app::Route R(int type, std::string topic, std::string prefix, uint8_t prefixType = 0) {
  app::Route r;
  r.Type = type;
  r.TypeName = type == 1 ? "cloud-to-local" : type == 2 ? "local-to-cloud" : "full-sync";
  r.Topic = std::move(topic);
  r.RemotePrefix = std::move(prefix);
  r.CloudPrefixType = prefixType;
  r.RemoteQos = 1;
  r.LocalQos = 1;
  r.IsDefault = true;
  return r;
}

std::string Message(const std::string& type, const std::string& v, const std::string& respTo = "",
                    const std::string& uid = "") {
  auto m = zelk::NewStringMessage(type, "test", v);
  m.ResponseToTopic = respTo;
  if (!uid.empty()) m.UID = uid;
  return *m.SerializeToJson();
}

std::string ValueOf(const std::string& payload) {
  auto parsed = zelk::NewMessageFromBytes(payload);
  return parsed.ok() ? std::get<std::string>(parsed.msg->Value) : std::string("<not a message>");
}

std::string DeviceTopic(int i) {
  return "pt:j1/mt:evt/rt:dev/rn:zw/ad:" + std::to_string(i) + "/sv:sensor/ad:1";
}

// The topics `broker` received from `clientId` since it last started that begin with `prefix`.
std::vector<std::string> ReceivedFrom(const testing::MosquittoBroker& broker,
                                      const std::string& clientId, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& t : broker.PublishedBy(clientId))
    if (t.starts_with(prefix)) out.push_back(std::move(t));
  return out;
}

// First copies only: a publish sent again after a lost link may arrive twice.
std::vector<std::string> FirstCopies(const std::vector<std::string>& topics) {
  std::vector<std::string> out;
  for (const auto& t : topics)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

const std::string kRepublish = "site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1";

class TwoBrokers : public ::testing::Test {
 protected:
  testing::LogCapture cap;
  testing::TestPki pki;
  testing::MosquittoBroker localBroker;
  testing::MosquittoBroker cloudBroker{
      pki,
      {{.cn = "hub-1",
        .allow_subscribe = {"site-42/#", "hub-1/#"},
        .allow_publish = {"site-42/#", "hub-1/#", "$aws/#"}},
       {.cn = "observer", .allow_subscribe = {"#", "$aws/#"}, .allow_publish = {"#"}}}};
  testing::TempDir certDir{"corvane-certs"};
  testing::TempDir dir;
  app::Lifecycle lifecycle;
  std::shared_ptr<app::Config> config;
  std::shared_ptr<metrics::Diagnostics> diag = std::make_shared<metrics::Diagnostics>();
  testing::ManualLoop ml;
  std::shared_ptr<client::LocalClient> local;
  std::shared_ptr<client::AwsClient> cloud;
  std::unique_ptr<MessageExchange> mex;
  std::unique_ptr<MqttPeer> localPeer;
  std::unique_ptr<MqttPeer> cloudPeer;

  void SetUp() override {
    auto hub = pki.Client("hub-1");
    certDir.Write("root-ca-1.pem", testing::ReadFileText(pki.CaCert()));
    certDir.Write("awsiot.crt", testing::ReadFileText(hub.cert));
    certDir.Write("awsiot.private.key", testing::ReadFileText(hub.key));
    const nlohmann::json j = test::ExchangeConfig(localBroker.port(), cloudBroker.port(),
                                                  certDir.path(), dir.File("keys.json"));
    config = std::make_shared<app::Config>(dir.Write("corvane.json", j.dump()), lifecycle);
    ASSERT_TRUE(config->LoadFile());

    local = std::make_shared<client::LocalClient>(ml.loop, "Local MQTT Client",
                                                  ClientTimings(2 * kCloudKeepAlive));
    ASSERT_TRUE(local->SetOptions("127.0.0.1", localBroker.port(), "cv-test-local", true));
    local->SetUsernameAndPassword(localBroker.user(), localBroker.password());
    ASSERT_TRUE(local->Start());
    cloud = std::make_shared<client::AwsClient>(ml.loop, "AWS IoT Core Client", nullptr,
                                                ClientTimings(kCloudKeepAlive), [](int) {});
    ASSERT_TRUE(cloud->SetOptions("127.0.0.1", cloudBroker.port(), "hub-1", true, certDir.path()));
    ASSERT_TRUE(cloud->Connect());

    mex = std::make_unique<MessageExchange>(ml.loop, lifecycle, diag, nullptr, nullptr, [](int) {});
    mex->SetConfigs(config);
    mex->Configure(local, cloud, "site-42", "hub-1");
    mex->SetRoutes(
        {R(2, "pt:j1/mt:evt/rt:dev/+/+/+/+", "site-42/"), R(3, "pt:j1/mt:cmd/rt:dev/#", "site-42/"),
         R(1, "pt:j1/mt:cmd/rt:app/#", "site-42/"), R(2, "+/mt:rsp/rt:cloud/#", "site-42/"),
         R(1, "pt:j1/mt:cmd/rt:app/#", "hub-1/", 1)});
    auto act = mex->ActivateAllRoutes();  // the "connected" event is in
    ASSERT_TRUE(act.error) << act.error.error().text();
    ASSERT_TRUE(act.siteRoutesActive && act.hubRoutesActive);
    mex->Start();
    lifecycle.SetCurrentState(app::states::kRunning);

    localPeer = std::make_unique<MqttPeer>(localBroker);
    cloudPeer = NewObserver();
  }
  void TearDown() override {
    mex.reset();
    localPeer.reset();
    cloudPeer.reset();
    if (cloud) cloud->Disconnect();
    if (local) local->Disconnect();
  }

  std::unique_ptr<MqttPeer> NewObserver() {
    auto obs = pki.Client("observer");
    return std::make_unique<MqttPeer>(testing::MqttPeerOptions{.uri = cloudBroker.uri(),
                                                               .ca_file = pki.CaCert(),
                                                               .cert_file = obs.cert,
                                                               .key_file = obs.key});
  }
  void CloudCommand(const std::string& payload) {
    cloudPeer->Publish("site-42/pt:j1/mt:cmd/rt:app/rn:corvane/ad:1", payload);
  }
  // The forwarding bounds, as a configuration change applies them (the exchange is configured
  // again).
  void SetForwarding(int window, int messages, int64_t bytes) {
    config->Update([&](app::ConfigData& d) {
      d.Forwarding.Window = window;
      d.Forwarding.QueueMessages = messages;
      d.Forwarding.QueueBytes = bytes;
    });
    mex->Configure(local, cloud, "site-42", "hub-1");
  }
  // Polls `cond`, moving the clock a second before each look: reconnections wait on it.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    return Eventually([&] {
      if (cond()) return true;
      ml.Advance(1s);
      return cond();
    });
  }
  size_t Held(client::BaseClient& c) { return c.ForwardWaiting() + c.ForwardUnconfirmed(); }
};

TEST_F(TwoBrokers, DeviceEventGoesUpUnderSitePrefix) {
  cloudPeer->Subscribe("site-42/#");
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0";
  localPeer->Publish(topic, Message("evt.meter.report", "42"));
  auto m = cloudPeer->NextOn("site-42/" + topic);
  ASSERT_TRUE(m);
  EXPECT_EQ(ValueOf(m->payload), "42");
}

TEST_F(TwoBrokers, CloudCommandComesDownWithoutPrefixAndIsNotEchoed) {
  localPeer->Subscribe("pt:j1/mt:cmd/rt:dev/#");
  cloudPeer->Subscribe("site-42/pt:j1/mt:cmd/#");
  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1";
  const std::string cmd = Message("cmd.binary.set", "on");
  cloudPeer->Publish("site-42/" + topic, cmd);
  auto down = localPeer->NextOn(topic);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, cmd);
  ASSERT_TRUE(cloudPeer->NextOn("site-42/" + topic));  // its own

  // A genuine local command on that topic goes up, and it is the next one there: the local broker
  // brought the bridge the echo before it, and the echo stayed on the hub.
  localPeer->Publish(topic, Message("cmd.binary.set", "off"));
  auto up = cloudPeer->NextOn("site-42/" + topic);
  ASSERT_TRUE(up);
  EXPECT_EQ(ValueOf(up->payload), "off") << "the bridge sent the command back up";
}

TEST_F(TwoBrokers, CompressedRequestResponseRoundTrip) {
  // A local service answering on the response topic it is given.
  localPeer->Subscribe("pt:j1/mt:cmd/rt:app/rn:thing/ad:1");
  localPeer->OnMessage([&](const testing::PeerMessage& m) {
    auto req = zelk::NewMessageFromBytes(m.payload);
    if (!req.ok() || req.msg->ResponseToTopic.empty()) return;
    auto rsp = zelk::NewStringMessage("evt.thing.report", "thing", "answer", std::nullopt,
                                      std::nullopt, &*req.msg);
    localPeer->Publish(req.msg->ResponseToTopic, *rsp.SerializeToJson());
  });
  cloudPeer->Subscribe("site-42/pt:j1c1/mt:rsp/#");
  const std::string asked = "pt:j1c1/mt:rsp/rt:cloud/rn:remote-client/ad:app-7";
  cloudPeer->Publish("site-42/pt:j1/mt:cmd/rt:app/rn:thing/ad:1",
                     Message("cmd.thing.get", "all", asked, "req-77"));
  auto got = cloudPeer->NextOn("site-42/" + asked);
  ASSERT_TRUE(got);
  zelk::MsgCompressor c;
  auto rsp = c.DecompressZelkMsg(got->payload);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp.msg->CorrelationID, "req-77");
  EXPECT_EQ(std::get<std::string>(rsp.msg->Value), "answer");
}

TEST_F(TwoBrokers, SessionsGetLocalEventsPlainAndCompressed) {
  cloudPeer->Subscribe(kRepublish);
  cloudPeer->Subscribe("$aws/rules/HubToMobileClientMsgForwarder/site-42/#");
  CloudCommand(*zelk::NewStrMapMessage("cmd.session.start", "app",
                                       {{"client-id", "plain-1"}, {"token", "t"}})
                    .SerializeToJson());
  CloudCommand(
      *zelk::NewStrMapMessage("cmd.session.start", "app",
                              {{"client-id", "zip-1"}, {"token", "t"}, {"compression", "gzip"}})
           .SerializeToJson());
  ASSERT_TRUE(cloudPeer->NextOn(kRepublish));
  ASSERT_TRUE(cloudPeer->NextOn("$aws/rules/HubToMobileClientMsgForwarder/site-42/zip-1"));
  ASSERT_TRUE(Eventually([&] { return mex->SessionMan()->SessionCount() == 2; }));

  const std::string topic = "pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1";
  localPeer->Publish(topic, Message("evt.alarm.report", "fire"));
  auto plain = cloudPeer->NextOn(kRepublish);
  ASSERT_TRUE(plain);
  auto rep = zelk::NewMessageFromBytes(plain->payload);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep.msg->Type, "cmd.transport.republish");
  EXPECT_EQ(rep.msg->Properties->at("topic"), topic);
  EXPECT_EQ(rep.msg->Properties->at("client_id"), "plain-1");
  EXPECT_EQ(nlohmann::json::parse(rep.msg->ValueObj)["val"], "fire");

  auto zipped = cloudPeer->NextOn("$aws/rules/HubToMobileClientMsgForwarder/site-42/zip-1");
  ASSERT_TRUE(zipped);
  zelk::MsgCompressor c;
  auto unz = c.DecompressZelkMsg(zipped->payload);
  ASSERT_TRUE(unz.ok());
  EXPECT_EQ(unz.msg->Topic, topic);
  EXPECT_EQ(std::get<std::string>(unz.msg->Value), "fire");
}

TEST_F(TwoBrokers, BurstLargerThanTheOldQueueArrivesCompleteAndInOrder) {
  cloudPeer->Subscribe("site-42/pt:j1/mt:evt/#");
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor/ad:1";
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i)
    localPeer->Publish(topic, Message("evt.sensor.report", std::to_string(i)));
  for (int i = 0; i < kBurst; ++i) {
    auto m = cloudPeer->NextOn("site-42/" + topic);
    ASSERT_TRUE(m) << i << " of " << kBurst << " arrived";
    ASSERT_EQ(ValueOf(m->payload), std::to_string(i));
  }
  EXPECT_EQ(diag->MsgQueueDropped.load(), 0u);
  EXPECT_EQ(diag->MsgDropped.load(), 0u);
}

TEST_F(TwoBrokers, MessagesSentDuringACloudRestartGoAfterItInOrder) {
  cloudBroker.Stop();
  ASSERT_TRUE(Eventually([&] { return !cloud->IsConnected(); }));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    localPeer->Publish(DeviceTopic(i), Message("evt.sensor.report", std::to_string(i)));
    want.push_back("site-42/" + DeviceTopic(i));
  }
  // Held while the link is down; local commands still work meanwhile.
  localPeer->Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  localPeer->Publish(std::string(kCommandTopic), Message("cmd.corvane.get_diagnostics", "",
                                                         "pt:j1/mt:rsp/rt:app/rn:tester/ad:1"));
  ASSERT_TRUE(localPeer->NextOn("pt:j1/mt:rsp/rt:app/rn:tester/ad:1"));
  EXPECT_EQ(cloud->ForwardWaiting(), 20u);

  cloudBroker.Start();
  ASSERT_TRUE(AdvanceUntil([&] { return cloud->IsConnected() && Held(*cloud) == 0; }));
  EXPECT_TRUE(Eventually([&] {
    return ReceivedFrom(cloudBroker, "hub-1", "site-42/pt:j1/mt:evt/").size() >= want.size();
  }));
  EXPECT_EQ(ReceivedFrom(cloudBroker, "hub-1", "site-42/pt:j1/mt:evt/"), want);
  EXPECT_EQ(diag->MsgDropped.load(), 0u);
}

TEST_F(TwoBrokers, MessagesSentDuringALocalRestartGoAfterItInOrder) {
  localPeer.reset();
  localBroker.Stop();
  ASSERT_TRUE(Eventually([&] { return !local->IsConnected(); }));
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    std::string t = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:" + std::to_string(i);
    cloudPeer->Publish("site-42/" + t, Message("cmd.binary.set", std::to_string(i)));
    want.push_back(t);
  }
  ASSERT_TRUE(Eventually([&] { return local->ForwardWaiting() == 20; }));
  localBroker.Start();
  ASSERT_TRUE(AdvanceUntil([&] { return local->IsConnected() && Held(*local) == 0; }));
  EXPECT_TRUE(Eventually([&] {
    return ReceivedFrom(localBroker, "cv-test-local", "pt:j1/mt:cmd/rt:dev/").size() >= want.size();
  }));
  EXPECT_EQ(ReceivedFrom(localBroker, "cv-test-local", "pt:j1/mt:cmd/rt:dev/"), want);
}

TEST_F(TwoBrokers, APausedCloudHoldsUpNeitherLocalCommandsNorOrder) {
  cloudPeer->Subscribe("site-42/pt:j1/mt:evt/#");
  localPeer->Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  cloudBroker.Pause();  // publishes stay unconfirmed
  for (int i = 0; i < 100; ++i)
    localPeer->Publish(DeviceTopic(1), Message("evt.sensor.report", std::to_string(i)));
  localPeer->Publish(std::string(kCommandTopic), Message("cmd.corvane.get_diagnostics", "",
                                                         "pt:j1/mt:rsp/rt:app/rn:tester/ad:1"));
  auto reply = localPeer->NextOn("pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  ASSERT_TRUE(reply) << "the command waited behind the cloud";
  EXPECT_EQ(zelk::NewMessageFromBytes(reply->payload).msg->Type, "evt.corvane.diagnostics_report");
  EXPECT_EQ(cloud->ForwardUnconfirmed(), 100u) << "all within the default window";

  cloudBroker.Resume();
  for (int i = 0; i < 100; ++i) {
    auto m = cloudPeer->NextOn("site-42/" + DeviceTopic(1));
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(ValueOf(m->payload), std::to_string(i));
  }
}

// ---- the forward path on the loop ----

TEST_F(TwoBrokers, AMessageQueuedWhileTheCloudStalledLeavesOnItsOwnOnceTheLinkIsBack) {
  SetForwarding(1, 2000, int64_t{4} << 20);
  cloudBroker.Pause();
  // The first is written and never confirmed; the second waits behind it.
  localPeer->Publish(DeviceTopic(1), Message("evt.sensor.report", "1"));
  localPeer->Publish(DeviceTopic(2), Message("evt.sensor.report", "2"));
  ASSERT_TRUE(
      Eventually([&] { return cloud->ForwardUnconfirmed() == 1 && cloud->ForwardWaiting() == 1; }));

  // The keep-alive finds the link dead; reconnecting waits for the stalled broker.
  ml.Advance(kCloudKeepAlive);
  ml.Advance(client::Timings{}.cloudPingTimeout);
  ASSERT_TRUE(cap.WaitFor(
      "<AWS IoT Core Client> Connection lost to AWS IoT Core MQTT broker . Error : keepalive "
      "timeout"));
  ml.Advance(1s);
  cloudBroker.Resume();

  // Nothing else is published: the link coming back is what sends them.
  ASSERT_TRUE(AdvanceUntil([&] { return cloud->IsConnected() && Held(*cloud) == 0; }));
  ASSERT_TRUE(Eventually(
      [&] { return FirstCopies(ReceivedFrom(cloudBroker, "hub-1", "site-42/")).size() == 2; }));
  EXPECT_EQ(FirstCopies(ReceivedFrom(cloudBroker, "hub-1", "site-42/")),
            (std::vector<std::string>{"site-42/" + DeviceTopic(1), "site-42/" + DeviceTopic(2)}));
  EXPECT_EQ(diag->MsgQueueDropped.load(), 0u);
}

TEST_F(TwoBrokers, SessionFanOutIsBoundedAndForwardedMessagesGoFirstWhenTheCloudIsSlow) {
  // Fan-out is held within a quarter of the forwarding bounds, with 64 KiB at least: 10 messages
  // and 64 KiB here, while forwarded messages may take 40 and 256 KiB.
  SetForwarding(1, 40, int64_t{256} << 10);
  cloudPeer->Subscribe("site-42/#");
  CloudCommand(
      *zelk::NewStrMapMessage("cmd.session.start", "app", {{"client-id", "app-1"}, {"token", "t"}})
           .SerializeToJson());
  ASSERT_TRUE(cloudPeer->NextOn(kRepublish));  // the session report
  mex->SessionMan()->SetPublishParameters(1, false);

  cloudBroker.Pause();
  // Each event goes to the session (fan-out) and up its route. The first fan-out is written, the
  // rest waits: fan-out over its count drops its oldest.
  for (int i = 0; i < 30; ++i)
    localPeer->Publish(DeviceTopic(i), Message("evt.sensor.report", "s" + std::to_string(i)));
  // Then large ones: over its bytes it drops its oldest too, the small ones first.
  const std::string big(40000, 'b');
  for (int i = 0; i < 3; ++i)
    localPeer->Publish(DeviceTopic(100 + i),
                       Message("evt.sensor.report", "b" + std::to_string(i) + big));
  ASSERT_TRUE(Eventually([&] { return cloud->ForwardWaiting() == 33 + 1; }))
      << cloud->ForwardWaiting();
  EXPECT_EQ(diag->MsgDropped.load(), 31u) << "dropped fan-out is counted";
  EXPECT_EQ(diag->MsgQueueDropped.load(), 0u) << "no forwarded message dropped";
  const std::string warning =
      "<AWS IoT Core Client> Session fan-out queue is full, the oldest waiting messages are "
      "dropped";
  EXPECT_EQ(cap.Count(warning), 1u);
  EXPECT_FALSE(cap.Contains("Forwarding queue is full"));

  cloudBroker.Resume();
  std::vector<std::string> fanned;
  for (int i = 0; i < 2; ++i) {
    auto m = cloudPeer->NextOn(kRepublish, 10s);
    ASSERT_TRUE(m) << i;
    auto rep = zelk::NewMessageFromBytes(m->payload);
    ASSERT_TRUE(rep.ok());
    std::string v = nlohmann::json::parse(rep.msg->ValueObj)["val"];
    fanned.push_back(v.substr(0, 2));
  }
  // The one already out when the cloud stalled, and the newest.
  EXPECT_EQ(fanned, (std::vector<std::string>{"s0", "b2"}));

  // On the wire every forwarded message went before the fan-out that was waiting.
  ASSERT_TRUE(AdvanceUntil([&] { return Held(*cloud) == 0; }));
  std::vector<std::string> sent = ReceivedFrom(cloudBroker, "hub-1", "site-42/");
  auto stalled = std::find(sent.begin(), sent.end(), kRepublish);  // the session report
  ASSERT_NE(stalled, sent.end());
  std::vector<std::string> after(stalled + 1, sent.end());
  std::vector<std::string> want = {kRepublish};
  for (int i = 0; i < 30; ++i) want.push_back("site-42/" + DeviceTopic(i));
  for (int i = 0; i < 3; ++i) want.push_back("site-42/" + DeviceTopic(100 + i));
  want.push_back(kRepublish);
  EXPECT_EQ(after, want);
}

TEST_F(TwoBrokers, QueueBytesCountsUnconfirmedMessagesToo) {
  SetForwarding(4, 2000, 64 << 10);
  cloudBroker.Pause();
  // About 10 KB each: four are out and unconfirmed (40 KB), so only two more fit the 64 KiB and
  // the oldest waiting ones give way.
  const std::string filler(10000, 'x');
  for (int i = 1; i <= 10; ++i)
    localPeer->Publish(DeviceTopic(i), Message("evt.sensor.report", filler));
  ASSERT_TRUE(Eventually([&] { return Held(*cloud) + diag->MsgQueueDropped.load() == 10; }));
  EXPECT_EQ(cloud->ForwardUnconfirmed(), 4u);
  EXPECT_EQ(cloud->ForwardWaiting(), 2u);
  EXPECT_EQ(diag->MsgQueueDropped.load(), 4u);
  EXPECT_TRUE(cap.Contains(
      "<AWS IoT Core Client> Forwarding queue is full, the oldest waiting messages are dropped (1 "
      "dropped)"));

  cloudBroker.Resume();
  ASSERT_TRUE(AdvanceUntil([&] { return Held(*cloud) == 0; }));
  std::vector<std::string> want;
  for (int i : {1, 2, 3, 4, 9, 10}) want.push_back("site-42/" + DeviceTopic(i));
  EXPECT_EQ(ReceivedFrom(cloudBroker, "hub-1", "site-42/"), want);
}

TEST_F(TwoBrokers, ACommandHeldLongerThanTheEchoTimeWhileTheBusWasAwayHasItsEchoSuppressed) {
  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1";
  cloudPeer->Subscribe("site-42/pt:j1/mt:cmd/#");
  localPeer.reset();
  localBroker.Stop();
  ASSERT_TRUE(Eventually([&] { return !local->IsConnected(); }));
  cloudPeer->Publish("site-42/" + topic, Message("cmd.binary.set", "on"));
  ASSERT_TRUE(cloudPeer->NextOn("site-42/" + topic));  // its own
  ASSERT_TRUE(Eventually([&] { return local->ForwardWaiting() == 1; }));

  // The bus stays away past the echo's time to live.
  ml.Advance(ExchangeTimings{}.echoTtl + 1s);
  localBroker.Start();
  ASSERT_TRUE(AdvanceUntil([&] { return local->IsConnected() && Held(*local) == 0; }));
  ASSERT_EQ(ReceivedFrom(localBroker, "cv-test-local", topic).size(), 1u);

  // The broker handled the command, and the bridge its echo, before this genuine one exists:
  // the next thing up on that topic is the genuine one.
  localPeer = std::make_unique<MqttPeer>(localBroker);
  localPeer->Publish(topic, Message("cmd.binary.set", "off"));
  auto up = cloudPeer->NextOn("site-42/" + topic);
  ASSERT_TRUE(up) << "the genuine command was swallowed";
  EXPECT_EQ(ValueOf(up->payload), "off") << "the echo went back up";
}

TEST_F(TwoBrokers, SentIsCountedWhenTheBrokerConfirmsAndFanOutCountsAsSent) {
  cloudBroker.Pause();
  const std::string event = Message("evt.sensor.report", "counted once");
  localPeer->Publish(DeviceTopic(1), event);
  ASSERT_TRUE(Eventually([&] { return cloud->ForwardUnconfirmed() == 1; }));
  const uint64_t txMsg = diag->MqttTxMsg.load(), txBytes = diag->MqttTxBytes.load();
  // Written but lost with the link: not sent.
  cloudBroker.Kill();
  ASSERT_TRUE(Eventually([&] { return !cloud->IsConnected(); }));
  EXPECT_EQ(diag->MqttTxMsg.load(), txMsg);
  cloudPeer.reset();
  cloudBroker.Start();
  cloudPeer = NewObserver();
  cloudPeer->Subscribe("site-42/#");
  ASSERT_TRUE(AdvanceUntil([&] { return cloud->IsConnected() && Held(*cloud) == 0; }));
  auto up = cloudPeer->NextOn("site-42/" + DeviceTopic(1));
  ASSERT_TRUE(up);
  // Sent again and confirmed: counted once, with its payload's bytes.
  EXPECT_EQ(diag->MqttTxMsg.load(), txMsg + 1);
  EXPECT_EQ(diag->MqttTxBytes.load(), txBytes + up->payload.size());

  // A session's delivery is sent, not received.
  CloudCommand(
      *zelk::NewStrMapMessage("cmd.session.start", "app", {{"client-id", "app-1"}, {"token", "t"}})
           .SerializeToJson());
  ASSERT_TRUE(cloudPeer->NextOn(kRepublish));  // the session report
  ASSERT_TRUE(Eventually([&] { return diag->MqttTxMsg.load() == txMsg + 2; }));
  const uint64_t rxMsg = diag->MqttRxMsg.load(), rxBytes = diag->MqttRxBytes.load();
  const uint64_t tx2 = diag->MqttTxMsg.load(), txBytes2 = diag->MqttTxBytes.load();
  localPeer->Publish("pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1", Message("evt.alarm.report", "x"));
  auto delivered = cloudPeer->NextOn(kRepublish);
  ASSERT_TRUE(delivered);
  ASSERT_TRUE(Eventually([&] { return diag->MqttTxMsg.load() == tx2 + 1; }));
  EXPECT_EQ(diag->MqttTxBytes.load(), txBytes2 + delivered->payload.size());
  EXPECT_EQ(diag->MqttRxMsg.load(), rxMsg);
  EXPECT_EQ(diag->MqttRxBytes.load(), rxBytes);
}

}  // namespace
}  // namespace corvane::msgex
