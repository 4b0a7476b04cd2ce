// Forward: ordered QoS 1 forwarding with a window, bounded holding and store and forward across
// a lost link, against a real mosquitto (pausing it leaves publishes unconfirmed; killing it
// loses them; starting it again brings the link back).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/local_client.hpp"
#include "client_test_util.hpp"
#include "metrics/diagnostics.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::MqttPeer;

constexpr const char* kClientId = "corvane-forward";

std::vector<std::string> Topics(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("fwd/" + std::to_string(i));
  return out;
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.SetDropCounters(diag);
    ASSERT_TRUE(client.SetOptions(broker.host(), broker.port(), kClientId, true));
    client.SetUsernameAndPassword(broker.user(), broker.password());
    ASSERT_OK(client.Start());
  }
  void Forward(int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_OK(client.Forward("fwd/" + std::to_string(i), "m" + std::to_string(i)));
  }
  // What the broker received from the client since it last started, in order.
  std::vector<std::string> Received() const { return broker.PublishedBy(kClientId); }
  bool ReceivedAll(const std::vector<std::string>& want) const {
    return Eventually([&] { return Received().size() >= want.size(); }, 10s) && Received() == want;
  }

  LogCapture cap;
  MosquittoBroker broker;
  std::shared_ptr<metrics::Diagnostics> diag = std::make_shared<metrics::Diagnostics>();
  test::TestLoop tl;
  LocalClient client{tl.loop, "Local MQTT Client", test::FastTimings()};
};

TEST_F(ForwardTest, KeepsAWindowOfUnconfirmedPublishesAndLeavesInOrder) {
  client.SetForwarding({.window = 4, .maxMessages = 1000, .maxBytes = 1 << 20}, nullptr);
  MqttPeer peer(broker);
  peer.Subscribe("fwd/#");
  broker.Pause();
  Forward(0, 50);
  // Four went out; the broker has not answered, so the rest wait.
  EXPECT_TRUE(Eventually([&] { return client.ForwardUnconfirmed() == 4; }));
  EXPECT_EQ(client.ForwardWaiting(), 46u);
  broker.Resume();

  std::vector<std::string> got;
  while (got.size() < 50) {
    auto m = peer.Next(5s);
    ASSERT_TRUE(m) << got.size() << " arrived";
    got.push_back(m->topic);
  }
  EXPECT_EQ(got, Topics(0, 50));
  EXPECT_TRUE(Eventually([&] { return client.ForwardUnconfirmed() == 0; }));
  EXPECT_EQ(client.ForwardWaiting(), 0u);
  EXPECT_EQ(diag->MsgQueueDropped.load(), 0u);
}

TEST_F(ForwardTest, OverTheBoundTheOldestWaitingGoCountedWithOneWarning) {
  client.SetForwarding({.window = 2, .maxMessages = 10, .maxBytes = 1 << 20}, nullptr);
  broker.Pause();
  Forward(0, 40);
  EXPECT_TRUE(Eventually([&] { return client.ForwardUnconfirmed() == 2; }));
  EXPECT_EQ(client.ForwardWaiting(), 8u);
  EXPECT_EQ(diag->MsgQueueDropped.load(), 30u);
  const std::string warning =
      "<Local MQTT Client> Forwarding queue is full, the oldest waiting messages are dropped";
  EXPECT_EQ(cap.Count(warning), 1u);
  EXPECT_TRUE(cap.Contains(warning + " (1 dropped)"));

  // The byte bound too: each message is "fwd/N" + "mN", 8 or 9 bytes here.
  client.SetForwarding({.window = 2, .maxMessages = 10, .maxBytes = 40}, nullptr);
  EXPECT_EQ(client.ForwardWaiting(), 2u);
  EXPECT_EQ(diag->MsgQueueDropped.load(), 36u);

  broker.Resume();
  auto want = Topics(0, 2);
  for (auto& t : Topics(38, 40)) want.push_back(t);
  EXPECT_TRUE(ReceivedAll(want)) << testing::ReadFileText(broker.dir() + "/mosquitto.log");
}

TEST_F(ForwardTest, UnconfirmedAndHeldMessagesAllGoAfterTheLinkIsBackWaitingOnesInOrder) {
  client.SetForwarding({.window = 4, .maxMessages = 1000, .maxBytes = 1 << 20}, nullptr);
  Forward(0, 3);
  ASSERT_TRUE(ReceivedAll(Topics(0, 3)));
  ASSERT_TRUE(Eventually([&] { return client.ForwardUnconfirmed() == 0; }));

  // Four sent and never answered, six waiting: then the broker dies without a word.
  broker.Pause();
  Forward(3, 13);
  ASSERT_TRUE(Eventually([&] { return client.ForwardUnconfirmed() == 4; }));
  broker.Kill();
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Connection lost with MQTT broker. Error: "));
  Forward(13, 20);  // while the link is down
  EXPECT_EQ(client.ForwardWaiting() + client.ForwardUnconfirmed(), 17u);

  broker.Start();
  ASSERT_TRUE(
      Eventually([&] { return client.ForwardUnconfirmed() + client.ForwardWaiting() == 0; }));
  // First copies only: a publish sent again after the loss may arrive twice.
  std::vector<std::string> got;
  for (auto& t : Received())
    if (std::find(got.begin(), got.end(), t) == got.end()) got.push_back(std::move(t));
  const std::string log = testing::ReadFileText(broker.dir() + "/mosquitto.log");
  ASSERT_EQ(got.size(), 17u) << log;
  // The four in flight at the loss may arrive in another order among themselves: the library
  // sends the ones it had not written yet as soon as it is back, before the written ones that
  // failed are sent again. All four come before anything that was waiting, which keeps its order.
  std::vector<std::string> inFlight(got.begin(), got.begin() + 4);
  std::sort(inFlight.begin(), inFlight.end());
  auto want = Topics(3, 7);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(inFlight, want) << log;
  EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()), Topics(7, 20)) << log;
  EXPECT_EQ(diag->MsgQueueDropped.load(), 0u);
}

TEST_F(ForwardTest, DisconnectDropsWhatIsHeldAndRefusesWhatCanNeverBeSent) {
  client.SetForwarding({.window = 1, .maxMessages = 100, .maxBytes = 1 << 20}, nullptr);
  EXPECT_FALSE(client.Forward("fwd/+", "x"));
  EXPECT_FALSE(client.Forward("", "x"));
  broker.Pause();
  Forward(0, 5);
  ASSERT_TRUE(Eventually([&] { return client.ForwardUnconfirmed() == 1; }));
  ASSERT_OK(client.Disconnect());  // the held messages belonged to that configuration
  EXPECT_EQ(client.ForwardWaiting() + client.ForwardUnconfirmed(), 0u);
  EXPECT_TRUE(
      cap.Contains("<Local MQTT Client> 5 forwarded messages held for the link are dropped"));
  broker.Resume();
  ASSERT_OK(client.Connect());
  Forward(5, 6);
  ASSERT_TRUE(Eventually([&] {
    auto r = Received();
    return !r.empty() && r.back() == "fwd/5";
  }));
  for (const auto& t : Topics(1, 5)) {
    auto r = Received();
    EXPECT_EQ(std::find(r.begin(), r.end(), t), r.end()) << t;
  }
}

// QoS 0 fan-out waits only while the socket has output to take: a burst of several times that
// leaves whole, with no later message or acknowledgement to wake it.
TEST_F(ForwardTest, Qos0FanoutBurstLeavesWhole) {
  client.SetForwarding({.window = 32, .maxMessages = 4000, .maxBytes = 16 << 20}, nullptr);
  const std::string payload(2000, 'f');
  constexpr int kBurst = 1000;  // about eight times what may wait unwritten
  tl.loop.Call([&] {
    for (int i = 0; i < kBurst; ++i)
      EXPECT_TRUE(client.FanOut("fan/" + std::to_string(i), payload, 0));
  });
  EXPECT_TRUE(Eventually([&] { return Received().size() == kBurst; }, 10s)) << Received().size();
  EXPECT_FALSE(cap.Contains("Session fan-out queue is full"));
}

// A link has 65535 packet ids; QoS 0 fan-out uses none, so any amount of it leaves forwarding
// able to go on.
TEST_F(ForwardTest, Qos0FanoutUsesNoPacketIds) {
  MqttPeer peer(broker);
  peer.Subscribe("fwd/#");
  for (int batch = 0; batch < 34; ++batch) {
    tl.loop.Call([&] {
      for (int i = 0; i < 2000; ++i) EXPECT_TRUE(client.FanOut("fan", "", 0));
    });
  }
  ASSERT_OK(client.Forward("fwd/after", "x"));
  EXPECT_TRUE(peer.NextOn("fwd/after", 10s));
}

}  // namespace
}  // namespace corvane::client
