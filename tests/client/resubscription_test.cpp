// The broker clients around a connection's life: the re-subscription's back-off schedule, what a
// connection loss does to a running re-subscription, the polls of WaitForConnection, and what
// the cloud client reports and logs when its link drops. Real mosquitto brokers throughout; the
// moments that matter are reached through log lines (LogHook) or broker signals, not sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "client_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/log_hook.hpp"
#include "support/mosquitto.hpp"
#include "utils/log.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Eventually;
using testing::LogCapture;
using testing::LogHook;
using testing::MosquittoBroker;

// When each line containing a text was written.
class LineTimes {
 public:
  explicit LineTimes(std::string part) : sink_(std::make_shared<Sink>(std::move(part))) {
    logging::AddSink(sink_);
  }
  ~LineTimes() { logging::RemoveSink(sink_); }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lk(sink_->mu);
    return sink_->times;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::string p) : part(std::move(p)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string_view text(msg.payload.data(), msg.payload.size());
      if (text.find(part) == std::string_view::npos) return;
      std::lock_guard lk(mu);
      times.push_back(Clock::now());
    }
    void flush_() override {}
    const std::string part;
    mutable std::mutex mu;
    std::vector<Clock::time_point> times;
  };
  std::shared_ptr<Sink> sink_;
};

class LocalResubscriptionTest : public ::testing::Test {
 protected:
  void Connect(LocalClient& c) {
    c.SetOutChannel(std::make_shared<BrokerMessageChan>(20));
    ASSERT_TRUE(c.SetOptions(broker.host(), broker.port(), "corvane-local", true));
    c.SetUsernameAndPassword(broker.user(), broker.password());
    ASSERT_OK(c.Start());
    ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Sub OnConnect: no topics to subscribe"));
  }

  LogCapture cap;
  MosquittoBroker broker;
};

TEST_F(LocalResubscriptionTest, NineRetriesAfterTheShortPauseThenTheLongOne) {
  Timings t = test::FastTimings();
  t.backoffShort = 30ms;
  t.backoffLong = 700ms;
  t.stopCheckStep = 5ms;
  LocalClient client("Local MQTT Client", t);
  Connect(client);
  ASSERT_OK(client.Subscribe("a/#", 1));
  // With the broker gone every attempt fails at once, so the gaps are the pauses themselves.
  broker.Stop();
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Re-connecting to MQTT broker after 1 second"));
  LineTimes failures("<Local MQTT Client> Subscribe error: ");
  std::optional<Status> result;
  std::jthread sub([&] { result = client.SubscribeOnConnect(); });
  ASSERT_TRUE(Eventually([&] { return failures.Times().size() >= 12; }, 20s));
  client.CancelSubscription();
  sub.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);

  auto times = failures.Times();
  for (size_t i = 0; i + 1 < 12; ++i) {
    auto gap = times[i + 1] - times[i];
    SCOPED_TRACE(::testing::Message() << "pause after failure " << i + 1 << ": "
                                      << std::chrono::duration_cast<Ms>(gap).count() << " ms");
    if (i < 9) {
      EXPECT_GE(gap, t.backoffShort);
      EXPECT_LT(gap, t.backoffLong);
    } else {
      EXPECT_GE(gap, t.backoffLong);
    }
  }
}

TEST_F(LocalResubscriptionTest, ConnectionLossStopsARunningResubscription) {
  Timings t = test::FastTimings();
  t.resubscribeTimeout = 200ms;
  LocalClient client("Local MQTT Client", t);
  Connect(client);
  ASSERT_OK(client.Subscribe("a/#", 1));
  broker.Pause();
  std::optional<Status> result;
  std::jthread sub([&] { result = client.SubscribeOnConnect(); });
  ASSERT_TRUE(cap.WaitFor("<Local MQTT Client> Subscribe operation timed out"));
  broker.Kill();  // the loss, and no late answer to the pending subscription
  sub.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "subscription task stopped");
  // The loss stops the task from the library's callback; the hook logs it on our thread after.
  EXPECT_TRUE(cap.WaitFor("<Local MQTT Client> Connection lost with MQTT broker. Error: "));
  EXPECT_TRUE(cap.Contains("<Local MQTT Client> Sub OnConnect: stopping subscription task"));
}

// Counts the connection checks WaitForConnection makes.
class CountingClient : public LocalClient {
 public:
  using LocalClient::LocalClient;
  ~CountingClient() override { Shutdown(); }
  bool IsConnected() const override {
    ++checks;
    return LocalClient::IsConnected();
  }
  mutable std::atomic<int> checks{0};
};

TEST_F(LocalResubscriptionTest, WaitForConnectionChecksOneTimeMoreThanItsCount) {
  CountingClient idle("Local MQTT Client", test::FastTimings());
  CountingClient connected("Local MQTT Client", test::FastTimings());
  Connect(connected);
  struct Case {
    const char* name;
    CountingClient& client;
    int n;
    bool want;
    int checks;
  };
  const Case cases[] = {
      {"never connected, 10", idle, 10, false, 11},
      {"never connected, 0", idle, 0, false, 1},
      {"connected, 10", connected, 10, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.client.checks = 0;
    EXPECT_EQ(c.client.WaitForConnection(c.n), c.want);
    EXPECT_EQ(c.client.checks.load(), c.checks);
  }
}

class CloudLinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<AwsClient> Connected() {
    auto checker = std::make_shared<internet::ConnectionChecker>(
        internet::ConnectionCheckerConfig{"tcp", fmt::format("127.0.0.1:{}", broker.port()), 1s});
    Timings t = test::FastTimings();
    t.resubscribeTimeout = 200ms;
    auto c = std::make_unique<AwsClient>(kName, checker, t, [](int) {});
    EXPECT_TRUE(c->SetOptions(broker.host(), broker.port(), "hub-1", true, certs.path()));
    EXPECT_TRUE(c->Connect());
    ExpectEvent(*c, "connected");
    return c;
  }
  static void ExpectEvent(AwsClient& c, const std::string& what) {
    auto ev = c.GetSystemEventChannel()->recv_for(10s);
    ASSERT_TRUE(ev) << "no " << what << " event";
    EXPECT_EQ(ev->Event, what);
  }

  static constexpr const char* kName = "AWS IoT Core Client";
  LogCapture cap;
  testing::TestPki pki;
  MosquittoBroker broker{
      pki, {{.cn = "hub-1", .allow_subscribe = {"hub-1/#"}, .allow_publish = {"hub-1/#"}}}};
  test::CertDir certs{pki.CaCert(), pki.Client("hub-1")};
};

TEST_F(CloudLinkTest, FailedResubscriptionSendsNoConnectedEvent) {
  auto client = Connected();
  ASSERT_OK(client->Subscribe("hub-1/x", 1));
  // The broker takes the next connection and then answers nothing.
  LogHook hook;
  hook.Once("<iotcore> Connection established to MQTT broker ", [&] { broker.Pause(); });
  broker.Stop();
  ExpectEvent(*client, "disconnected");
  broker.Start();
  ASSERT_TRUE(hook.Fired(20s));
  ASSERT_TRUE(cap.WaitFor("<AWS IoT Core Client> Subscribe operation timed out"));
  broker.Kill();
  ASSERT_TRUE(cap.WaitFor(
      "<AWS IoT Core Client> Failed to subscribe to topics on connect. Error: subscription task "
      "stopped"));
  ExpectEvent(*client, "disconnected");  // and no "connected" before it
}

TEST_F(CloudLinkTest, LossSoonAfterAPublishLogsTheTimeSinceIt) {
  auto client = Connected();
  // No publish yet: nothing to tell.
  broker.Kill();
  ExpectEvent(*client, "disconnected");
  EXPECT_FALSE(cap.Contains("Time since last pub"));
  EXPECT_FALSE(cap.Contains("Time since last sub"));

  broker.Start();
  ExpectEvent(*client, "connected");
  ASSERT_OK(client->Publish("hub-1/up", "x", 1, true));
  broker.Kill();
  ExpectEvent(*client, "disconnected");
  std::optional<long> ms;
  for (const auto& l : cap.LinesWithLevel()) {
    const std::string head = "debug <AWS IoT Core Client>Time since last pub ";
    if (l.starts_with(head) && l.ends_with(" milisec"))
      ms = std::stol(l.substr(head.size(), l.size() - head.size() - 8));
  }
  ASSERT_TRUE(ms) << "no debug line with the time since the publish";
  EXPECT_GE(*ms, 0);
  EXPECT_LT(*ms, 500);
}

}  // namespace
}  // namespace corvane::client
