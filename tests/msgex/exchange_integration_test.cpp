// The exchange between two real brokers: a plain local mosquitto and a mutual-TLS mosquitto
// standing in for the cloud, with the real broker clients.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "msgex/exchange.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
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

client::Timings FastClientTimings() {
  client::Timings t;
  t.publishTimeout = 3s;
  t.subscribeTimeout = 3s;
  t.resubscribeTimeout = 3s;
  t.backoffShort = 50ms;
  t.backoffLong = 150ms;
  t.stopCheckStep = 20ms;
  t.connectionPoll = 20ms;
  t.connectTimeout = 5s;
  t.cloudReconnectPause = std::chrono::seconds(1);
  t.cloudMaxReconnectInterval = std::chrono::seconds(1);
  t.localReconnectPause = std::chrono::seconds(1);
  t.localMaxReconnectInterval = std::chrono::seconds(1);
  t.localStartRetry = 100ms;
  t.tlsProbeTimeout = 1s;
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

class TwoBrokers : public ::testing::Test {
 protected:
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
  std::shared_ptr<metrics::Diagnostics> diag = std::make_shared<metrics::Diagnostics>();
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

    local = std::make_shared<client::LocalClient>("Local MQTT Client", FastClientTimings());
    ASSERT_TRUE(local->SetOptions("127.0.0.1", localBroker.port(), "cv-test-local", true));
    local->SetUsernameAndPassword(localBroker.user(), localBroker.password());
    ASSERT_TRUE(local->Start());
    cloud = std::make_shared<client::AwsClient>("AWS IoT Core Client", nullptr, FastClientTimings(),
                                                [](int) {});
    ASSERT_TRUE(cloud->SetOptions("127.0.0.1", cloudBroker.port(), "hub-1", true, certDir.path()));
    ASSERT_TRUE(cloud->Connect());

    ExchangeTimings t;
    t.cloudWaitPoll = 50ms;
    t.startSettle = 10ms;
    t.eventQueueCheck = 20ms;
    t.session.expiryScan = 50ms;
    mex = std::make_unique<MessageExchange>(
        lifecycle, diag, nullptr, nullptr, [](int) {}, t);
    mex->Configure(local, cloud, "site-42", "hub-1");
    mex->SetRoutes(
        {R(2, "pt:j1/mt:evt/rt:dev/+/+/+/+", "site-42/"), R(3, "pt:j1/mt:cmd/rt:dev/#", "site-42/"),
         R(1, "pt:j1/mt:cmd/rt:app/#", "site-42/"), R(2, "+/mt:rsp/rt:cloud/#", "site-42/"),
         R(1, "pt:j1/mt:cmd/rt:app/#", "hub-1/", 1)});
    auto act = mex->ActivateAllRoutes();  // waits for the "connected" event
    ASSERT_TRUE(act.error) << act.error.error().text();
    ASSERT_TRUE(act.siteRoutesActive && act.hubRoutesActive);
    mex->Start();
    lifecycle.SetCurrentState(app::states::kRunning);

    localPeer = std::make_unique<MqttPeer>(localBroker);
    auto obs = pki.Client("observer");
    cloudPeer = std::make_unique<MqttPeer>(testing::MqttPeerOptions{.uri = cloudBroker.uri(),
                                                                    .ca_file = pki.CaCert(),
                                                                    .cert_file = obs.cert,
                                                                    .key_file = obs.key});
  }
  void TearDown() override {
    mex.reset();
    localPeer.reset();
    cloudPeer.reset();
    if (cloud) cloud->Disconnect();
    if (local) local->Disconnect();
  }
  void CloudCommand(const std::string& payload) {
    cloudPeer->Publish("site-42/pt:j1/mt:cmd/rt:app/rn:corvane/ad:1", payload);
  }
};

TEST_F(TwoBrokers, DeviceEventGoesUpUnderSitePrefix) {
  cloudPeer->Subscribe("site-42/#");
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0";
  localPeer->Publish(topic, Message("evt.meter.report", "42"));
  auto m = cloudPeer->NextOn("site-42/" + topic);
  ASSERT_TRUE(m);
  auto parsed = zelk::NewMessageFromBytes(m->payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<std::string>(parsed.msg->Value), "42");
}

TEST_F(TwoBrokers, CloudCommandComesDownWithoutPrefixAndIsNotEchoed) {
  localPeer->Subscribe("pt:j1/mt:cmd/rt:dev/#");
  cloudPeer->Subscribe("site-42/pt:j1/mt:cmd/#");
  const std::string cmd = Message("cmd.binary.set", "on");
  cloudPeer->Publish("site-42/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", cmd);
  auto down = localPeer->NextOn("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, cmd);
  ASSERT_TRUE(cloudPeer->NextOn("site-42/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1"));  // its own
  EXPECT_FALSE(cloudPeer->Next(700ms)) << "the bridge sent the command back up";

  // A genuine local command on that topic still goes up.
  localPeer->Publish("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", Message("cmd.binary.set", "off"));
  auto up = cloudPeer->NextOn("site-42/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1");
  ASSERT_TRUE(up);
  EXPECT_EQ(std::get<std::string>(zelk::NewMessageFromBytes(up->payload).msg->Value), "off");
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
  cloudPeer->Subscribe("site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1");
  cloudPeer->Subscribe("$aws/rules/HubToMobileClientMsgForwarder/site-42/#");
  CloudCommand(*zelk::NewStrMapMessage("cmd.session.start", "app",
                                       {{"client-id", "plain-1"}, {"token", "t"}})
                    .SerializeToJson());
  CloudCommand(
      *zelk::NewStrMapMessage("cmd.session.start", "app",
                              {{"client-id", "zip-1"}, {"token", "t"}, {"compression", "gzip"}})
           .SerializeToJson());
  ASSERT_TRUE(cloudPeer->NextOn("site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1"));
  ASSERT_TRUE(cloudPeer->NextOn("$aws/rules/HubToMobileClientMsgForwarder/site-42/zip-1"));
  ASSERT_TRUE(Eventually([&] { return mex->SessionMan()->SessionCount() == 2; }));

  const std::string topic = "pt:j1/mt:evt/rt:app/rn:alarm_service/ad:1";
  localPeer->Publish(topic, Message("evt.alarm.report", "fire"));
  auto plain = cloudPeer->NextOn("site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1");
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

TEST_F(TwoBrokers, BurstLargerThanTheOldQueueArrivesCompleteAndInOrder) {
  cloudPeer->Subscribe("site-42/pt:j1/mt:evt/#");
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor/ad:1";
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i)
    localPeer->Publish(topic, Message("evt.sensor.report", std::to_string(i)));
  for (int i = 0; i < kBurst; ++i) {
    auto m = cloudPeer->NextOn("site-42/" + topic);
    ASSERT_TRUE(m) << i << " of " << kBurst << " arrived";
    auto parsed = zelk::NewMessageFromBytes(m->payload);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(std::get<std::string>(parsed.msg->Value), std::to_string(i));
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
  EXPECT_EQ(cloud->ForwardUnconfirmed(), 32u);

  cloudBroker.Resume();
  for (int i = 0; i < 100; ++i) {
    auto m = cloudPeer->NextOn("site-42/" + DeviceTopic(1));
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(std::get<std::string>(zelk::NewMessageFromBytes(m->payload).msg->Value),
              std::to_string(i));
  }
}

}  // namespace
}  // namespace corvane::msgex
