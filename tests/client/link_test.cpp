// MqttLink's own timers against a real mosquitto, on a loop driven by a manual clock: the
// connection attempt's time-out and the keep-alive (a broker frozen with SIGSTOP answers
// nothing); and its packet ids.
#include "utils/mqtt_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client_test_util.hpp"
#include "support/manual_clock.hpp"
#include "support/mosquitto.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Eventually;

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() { loop.Start(); }
  ~LinkTest() override {
    loop.Call([this] { link.Close(false); });
    loop.Stop();
  }

  LinkOptions Options() const {
    LinkOptions o;
    o.host = broker.host();
    o.port = broker.port();
    o.clientId = "cv-link-test";
    o.username = broker.user();
    o.password = broker.password();
    o.keepAlive = 30s;
    o.pingTimeout = 10s;
    o.connectTimeout = 30s;
    return o;
  }
  void Open() {
    loop.Call([this] { link.Open(Options()); });
  }
  // Moves the clock and lets the loop run what fell due, writes included.
  void Advance(std::chrono::nanoseconds d) {
    clock->Advance(d);
    Settle();
  }
  // A task posted now may run in a round that read the time before; the one after it runs in a
  // round that ran the timers due, and the one after that once that round's writes are done.
  void Settle() {
    for (int i = 0; i < 3; ++i) loop.Call([] {});
  }
  std::optional<std::string> Ended() {
    std::lock_guard lk(mu);
    return ended;
  }
  void SendQos0() {
    loop.Call([this] {
      auto pub = EncodePublish("link/test", "x", 0);
      link.Send(pub.bytes);
    });
    Settle();
  }

  corvane::testing::MosquittoBroker broker;
  std::shared_ptr<corvane::testing::ManualClock> clock =
      std::make_shared<corvane::testing::ManualClock>();
  EventLoop loop{"link-test", clock};
  std::atomic<bool> up{false};
  std::mutex mu;
  std::optional<std::string> ended;  // "failed: ..." or "lost: ..."; guarded by mu
  MqttLink link{loop, "link-test", Recording()};

 private:
  MqttLink::Handlers Recording() {
    MqttLink::Handlers h;
    h.up = [this](bool) { up = true; };
    h.failed = [this](const Error& e) {
      std::lock_guard lk(mu);
      ended = "failed: " + e.text();
    };
    h.lost = [this](const Error& e) {
      std::lock_guard lk(mu);
      ended = "lost: " + e.text();
    };
    return h;
  }
};

TEST_F(LinkTest, AttemptWithoutConnackFailsAfterTheConnectTimeout) {
  broker.Pause();  // the kernel still completes the TCP handshake
  Open();
  Advance(30s - 1ns);
  EXPECT_EQ(Ended(), std::nullopt);
  Advance(1ns);
  EXPECT_EQ(Ended(), "failed: dial tcp 127.0.0.1:" + std::to_string(broker.port()) +
                         ": connection attempt timed out");
  EXPECT_FALSE(up);
  broker.Resume();
}

// A ping goes out once nothing has been sent for the keep-alive; traffic puts it off. A ping not
// answered within its time-out ends the link, not a moment earlier.
TEST_F(LinkTest, UnansweredPingEndsTheLinkOnTime) {
  Open();
  ASSERT_TRUE(Eventually([&] { return up.load(); }));
  broker.Pause();
  Advance(20s);
  SendQos0();    // the socket takes it although the broker sleeps
  Advance(10s);  // 30 s since connecting, 10 s since the publish: no ping yet
  Advance(20s - 1ns);
  Advance(1ns);  // 30 s since the publish: the ping goes
  Advance(10s - 1ns);
  EXPECT_EQ(Ended(), std::nullopt);
  Advance(1ns);
  EXPECT_EQ(Ended(), "lost: keepalive timeout: no answer to a ping");
  broker.Resume();
}

TEST_F(LinkTest, PacketIdsAreNeverZeroNorTwiceInUse) {
  loop.Call([this] {
    std::set<uint16_t> ids;
    for (int i = 0; i < 65535; ++i) {
      const uint16_t id = link.NewId();
      ASSERT_NE(id, 0);
      ASSERT_TRUE(ids.insert(id).second) << id;
    }
    EXPECT_EQ(link.NewId(), 0) << "every id taken";
    link.ReleaseId(7);
    link.ReleaseId(7);  // twice: counted once
    EXPECT_EQ(link.IdsInUse(), 65534u);
    EXPECT_EQ(link.NewId(), 7);
    EXPECT_EQ(link.NewId(), 0);
  });
}

}  // namespace
}  // namespace corvane::mqtt
