/*
 * Tests SkerrinAuthClient against a test broker, with FakeAuthApi playing the auth service.
 * FakeAuthApi subscribes to the auth request topic through its own MQTT peer and records every
 * request it can parse. It then replies on the response topic with whatever the test's answer
 * function returns. The fixture starts an event loop and an MQTT transport, which the client under
 * test uses. Each test sets the answer before calling GetHubAuthToken, and LogCapture lets tests
 * check both the expected log lines and that the token text never shows up in them.
 */
#include "integration/auth_client.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "utils/log.hpp"
#include "utils/timefmt.hpp"

namespace corvane::integration {
namespace {

using namespace std::chrono_literals;

// ExpectNoTokenLogged searches every log line for the "secret-hub-token" part of this value, so
// that part has to stay in the string.
constexpr const char* kToken = "eyJhbGciOiJFUzI1NiJ9.secret-hub-token.sig";

// auth-api as the bridge would bring it down from the cloud: answers on the response topic.
class FakeAuthApi {
 public:
  // The handler is registered before the subscription, so it is already in place when the first
  // request can arrive.
  explicit FakeAuthApi(const testing::MosquittoBroker& broker) : peer_(broker, "fake-auth-api") {
    peer_.OnMessage([this](const testing::PeerMessage& m) { Handle(m); });
    peer_.Subscribe(std::string(kAuthRequestTopic));
  }

  using Answer = std::function<std::optional<zelk::ZelkMessage>(const zelk::ZelkMessage&)>;

  // How to answer from now on: nullopt = silence. A late request of an earlier case may still
  // be in hand on the peer's thread, hence the lock.
  void SetAnswer(Answer answer, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    delay_ = delay;
  }

  std::vector<zelk::ZelkMessage> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Payloads that fail to parse are dropped and not recorded. The answer and delay are copied
  // under the lock and the answer is called outside it, so a SetAnswer call from the test thread
  // never waits on a slow reply.
  void Handle(const testing::PeerMessage& m) {
    auto parsed = zelk::NewMessageFromBytes(m.payload);
    if (!parsed.ok()) return;
    Answer answer;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*parsed.msg);
      answer = answer_;
      delay = delay_;
    }
    std::optional<zelk::ZelkMessage> rsp = answer ? answer(*parsed.msg) : std::nullopt;
    // Returning before the sleep means a silent answer costs no delay on the peer's thread.
    if (!rsp) return;
    // The delay holds back the reply on the peer's thread; ConcurrentCallsTakeTurns sets it to 150
    // ms to separate the two requests in time.
    std::this_thread::sleep_for(delay);
    peer_.Publish(std::string(kAuthResponseTopic), *rsp->SerializeToJson());
  }

  std::mutex mu_;
  std::vector<zelk::ZelkMessage> requests_;  // guarded by mu_
  Answer answer_;                            // guarded by mu_
  std::chrono::milliseconds delay_{0};       // guarded by mu_
  // Declared last, so it is destroyed first, before mu_ and the fields that Handle reads on the
  // peer's thread.
  testing::MqttPeer peer_;
};

// Wraps a str_map value as the auth service's reply and passes the request along, so the reply
// refers to that request.
zelk::ZelkMessage TokenAnswer(const zelk::ZelkMessage& req, zelk::StrMap values) {
  return zelk::NewStrMapMessage("evt.hub_auth.jwt", "auth-api", std::move(values), std::nullopt,
                                std::nullopt, &req);
}

class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spdlog::set_level(spdlog::level::trace);
    loop_.Start();
    mqt_ = zelk::NewMqttTransport(loop_, broker_.uri(), "cv-site-struct", broker_.user(),
                                  broker_.password(), true, 1, 1);
    ASSERT_TRUE(mqt_->Start());
  }
  void TearDown() override { mqt_->Stop(); }

  // Shortens only the wait: with 40 ms standing for a second, a request time-out of 15 becomes
  // about 600 ms when no answer comes.
  AuthTimings Fast() const {
    return AuthTimings{.requestTimeoutSec = 15, .sync = {.second = 40ms}};
  }
  // Scans every captured line, including lines logged by the fixture and by failing cases, not
  // only the last call's lines.
  void ExpectNoTokenLogged() {
    for (const auto& line : cap_.Lines()) {
      EXPECT_EQ(line.find("secret-hub-token"), std::string::npos) << line;
    }
  }

  // Declared first, so it is built before anything that logs and destroyed after all of it.
  testing::LogCapture cap_;
  EventLoop loop_{"auth-test"};  // outlives the transport on it
  testing::MosquittoBroker broker_;
  // Needs broker_ to be constructed already, which the declaration order provides.
  FakeAuthApi auth_{broker_};
  std::shared_ptr<zelk::MqttTransport> mqt_;
};

TEST_F(AuthClientTest, ReturnsTheTokenAndNeverLogsIt) {
  auth_.SetAnswer([](const zelk::ZelkMessage& req) {
    return TokenAnswer(req, {{"token", kToken}, {"expires", "3600"}});
  });
  SkerrinAuthClient client(mqt_, Fast());
  EXPECT_EQ(client.GetHubAuthToken(), kToken);
  EXPECT_TRUE(cap_.Contains("Cloud API tokens are loaded"));

  // Exactly one request shows that one call sends one command. The field checks fix its wire form:
  // site_id and hub_id are empty strings, and auth_system is "skerrin".
  auto reqs = auth_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Type, "cmd.hub_auth.get_jwt");
  EXPECT_EQ(reqs[0].Service, "auth-api");
  EXPECT_EQ(reqs[0].ValueType, "str_map");
  EXPECT_EQ(reqs[0].Source, "corvane");
  EXPECT_EQ(reqs[0].CorrelationID, "");
  EXPECT_EQ(std::get<zelk::StrMap>(reqs[0].Value),
            (zelk::StrMap{{"site_id", ""}, {"hub_id", ""}, {"auth_system", "skerrin"}}));
  ExpectNoTokenLogged();
}

// One client serves all three failures in turn, so each case also shows the client still works
// after the previous failure. cap_ is cleared per case so each log check sees only that case's
// lines.
TEST_F(AuthClientTest, FailuresGiveTheEmptyToken) {
  struct Case {
    const char* name;
    FakeAuthApi::Answer answer;
    const char* logLine;  // nullptr: no line of this client
  } cases[] = {
      {"no answer", [](const zelk::ZelkMessage&) { return std::nullopt; },
       "can't get JWT token from cloud. Err:request timed out"},
      {"string value",
       [](const zelk::ZelkMessage& req) {
         return zelk::NewStringMessage("evt.hub_auth.jwt", "auth-api", kToken, std::nullopt,
                                       std::nullopt, &req);
       },
       "can't decode JWT token response , wrong format. Err:wrong value type. expected "
       "map[string]string"},
      {"map without token",
       [](const zelk::ZelkMessage& req) {
         return TokenAnswer(req, {{"error", "denied"}});
       },
       nullptr},
  };
  // 10 units of 40 ms is about 400 ms for the unanswered case.
  SkerrinAuthClient client(mqt_, AuthTimings{.requestTimeoutSec = 10, .sync = {.second = 40ms}});
  for (auto& c : cases) {
    cap_.Clear();
    auth_.SetAnswer(c.answer);
    EXPECT_EQ(client.GetHubAuthToken(), "") << c.name;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(cap_.Contains(c.logLine)) << c.name;
    } else {
      // A map without a "token" key still gives the empty token, and the client logs nothing that
      // mentions JWT.
      EXPECT_FALSE(cap_.Contains("JWT")) << c.name;
    }
    EXPECT_FALSE(cap_.Contains("Cloud API tokens are loaded")) << c.name;
  }
  ExpectNoTokenLogged();
}

// After a time-out the client must no longer be subscribed to the response topic. A probe channel
// on the same transport then receives nothing published there within 300 ms.
TEST_F(AuthClientTest, ResponseTopicIsReleasedAfterATimeOut) {
  SkerrinAuthClient client(mqt_, AuthTimings{.requestTimeoutSec = 5, .sync = {.second = 40ms}});
  EXPECT_EQ(client.GetHubAuthToken(), "");

  // Nothing on the response topic reaches the transport any more.
  auto ch = std::make_shared<zelk::MessageCh>(10, zelk::kMessageQueueBytes);
  mqt_->RegisterChannel("probe", ch);
  testing::MqttPeer other(broker_);
  // Any well-formed message will do, because only its arrival is tested.
  other.Publish(std::string(kAuthResponseTopic), R"({"type":"x","serv":"y","val_t":"null"})");
  EXPECT_FALSE(ch->recv_for(300ms));
  mqt_->UnregisterChannel("probe");
}

// Both callers get the token, but the client sends the second request only once the first answer
// is in. The 150 ms reply delay makes that gap visible in the creation times.
TEST_F(AuthClientTest, ConcurrentCallsTakeTurns) {
  auth_.SetAnswer(
      [](const zelk::ZelkMessage& req) {
        return TokenAnswer(req, {{"token", kToken}});
      },
      150ms);
  SkerrinAuthClient client(mqt_, Fast());
  auto a = std::async(std::launch::async, [&] { return client.GetHubAuthToken(); });
  auto b = std::async(std::launch::async, [&] { return client.GetHubAuthToken(); });
  EXPECT_EQ(a.get(), kToken);
  EXPECT_EQ(b.get(), kToken);

  auto reqs = auth_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Distinct UIDs show that there were two requests, not one answer shared by both callers.
  EXPECT_NE(reqs[0].UID, reqs[1].UID);
  // The second request was made only after the first one's answer (150 ms later) came in.
  auto t0 = ParseRfc3339(reqs[0].CreationTime);
  auto t1 = ParseRfc3339(reqs[1].CreationTime);
  ASSERT_TRUE(t0 && t1);
  // The absolute value is taken because either async task may send its request first.
  EXPECT_GE(std::chrono::abs(*t1 - *t0), 150ms);
}

}  // namespace
}  // namespace corvane::integration
