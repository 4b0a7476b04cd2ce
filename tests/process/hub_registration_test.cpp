#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "process/hub_registration_v1.hpp"
#include "process/hub_registration_v2.hpp"
#include "process/registration_common.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "support/tempdir.hpp"
#include "zelk/message.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpsServer;
using testing::LogCapture;
using testing::ReadFileText;
using testing::TempDir;
using testing::TestPki;
using FakeResponse = testing::HttpResponse;

const std::string kCert =
    "-----BEGIN CERTIFICATE-----\n" + std::string(120, 'C') + "\n-----END CERTIFICATE-----\n";
const std::string kKey =
    "-----BEGIN PRIVATE KEY-----\n" + std::string(120, 'K') + "\n-----END PRIVATE KEY-----\n";

std::string CertBody(std::string cert, std::string key, std::string host,
                     std::string redirect = {}) {
  nlohmann::json j = {{"Certificate", cert}, {"PrivateKey", key}, {"Status", "ok"}, {"Host", host}};
  if (!redirect.empty()) j["RegistrationApiUrl"] = redirect;
  return j.dump();
}

RegistrationTimings ShortTimings() {
  RegistrationTimings t;
  t.retryPause = 20ms;
  t.httpTimeout = 5s;
  t.gatewayRetryPause = 20ms;
  t.transport.startRetryUnit = 20ms;
  return t;
}

// A configuration file whose every endpoint and broker is on 127.0.0.1.
class RegistrationFixture : public ::testing::Test {
 protected:
  RegistrationFixture() : trust(pki.CaCert()), registry(pki) {
    loop.Start();
    std::filesystem::create_directories(CertDir());
    nlohmann::json cfg = {{"Brokers",
                           {{{"Name", "local"},
                             {"Host", "127.0.0.1"},
                             {"Port", localPort},
                             {"Username", "corvane"},
                             {"Password", "local-test-pass"},
                             {"ClientId", "corvane-test"},
                             {"CleanSession", true}},
                            {{"Name", "awsiot"},
                             {"Host", "127.0.0.1"},
                             {"Port", 1},
                             {"CertDir", CertDir()},
                             {"ClientId", "old-id"},
                             {"WellKnownRegistrationUrl", registry.Url("/v1/register")}}}},
                          {"CloudTopicPrefix", "site-1"},
                          {"HubRegistrationUrlV2", registry.Url("/hubs/factory")},
                          {"SiteStructApiUrl", "https://127.0.0.1:1/graph/"},
                          {"HprEndpoint", "https://127.0.0.1:1/hubs"},
                          {"EnvName", "prod"},
                          {"InternetConnectionChecker",
                           {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
    configPath = dir.Write("config.json", cfg.dump());
    app::CloudEndpoints ep{"https://127.0.0.1:1", "https://127.0.0.1:1", "https://127.0.0.1:1/",
                           "https://127.0.0.1:1/", "127.0.0.1"};
    config = std::make_unique<app::Config>(configPath, lifecycle, ep);
    EXPECT_TRUE(config->LoadFile());
    events = lifecycle.Subscribe("test", 50);
  }

  std::string CertDir() const { return dir.File("certs"); }
  std::string CertFile() const { return CertDir() + "/awsiot.crt"; }
  std::string KeyFile() const { return CertDir() + "/awsiot.private.key"; }
  nlohmann::json SavedConfig() const { return nlohmann::json::parse(ReadFileText(configPath)); }

  // RegisterHub waits for RUNNING_UNPAIRED after REGISTERED; play the state machine's part.
  Status RegisterAndRun(HubRegistrationProcV2& proc, const HubRegistrationRequest& req,
                        const std::string& endpoint, const std::string& env) {
    std::jthread runner([&] {
      if (cap.WaitFor("Waiting from event = RUNNING_UNPAIRED", 10s))
        lifecycle.SetCurrentState(app::states::kRunningUnpaired);
    });
    return proc.RegisterHub(req, endpoint, env);
  }

  bool SawEvent(std::string_view name) {
    while (auto e = events->try_recv())
      if (e->Type == app::kTypeEvent && e->Name == name) return true;
    return false;
  }

  LogCapture cap;
  EventLoop loop{"registration-test"};  // the command handler's bus connection runs on it
  TempDir dir{"corvane-reg"};
  TestPki pki;
  testing::ScopedCaTrust trust;
  FakeHttpsServer registry;
  int localPort = 1;
  std::string configPath;
  app::Lifecycle lifecycle;
  std::unique_ptr<app::Config> config;
  std::shared_ptr<app::SystemEventChan> events;
};

using HubRegistrationV2Test = RegistrationFixture;

TEST_F(HubRegistrationV2Test, SuccessStoresFilesUpdatesConfigAndPublishesRegistered) {
  HubRegistrationProcV2 proc(loop, "awsiot", *config, lifecycle, 0, ShortTimings());
  registry.Enqueue({.status = 200, .body = CertBody(kCert, kKey, "cloud.example.test")});
  HubRegistrationRequest req{"hub-77", "SECRET-SIGNATURE", "maker", "model-x", "hw1", "sw2"};
  ASSERT_TRUE(RegisterAndRun(proc, req, registry.Url("/hubs/factory"), "prod"));

  ASSERT_EQ(registry.RequestCount(), 1u);
  auto r = registry.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/hubs/factory");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"id":"hub-77","sig":"SECRET-SIGNATURE","manufacturer":"maker","model":"model-x",)"
            R"("hw_version":"hw1","sw_version":"sw2"})");
  EXPECT_TRUE(cap.Contains(
      R"(Request {"id":"hub-77","manufacturer":"maker","model":"model-x","hw_version":"hw1",)"));
  for (const auto& line : cap.Lines()) EXPECT_EQ(line.find("SECRET-SIGNATURE"), std::string::npos);

  EXPECT_EQ(ReadFileText(CertFile()), kCert);
  EXPECT_EQ(ReadFileText(KeyFile()), kKey);
  for (const auto& f : {KeyFile(), CertFile()}) {
    struct stat sb {};
    ASSERT_EQ(::stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }

  auto saved = SavedConfig();
  EXPECT_EQ(saved["HubId"], "hub-77");
  EXPECT_EQ(saved["CloudTopicPrefix"], "");
  EXPECT_EQ(saved["Brokers"][1]["Host"], "cloud.example.test");
  EXPECT_EQ(saved["Brokers"][1]["ClientId"], "hub-77");
  EXPECT_EQ(saved["Brokers"][1]["WellKnownRegistrationUrl"], registry.Url("/hubs/factory"));
  EXPECT_TRUE(SawEvent(app::events::kRegistered));
  EXPECT_TRUE(cap.Contains(
      "<HubRegV2> Corvane was successfully registered in Backend 2.0. Broker address : "
      "cloud.example.test"));
}

TEST_F(HubRegistrationV2Test, FailedRegistrationsLeaveNoFilesAndNoEvent) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    std::string endpoint;  // empty: the registry
    int startAttempts;
    const char* error;
    size_t requests;
  };
  const std::string okHost = "cloud.example.test";
  std::vector<Case> cases = {
      {"500 on every try",
       {{.status = 500, .body = "boom"}, {.status = 500}, {.status = 500}, {.status = 500}},
       "",
       0,
       "remote endpoint responded with error code",
       4},
      {"certificate of 100 characters",
       {{.status = 200, .body = CertBody(std::string(100, 'c'), kKey, okHost)}},
       "",
       0,
       "certificate is empty or too short",
       1},
      {"key of 50 characters",
       {{.status = 200, .body = CertBody(kCert, std::string(50, 'k'), okHost)}},
       "",
       0,
       "key is empty or too short",
       1},
      {"no broker host",
       {{.status = 200, .body = CertBody(kCert, kKey, "")}},
       "",
       0,
       "empty certificate or broker host,something went wrong with registration rp",
       1},
      {"answer is not JSON", {{.status = 200, .body = "<html>"}}, "", 0, nullptr, 1},
      {"sixth registration of the object",
       {},
       "",
       5,
       "too many registration attempts, canceling registration process",
       0},
      {"plain http endpoint", {}, "http://127.0.0.1:1/hubs/factory", 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = registry.RequestCount();
    for (const auto& a : c.answers) registry.Enqueue(a);
    HubRegistrationProcV2 proc(loop, "awsiot", *config, lifecycle, c.startAttempts, ShortTimings());
    auto r = proc.RegisterHub({"hub-9", "sig", "", "", "", ""},
                              c.endpoint.empty() ? registry.Url("/hubs/factory") : c.endpoint, "");
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(registry.RequestCount() - before, c.requests);
    EXPECT_FALSE(std::filesystem::exists(CertFile()));
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));
    EXPECT_FALSE(SawEvent(app::events::kRegistered));
  }
  EXPECT_TRUE(cap.Contains("<HubRegV2> can't connect to Cloud Api . Error:<nil>"));
  EXPECT_EQ(cap.Count("<HubRegV2> can't connect to Cloud Api , retrying after 20 seconds"), 3u);
  EXPECT_TRUE(cap.Contains("<HubRegV2> can't unmarshal response from Backend . Error:"));
  EXPECT_TRUE(cap.Contains("<HubRegV2> Failed to form a request . Error: "));
}

TEST_F(HubRegistrationV2Test, BetaEnvironmentClearsEndpointsForTheNextLoad) {
  HubRegistrationProcV2 proc(loop, "awsiot", *config, lifecycle, 0, ShortTimings());
  registry.Enqueue({.status = 201, .body = CertBody(kCert, kKey, "beta.example.test")});
  ASSERT_TRUE(RegisterAndRun(proc, {"hub-b", "s", "", "", "", ""}, registry.Url("/r"), "beta"));
  auto saved = SavedConfig();
  EXPECT_EQ(saved["EnvName"], "beta");
  EXPECT_EQ(saved["HprEndpoint"], "");
  EXPECT_EQ(saved["SiteStructApiUrl"], "");
}

// The whole command path over a real local broker.
class HubRegistrationCommandTest : public RegistrationFixture {
 protected:
  HubRegistrationCommandTest() {}
  void SetUp() override {
    broker = std::make_unique<testing::MosquittoBroker>();
    config->Update([&](app::ConfigData& d) { d.FindBroker("local")->Port = broker->port(); });
    peer = std::make_unique<testing::MqttPeer>(*broker);
    peer->Subscribe("pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  }
  void SendCommand(const zelk::StrMap& params) {
    auto msg = zelk::NewStrMapMessage("cmd.hub.start_cloud_registration", "corvane", params);
    peer->Publish(std::string(kCorvaneCmdTopic), *msg.SerializeToJson());
  }

  std::unique_ptr<testing::MosquittoBroker> broker;
  std::unique_ptr<testing::MqttPeer> peer;
};

TEST_F(HubRegistrationCommandTest, SignsLocallyRegistersAndConfirmsOnceRunningUnpaired) {
  HubRegistrationProcV2 proc(loop, "awsiot", *config, lifecycle, 0, ShortTimings());
  ASSERT_TRUE(proc.StartRegApiCmdHandler());
  registry.Enqueue({.status = 200, .body = CertBody(kCert, kKey, "cloud.example.test")});
  SendCommand({{"hub_id", "hub-5"},
               {"sign_key", "0123456789abcdef"},
               {"reg_api_url", registry.Url("/custom")},
               {"model", "m1"}});
  ASSERT_TRUE(registry.WaitForRequests(1));
  auto body = nlohmann::json::parse(registry.Requests()[0].body);
  EXPECT_EQ(registry.Requests()[0].path, "/custom");
  EXPECT_EQ(body["id"], "hub-5");
  EXPECT_EQ(body["model"], "m1");
  // base64url of nonce (12) + text (5) + tag (16) = 33 bytes -> 44 characters.
  EXPECT_EQ(body["sig"].get<std::string>().size(), 44u);
  ASSERT_TRUE(cap.WaitFor("<HubRegV2> Corvane was successfully registered"));
  EXPECT_EQ(config->Snapshot().HubRegistrationUrlV2, registry.Url("/custom"));

  // Nothing is confirmed until the bridge runs unpaired (a state the state machine sets only
  // after REGISTERED: wait for the registration to wait for it).
  ASSERT_TRUE(cap.WaitFor("Waiting from event = RUNNING_UNPAIRED"));
  EXPECT_FALSE(peer->NextOn("pt:j1/mt:evt/rt:app/rn:corvane/ad:1", 200ms));
  lifecycle.SetCurrentState(app::states::kRunningUnpaired);
  auto confirmation = peer->NextOn("pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  ASSERT_TRUE(confirmation);
  auto parsed = zelk::NewMessageFromBytes(confirmation->payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.msg->Type, "evt.hub.bridge_configured");
  auto value = parsed.msg->GetStrMapValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (zelk::StrMap{{"op", "hub_registered"}, {"op_status", "ok"}}));
  for (const auto& line : cap.Lines()) EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos);
}

TEST_F(HubRegistrationCommandTest, CommandWithoutSignatureSendsNothing) {
  HubRegistrationProcV2 proc(loop, "awsiot", *config, lifecycle, 0, ShortTimings());
  ASSERT_TRUE(proc.StartRegApiCmdHandler());
  SendCommand({{"hub_id", "hub-5"}});
  ASSERT_TRUE(cap.WaitFor("Either hub_id or signed_hub_id fields are missing"));
  // A command whose value is not a string map.
  auto msg = zelk::NewStringMessage("cmd.hub.start_cloud_registration", "corvane", "hub-5");
  peer->Publish(std::string(kCorvaneCmdTopic), *msg.SerializeToJson());
  ASSERT_TRUE(cap.WaitFor("Wrong value format"));
  EXPECT_EQ(registry.RequestCount(), 0u);
}

TEST_F(HubRegistrationCommandTest, ShutdownEndsAWaitingRegistration) {
  registry.Enqueue({.status = 200, .body = CertBody(kCert, kKey, "cloud.example.test")});
  auto proc = std::make_unique<HubRegistrationProcV2>(loop, "awsiot", *config, lifecycle, 0,
                                                      ShortTimings());
  ASSERT_TRUE(proc->StartRegApiCmdHandler());
  SendCommand({{"hub_id", "hub-5"}, {"signed_hub_id", "given"}});
  ASSERT_TRUE(cap.WaitFor("<HubRegV2> Corvane was successfully registered"));
  proc->Shutdown();  // returns although RUNNING_UNPAIRED never came
  proc.reset();
  EXPECT_FALSE(peer->NextOn("pt:j1/mt:evt/rt:app/rn:corvane/ad:1", 100ms));
}

using HubRegistrationV1Test = RegistrationFixture;

TEST_F(HubRegistrationV1Test, RedirectIsFollowedOnceThenFilesAreWritten) {
  registry.Enqueue({.status = 200, .body = CertBody("", "", "", registry.Url("/redirected"))});
  registry.Enqueue({.status = 200, .body = CertBody(kCert, kKey, "v1.example.test")});
  HubRegistrationProcV1 proc("awsiot", *config, ShortTimings());
  ASSERT_TRUE(proc.RegisterNewGateway());
  auto reqs = registry.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/register/old-id/site-1");
  EXPECT_EQ(reqs[1].path, "/redirected/old-id/site-1");
  EXPECT_EQ(ReadFileText(CertFile()), kCert);
  EXPECT_EQ(ReadFileText(KeyFile()), kKey);
  EXPECT_EQ(SavedConfig()["Brokers"][1]["Host"], "v1.example.test");
  EXPECT_EQ(proc.Attempts(), 2);
  EXPECT_TRUE(cap.Contains("Corvane was successfully registered in backend"));
}

// A plain loopback listener standing in for an http:// registration address: counts who
// connects and hangs up at once.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        ++connections_;
        ::close(c);
      }
    });
  }
  ~PlainListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// The answer carries the hub's private key: neither the configured address nor one the service
// redirects to may be plain http. A redirect is used for one request only.
TEST_F(HubRegistrationV1Test, OnlyHttpsAddressesAndARedirectIsUsedOnce) {
  PlainListener plain;
  struct Case {
    const char* name;
    std::string base;  // WellKnownRegistrationUrl
    std::vector<FakeResponse> answers;
    size_t requests;  // reaching the https registry
    std::vector<std::string> paths;
    const char* error;  // part of the error text; null: registered
  };
  const std::vector<Case> cases = {
      {"plain http base address", plain.Url("/v1/register"), {}, 0, {}, "https"},
      {"redirect to plain http",
       registry.Url("/v1/register"),
       {{.status = 200, .body = CertBody("", "", "", plain.Url("/redirected"))}},
       1,
       {"/v1/register/old-id/site-1"},
       "https"},
      {"redirect that fails, then the next call",
       registry.Url("/v1/register"),
       {{.status = 200, .body = CertBody("", "", "", registry.Url("/redirected"))},
        {.status = 500},
        {.status = 500},
        {.status = 500},
        {.status = 500}},
       5,
       {"/v1/register/old-id/site-1", "/redirected/old-id/site-1", "/redirected/old-id/site-1",
        "/redirected/old-id/site-1", "/redirected/old-id/site-1"},
       "remote endpoint responded with error code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config->Update(
        [&](app::ConfigData& d) { d.FindBroker("awsiot")->WellKnownRegistrationUrl = c.base; });
    const size_t before = registry.RequestCount();
    for (const auto& a : c.answers) registry.Enqueue(a);
    HubRegistrationProcV1 proc("awsiot", *config, ShortTimings());
    auto r = proc.RegisterNewGateway();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Contains(c.error)) << r.error().text();
    auto reqs = registry.Requests();
    ASSERT_EQ(reqs.size() - before, c.requests);
    for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(reqs[before + i].path, c.paths[i]);
    EXPECT_EQ(plain.Connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(CertFile()));
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));

    // The next call of the same object starts again from the configured address.
    if (c.base == registry.Url("/v1/register")) {
      registry.Enqueue({.status = 200, .body = CertBody(kCert, kKey, "v1.example.test")});
      ASSERT_TRUE(proc.RegisterNewGateway());
      EXPECT_EQ(registry.Requests().back().path, "/v1/register/old-id/site-1");
      std::filesystem::remove(CertFile());
      std::filesystem::remove(KeyFile());
    }
  }
}

TEST_F(HubRegistrationV1Test, CertificateLengthBoundaryAndShortKey) {
  struct Case {
    std::string cert, key;
    const char* error;
  };
  for (const auto& c :
       std::vector<Case>{{std::string(100, 'c'), kKey, "certificate is empty or too short"},
                         {kCert, std::string(100, 'k'), "key is empty or too short"},
                         {std::string(101, 'c'), std::string(101, 'k'), nullptr}}) {
    registry.Enqueue({.status = 200, .body = CertBody(c.cert, c.key, "h")});
    HubRegistrationProcV1 proc("awsiot", *config, ShortTimings());
    auto r = proc.RegisterNewGateway();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(CertFile()));
      EXPECT_FALSE(std::filesystem::exists(KeyFile()));
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(ReadFileText(CertFile()), c.cert);
    }
  }
}

TEST_F(HubRegistrationV1Test, RetryStopsSendingAfterFiveCalls) {
  registry.SetHandler([](const testing::HttpRequest&) { return FakeResponse{.status = 503}; });
  HubRegistrationProcV1 proc("awsiot", *config, ShortTimings());
  std::stop_source stop;
  std::jthread retry([&] { proc.RegisterNewGatewayWithRetry(stop.get_token()); });
  ASSERT_TRUE(cap.WaitFor("Too many retries . Registration process was suspended", 10s));
  // Five calls with four tries each; calls six to thirteen fail without a request.
  EXPECT_EQ(registry.RequestCount(), 20u);
  EXPECT_EQ(cap.Count("Gateway registration failed with error :"), 13u);
  EXPECT_EQ(cap.Count("Gateway registration failed with error :too many registration attempts"),
            8u);
  stop.request_stop();
}

// The registry's answer: what a bad one reports is logged with the failed registration.
TEST(CertResponseDecode, ReadsFieldsAndNamesWhatIsWrong) {
  auto ok = DecodeCertResponse(R"({"certificate":"C","PrivateKey":"K","SiteId":"s","x":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Certificate, "C");
  EXPECT_EQ(ok->PrivateKey, "K");
  EXPECT_EQ(ok->SiteId, "s");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"5", "json: cannot unmarshal number into value of type CertResponse"},
      {"[]", "json: cannot unmarshal array into value of type CertResponse"},
      {R"({"Status":1.5})",
       "json: cannot unmarshal number 1.5 into CertResponse.Status of type string"},
      {R"({"Host":"h","SiteType":false})",
       "json: cannot unmarshal bool into CertResponse.SiteType of type string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeCertResponse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
  EXPECT_FALSE(DecodeCertResponse("{"));
}

}  // namespace
}  // namespace corvane::process
