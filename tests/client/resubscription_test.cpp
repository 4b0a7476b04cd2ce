// The broker clients over a connection's life, on a loop whose clock the test moves: the
// re-subscription's back-off, what a loss does to a running re-subscription, the polls of
// WaitForConnection, what the cloud client reports and logs around a loss, and the pauses of the
// automatic reconnection. Real mosquitto brokers throughout; a frozen one (Pause) takes
// connections and packets and answers nothing, so a SUBSCRIBE, a ping or a CONNECT stays
// unanswered until the test moves the clock past its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "client_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/log_hook.hpp"
#include "support/manual_loop.hpp"
#include "support/mosquitto.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogHook;
using testing::MosquittoBroker;

constexpr const char* kLocal = "Local MQTT Client";
constexpr const char* kCloud = "AWS IoT Core Client";

// Every pause and time-out at its documented value but the re-subscription's, which stays well
// inside the keep-alive so that no ping goes to a frozen broker while it runs.
Timings Documented() {
  Timings t;
  t.resubscribeTimeout = 5s;
  return t;
}

class ConnectionLifeTest : public ::testing::Test {
 protected:
  // Moves the loop's clock once the loop has finished what it was doing (a loss being handled
  // arms its timers only at the end).
  void Advance(std::chrono::nanoseconds d) {
    ml.loop.Call([] {});
    ml.Advance(d);
  }
  // Moves the clock by `d` in two steps, the first 1 ns short: a timer due before `d` runs then,
  // one due at `d` exactly at `d`, so what it starts is timed from the right moment.
  void AdvanceExactly(std::chrono::nanoseconds d) {
    Advance(d - 1ns);
    Advance(1ns);
  }
  // `line` has been logged n - 1 times just before `d` has passed, and n times once it has.
  void ExpectAfter(std::chrono::nanoseconds d, const std::string& line, size_t n) {
    Advance(d - 1ns);
    EXPECT_EQ(cap.Count(line), n - 1) << "too early: " << line;
    Advance(1ns);
    EXPECT_EQ(cap.Count(line), n) << "not on time: " << line;
  }

  LogCapture cap;
  testing::ManualLoop ml;
};

// ---- local client -------------------------------------------------------------------------------

class LocalLifeTest : public ConnectionLifeTest {
 protected:
  std::unique_ptr<LocalClient> Connected(Timings t) {
    cap.Clear();
    auto c = std::make_unique<LocalClient>(ml.loop, kLocal, t);
    EXPECT_TRUE(c->SetOptions(broker.host(), broker.port(), "corvane-local", true));
    c->SetUsernameAndPassword(broker.user(), broker.password());
    EXPECT_TRUE(c->Start());
    EXPECT_TRUE(cap.WaitFor("<Local MQTT Client> Sub OnConnect: no topics to subscribe"));
    return c;
  }
  // Connects again and freezes the broker right after it took the connection: the
  // re-subscription the connection starts gets no answer.
  void ReconnectToAFrozenBroker(LocalClient& c) {
    LogHook hook;
    hook.Once("<Local MQTT Client> Connection established to MQTT broker", [&] { broker.Pause(); });
    cap.Clear();
    ASSERT_OK(c.Connect());
    ASSERT_TRUE(hook.Fired());
    ml.loop.Call([] {});  // the connection's handler goes on after the hook
    ASSERT_EQ(cap.Count(kAttempt), 1u);
  }

  static constexpr const char* kAttempt =
      "<Local MQTT Client> Sub OnConnect: client subscribing to 1 topics";
  static constexpr const char* kTimedOut = "<Local MQTT Client> Subscribe operation timed out";
  MosquittoBroker broker;
};

TEST_F(LocalLifeTest, UnansweredResubscriptionIsRetriedNineTimesAfter2sThenEvery10s) {
  const Timings t = Documented();
  auto client = Connected(t);
  ASSERT_OK(client->Subscribe("a/#", 1));
  ASSERT_NO_FATAL_FAILURE(ReconnectToAFrozenBroker(*client));
  for (size_t failure = 1; failure <= 12; ++failure) {
    SCOPED_TRACE(::testing::Message() << "failure " << failure);
    ExpectAfter(t.resubscribeTimeout, kTimedOut, failure);
    ExpectAfter(failure < 10 ? 2s : 10s, kAttempt, failure + 1);
  }
  // The attempt out when the broker answers again succeeds, and nothing follows it.
  broker.Resume();
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Successfully subscribed to 1 topics"));
  Advance(t.resubscribeTimeout + t.backoffLong);
  EXPECT_EQ(cap.Count(kAttempt), 13u);
  EXPECT_EQ(cap.Count(kTimedOut), 12u);
  EXPECT_FALSE(cap.Contains("Failed to subscribe to topics"));
  EXPECT_EQ(client->SubscribedTopics(), (std::map<std::string, uint8_t>{{"a/#", 1}}));
}

TEST_F(LocalLifeTest, ConnectionLossStopsARunningResubscription) {
  const Timings t = Documented();
  struct Case {
    const char* name;
    std::chrono::nanoseconds before;  // clock moved before the loss
    size_t timedOut;
  };
  const Case cases[] = {
      {"while its request is out", t.resubscribeTimeout - 1ns, 0},
      {"while it waits out its pause", t.resubscribeTimeout, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connected(t);
    ASSERT_OK(client->Subscribe("a/#", 1));
    ASSERT_NO_FATAL_FAILURE(ReconnectToAFrozenBroker(*client));
    Advance(c.before);
    EXPECT_EQ(cap.Count(kTimedOut), c.timedOut);
    broker.Kill();  // the loss, and no late answer to what is pending
    ASSERT_TRUE(cap.WaitFor(
        "<Local MQTT Client> Failed to subscribe to topics. Error: subscription task stopped"));
    EXPECT_TRUE(cap.Contains("<Local MQTT Client> Connection lost with MQTT broker. Error: "));
    EXPECT_EQ(cap.Count("<Local MQTT Client> Sub OnConnect: stopping subscription task"), 1u);
    // Nothing is tried again on the lost link (its reconnection cannot succeed: no broker).
    Advance(t.resubscribeTimeout + t.backoffLong);
    EXPECT_EQ(cap.Count(kAttempt), 1u);
    EXPECT_EQ(cap.Count(kTimedOut), c.timedOut);
    client.reset();
    broker.Start();
  }
}

// Counts the connection checks WaitForConnection makes.
class CountingClient : public LocalClient {
 public:
  using LocalClient::LocalClient;
  bool IsConnected() const override {
    ++checks;
    return LocalClient::IsConnected();
  }
  mutable std::atomic<int> checks{0};
};

TEST_F(LocalLifeTest, WaitForConnectionChecksOneTimeMoreThanItsCountAndNeverWaitsOnTheLoop) {
  CountingClient idle(ml.loop, kLocal);
  CountingClient connected(ml.loop, kLocal);
  ASSERT_TRUE(connected.SetOptions(broker.host(), broker.port(), "corvane-local", true));
  connected.SetUsernameAndPassword(broker.user(), broker.password());
  ASSERT_OK(connected.Start());
  struct Case {
    const char* name;
    CountingClient& client;
    int n;
    bool onLoop;
    bool want;
    int checks;
    size_t pauses;  // of a second each
  };
  const Case cases[] = {
      {"never connected, 10", idle, 10, false, false, 11, 11},
      {"never connected, 0", idle, 0, false, false, 1, 1},
      {"connected, 10", connected, 10, false, true, 1, 0},
      // The loop makes the connection: waiting there would only stall it.
      {"never connected, on the loop", idle, 10, true, false, 1, 0},
      {"connected, on the loop", connected, 10, true, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.client.checks = 0;
    const size_t pausesBefore = ml.clock->Pauses().size();
    const bool got = c.onLoop ? *ml.loop.Call([&] { return c.client.WaitForConnection(c.n); })
                              : c.client.WaitForConnection(c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.client.checks.load(), c.checks);
    const auto pauses = ml.clock->Pauses();
    EXPECT_EQ(std::vector(pauses.begin() + pausesBefore, pauses.end()),
              std::vector<std::chrono::nanoseconds>(c.pauses, 1s));
  }
}

TEST_F(LocalLifeTest, AutomaticReconnectionPausesDoubleFrom1sUpTo10Minutes) {
  const Timings t = Documented();
  auto client = Connected(t);
  const std::string pause = "<Local MQTT Client> Re-connecting to MQTT broker after 1 second";
  // Frozen, the broker answers no ping: the link goes after the keep-alive and the ping's
  // time-out, and the first pause begins.
  broker.Pause();
  Advance(t.keepAlive);
  ExpectAfter(t.localPingTimeout, pause, 1);
  EXPECT_TRUE(cap.Contains(
      "<Local MQTT Client> Connection lost with MQTT broker. Error: keepalive timeout"));
  // Each attempt reaches the frozen broker and fails at its connect time-out; the next pause
  // begins then.
  size_t n = 1;
  for (auto p : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}) {
    SCOPED_TRACE(::testing::Message() << "pause of " << p.count() << " s");
    AdvanceExactly(p);  // the attempt starts
    ExpectAfter(t.connectTimeout, pause, ++n);
  }
  EXPECT_EQ(cap.Count("<Local MQTT Client> Reconnection attempt failed: dial tcp"), n - 1);
}

// ---- cloud client -------------------------------------------------------------------------------

class CloudLifeTest : public ConnectionLifeTest {
 protected:
  std::unique_ptr<AwsClient> Connected(Timings t) {
    // No connection checker: its dial would only add real waits here.
    auto c = std::make_unique<AwsClient>(ml.loop, kCloud, nullptr, t, [](int) {});
    events = std::make_shared<Chan<BrokerEvent>>(20);
    c->SetEventHandler([ev = events](const BrokerEvent& e) { ev->try_send(e); });
    EXPECT_TRUE(c->SetOptions(broker.host(), broker.port(), "hub-1", true, certs.path()));
    EXPECT_TRUE(c->Connect());
    ExpectEvent("connected");
    return c;
  }
  void ExpectEvent(const std::string& what) {
    auto ev = events->recv_for(10s);
    ASSERT_TRUE(ev) << "no " << what << " event";
    EXPECT_EQ(ev->Event, what);
  }

  testing::TestPki pki;
  MosquittoBroker broker{
      pki, {{.cn = "hub-1", .allow_subscribe = {"hub-1/#"}, .allow_publish = {"hub-1/#"}}}};
  test::CertDir certs{pki.CaCert(), pki.Client("hub-1")};
  std::shared_ptr<Chan<BrokerEvent>> events;
};

TEST_F(CloudLifeTest, FailedResubscriptionSendsNoConnectedEventAndTheNextConnectionTriesAgain) {
  const Timings t = Documented();
  auto client = Connected(t);
  ASSERT_OK(client->Subscribe("hub-1/x", 1));
  broker.Stop();
  ExpectEvent("disconnected");
  broker.Start();
  // The broker takes the automatic reconnection and then answers nothing.
  LogHook hook;
  hook.Once("<iotcore> Connection established to MQTT broker ", [&] { broker.Pause(); });
  Advance(t.cloudReconnectPause);
  ASSERT_TRUE(hook.Fired(10s));
  ExpectAfter(t.resubscribeTimeout, "<AWS IoT Core Client> Subscribe operation timed out", 1);
  broker.Kill();
  ASSERT_TRUE(cap.WaitFor(
      "<AWS IoT Core Client> Failed to subscribe to topics on connect. Error: subscription task "
      "stopped"));
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Sub OnConnect: stopping subscription task"));
  ExpectEvent("disconnected");  // and no "connected" before it

  broker.Start();
  Advance(t.cloudReconnectPause);
  ExpectEvent("connected");
  EXPECT_EQ(cap.Count("<AWS IoT Core Client> Successfully subscribed to 1 topics"), 1u);
}

TEST_F(CloudLifeTest, LossSoonAfterThePublishOrSubscribeOfTheBridgeLogsTheTimeSinceIt) {
  struct Case {
    const char* name;
    std::function<void(AwsClient&)> op;
    std::chrono::milliseconds before;  // from the operation to the loss
    std::vector<std::string> want;     // the debug lines about it
  };
  const Case cases[] = {
      {"nothing done", [](AwsClient&) {}, 0ms, {}},
      {"publish 499 ms before",
       [](AwsClient& c) { ASSERT_OK(c.Publish("hub-1/up", "x", 1, true)); },
       499ms,
       {"debug <AWS IoT Core Client>Time since last pub 499 milisec"}},
      {"publish 500 ms before",
       [](AwsClient& c) { ASSERT_OK(c.Publish("hub-1/up", "x", 1, true)); },
       500ms,
       {}},
      {"forward 250 ms before",
       [](AwsClient& c) { ASSERT_OK(c.Forward("hub-1/up", "x")); },
       250ms,
       {"debug <AWS IoT Core Client>Time since last pub 250 milisec"}},
      {"subscribe 120 ms before",
       [](AwsClient& c) { ASSERT_OK(c.Subscribe("hub-1/x", 1)); },
       120ms,
       {"debug <AWS IoT Core Client>Time since last sub 120 milisec"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connected(Documented());
    cap.Clear();
    c.op(*client);
    Advance(c.before);
    broker.Kill();
    ExpectEvent("disconnected");
    std::vector<std::string> got;
    for (const auto& l : cap.LinesWithLevel())
      if (l.find("Time since last") != std::string::npos) got.push_back(l);
    EXPECT_EQ(got, c.want);
    client.reset();
    broker.Start();
  }
}

TEST_F(CloudLifeTest, AutomaticReconnectionPausesDoubleFrom2sUpToAMinuteAndStartOverOnceUp) {
  const Timings t = Documented();
  auto client = Connected(t);
  const std::string pause = "<AWS IoT Core Client> Reconnecting to AwsIoTCore broker after 2 sec";
  // Frozen, the broker answers no ping: the link goes after the keep-alive and the ping's
  // time-out, and the first pause begins.
  broker.Pause();
  Advance(t.keepAlive);
  ExpectAfter(t.cloudPingTimeout, pause, 1);
  ExpectEvent("disconnected");
  // Each attempt reaches the frozen broker and fails at its connect time-out (the TLS handshake
  // gets no answer); the next pause begins then.
  size_t n = 1;
  for (auto p : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    SCOPED_TRACE(::testing::Message() << "pause of " << p.count() << " s");
    AdvanceExactly(p);
    ExpectAfter(t.connectTimeout, pause, ++n);
  }
  broker.Resume();
  Advance(60s);
  ExpectEvent("connected");
  // A connection that was up starts the pauses from 2 s again.
  broker.Pause();
  Advance(t.keepAlive);
  ExpectAfter(t.cloudPingTimeout, pause, ++n);
  AdvanceExactly(2s);
  ExpectAfter(t.connectTimeout, pause, ++n);
  EXPECT_FALSE(cap.Contains("Restarting adapter"));
}

}  // namespace
}  // namespace corvane::client
