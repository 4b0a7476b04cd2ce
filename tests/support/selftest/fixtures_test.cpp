// The fixtures other tests stand on: brokers that really authenticate, restart, pause and refuse.
#include <gtest/gtest.h>

#include <thread>

#include "support/mosquitto.hpp"
#include "support/pki.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(MosquittoFixture, PlainBrokerChecksPasswordAndDeliversBetweenPeers) {
  MosquittoBroker broker;
  MqttPeer a(broker), b(broker);
  // Subscribe returns the granted QoS. Here it is 1, while 0x80 means refused, as the TLS test
  // shows.
  EXPECT_EQ(a.Subscribe("pt:j1/#"), 1);
  b.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", "hello");
  auto m = a.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "pt:j1/mt:evt/rt:app/rn:x/ad:1");
  EXPECT_EQ(m->payload, "hello");

  // A wrong password makes the constructor throw, which shows the broker really checks it.
  EXPECT_THROW(
      MqttPeer(MqttPeerOptions{.uri = broker.uri(), .user = broker.user(), .password = "wrong"}),
      std::exception);
}

TEST(MosquittoFixture, RestartKeepsPortAndPauseStallsAcknowledgements) {
  MosquittoBroker broker;
  // The port is recorded before the restart, so the test can check that Stop and Start keep it.
  int port = broker.port();
  broker.Stop();
  EXPECT_FALSE(broker.Running());
  broker.Start();
  EXPECT_EQ(broker.port(), port);
  MqttPeer peer(broker);

  // While the broker is paused, Publish cannot complete. Its exceptions are swallowed because only
  // the moment it returns matters.
  broker.Pause();
  std::atomic<bool> done{false};
  std::jthread pub([&] {
    try {
      peer.Publish("a/b", "x");
    } catch (...) {
    }
    done = true;
  });
  // After 300 ms the publisher must still be blocked, and Resume followed by join must let it
  // finish.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  broker.Resume();
  pub.join();
  EXPECT_TRUE(done.load());
}

TEST(MosquittoFixture, TlsBrokerAppliesPerCertificateRoles) {
  TestPki pki;
  // One certificate role: it may subscribe under hub-1/# and site-1/#, except site-1/secret/#, and
  // may publish only under hub-1/#.
  MosquittoBroker broker(pki, {{.cn = "hub-1",
                                .allow_subscribe = {"hub-1/#", "site-1/#"},
                                .deny_subscribe = {"site-1/secret/#"},
                                .allow_publish = {"hub-1/#"}}});
  auto hub = pki.Client("hub-1");
  MqttPeer client(MqttPeerOptions{.uri = broker.uri(),
                                  .client_id = "hub-1",
                                  .ca_file = pki.CaCert(),
                                  .cert_file = hub.cert,
                                  .key_file = hub.key});
  EXPECT_EQ(client.Subscribe("hub-1/cmd"), 1);
  EXPECT_EQ(client.Subscribe("site-1/evt"), 1);
  // A filter outside the allowed ones, or inside the denied one, is answered with 0x80.
  EXPECT_EQ(client.Subscribe("site-2/evt"), 0x80);
  EXPECT_EQ(client.Subscribe("site-1/secret/x"), 0x80);

  MqttPeer peer(broker);
  peer.Publish("hub-1/cmd", "down");
  auto m = client.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "down");

  // A refused publication is acknowledged but never delivered.
  peer.Subscribe("#");
  // elsewhere/x is outside hub-1/#. Since delivery keeps order, seeing hub-1/up as the first
  // message shows the refused one was dropped.
  client.Publish("elsewhere/x", "dropped");
  client.Publish("hub-1/up", "kept");
  auto up = peer.Next();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->topic, "hub-1/up");
}

TEST(MosquittoFixture, TlsBrokerRejectsUnknownCaAndServerIsUntrustedByRogueRoots) {
  TestPki pki;
  MosquittoBroker broker(pki, {});
  // A client certificate from an unrelated CA is refused by the broker.
  auto rogue = pki.RogueClient("hub-1");
  EXPECT_THROW(MqttPeer(MqttPeerOptions{.uri = broker.uri(),
                                        .ca_file = pki.CaCert(),
                                        .cert_file = rogue.cert,
                                        .key_file = rogue.key}),
               std::exception);
  // A valid client certificate does not help when the client trusts only the rogue CA: the client
  // then refuses the broker.
  auto peer = pki.Client(kTestPeerCn);
  EXPECT_THROW(MqttPeer(MqttPeerOptions{.uri = broker.uri(),
                                        .ca_file = pki.RogueCaCert(),
                                        .cert_file = peer.cert,
                                        .key_file = peer.key}),
               std::exception);
}

}  // namespace
}  // namespace corvane::testing
