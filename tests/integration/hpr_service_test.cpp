/*
 * Drives hprService end to end, with a fake sysorm, an HTTP server as the cloud endpoint, an MQTT
 * broker, a manual clock and a task queue. Tests cover when reports are sent: the start delay, the
 * period, interval changes and the saturation of very long periods. They also cover what is posted
 * and how, and which endpoint statuses and bodies count as success. Concurrent triggers must
 * collapse into one request. The bearer token must go only to a configured https endpoint and
 * never into the log.
 */
#include "integration/hpr_service.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include "integration/hpr_fixture.hpp"

namespace corvane::integration {
namespace {

using namespace hprtest;

// With the configured interval of 3600, the first report comes 15 s after start. The next one is
// armed one period after the start, not one period after the first report.
TEST_F(HprServiceTest, FirstReportAfterTheStartDelay) {
  testing::MqttPeer listener(broker_);
  listener.Subscribe(std::string(kHprEventTopic));
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();
  ASSERT_TRUE(svc.Start());
  EXPECT_TRUE(cap_.Contains("<hpr> Starting HPR service . Report interval = 3600"));
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service started"));
  ReportAt(start_ + 15s, 1);
  // Then the period, counted from the start.
  ASSERT_TRUE(clock_.AwaitDeadline(start_ + 3600s));
  EXPECT_EQ(svc.Scheduler().NextReport(), start_ + 3600s);

  // The first request the endpoint received; its body is compared below with the MQTT event.
  const testing::HttpRequest req = srv_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/hubs/hub-1/report");
  EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("content-type"), "application/json");

  auto body = Body(0);
  // Every member is present and in a fixed order when all three sysorm answers succeed.
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"serial", "hub_model", "siteType", "publicIp", "uptime",
                                      "osName", "osVersion", "osKernelVersion", "cpuModelName",
                                      "wanConnections", "cvDiagnostics", "sysResourceUtilization",
                                      "hprInterval", "apps", "createdAt", "lastContact"}));
  EXPECT_EQ(body["hub_model"], "tressil-2");
  // Members with no source here keep zero values: an empty serial and the zero time for both
  // timestamps.
  EXPECT_EQ(body["serial"], "");
  EXPECT_EQ(body["uptime"], 86400);
  EXPECT_EQ(body["osName"], "linux_debian_12.5");
  EXPECT_EQ(body["osVersion"], "12.5");
  EXPECT_EQ(body["osKernelVersion"], "6.1.0-armv7");
  EXPECT_EQ(body["cpuModelName"], "ARMv7 Processor rev 10 v7l");
  EXPECT_EQ(body["hprInterval"], 3600);
  EXPECT_EQ(body["createdAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(body["lastContact"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(body["wanConnections"][0]["stats"]["sinr"], 7.25);
  // The sysorm guid is dropped from the connection entry, while the guid inside stats stays.
  EXPECT_FALSE(body["wanConnections"][0].contains("guid"));
  EXPECT_EQ(body["apps"][0],
            nlohmann::ordered_json::parse(R"({"name":"morvex","ver":"2.4.1","upVer":"2.5.0"})"));
  // A second apps entry carries sysorm's own version and has no upVer.
  EXPECT_EQ(body["apps"][1], nlohmann::ordered_json::parse(R"({"name":"sysorm","ver":"1.0.3"})"));
  EXPECT_EQ(body["sysResourceUtilization"]["cpuLoad5"], 0.25);
  EXPECT_EQ(body["sysResourceUtilization"]["hddUsedPercent"], 25);
  EXPECT_EQ(body["sysResourceUtilization"]["emmcInfo"]["preEolInfo"], "0x01");
  EXPECT_EQ(body["cvDiagnostics"]["appState"], "RUNNING");
  EXPECT_EQ(body["cvDiagnostics"]["mqttTxMsg"], 3);
  EXPECT_EQ(body["cvDiagnostics"]["bridgeUptime"], 0);

  // The same report as a local event.
  auto event = listener.NextOn(std::string(kHprEventTopic));
  ASSERT_TRUE(event);
  // The event's value object equals the posted body, so the local event and the cloud report carry
  // the same report.
  auto msg = zelk::NewMessageFromBytes(event->payload);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg.msg->Type, "evt.corvane.hpr_report");
  EXPECT_EQ(msg.msg->Service, "corvane");
  EXPECT_EQ(msg.msg->ValueObj, req.body);

  ASSERT_TRUE(cap_.WaitFor("<hpr> Cloud endpoint response code = 200 OK"));
  ExpectTokenNeverLogged();
}

// Without the full report, only the diagnostics are filled. hub_model, uptime and hprInterval keep
// zero values even though the model file is missing, which would otherwise give hubTMP.
TEST_F(HprServiceTest, DiagnosticsOnlyWhenSysormIsSilent) {
  sysorm_.SilenceAll();
  std::filesystem::remove(model_);
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = StartDisabled();
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service is disabled"));
  // Reporting is disabled, so this direct call makes the only request.
  ASSERT_TRUE(svc.SendHprToCloud());
  EXPECT_TRUE(cap_.Contains("<hpr> Failed to fetch system info from sysorm.Err:request timed out"));
  auto body = Body(0);
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"serial", "hub_model", "siteType", "publicIp", "uptime",
                                      "osName", "osVersion", "osKernelVersion", "cpuModelName",
                                      "cvDiagnostics", "hprInterval", "createdAt", "lastContact"}));
  EXPECT_EQ(body["hub_model"], "");
  EXPECT_EQ(body["hprInterval"], 0);
  EXPECT_EQ(body["uptime"], 0);
}

TEST_F(HprServiceTest, HubModel) {
  hprService& svc = StartDisabled();
  EXPECT_EQ(svc.GetHubModel(model_), "tressil-2");
  EXPECT_EQ(svc.GetHubModel(dir_.File("missing.model")), "hubTMP");
  EXPECT_EQ(svc.GetHubModel(dir_.path()), "");  // a directory: unreadable
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service could not detect hub model. Error:"));

  // In the report too.
  std::filesystem::remove(model_);
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  ASSERT_TRUE(svc.SendHprToCloud());
  EXPECT_EQ(Body(0)["hub_model"], "hubTMP");
}

// Status 300 still counts as success, 301 and above fail with the status in the error text. A
// successful body must be a JSON task list, so an empty body fails to parse. Tasks are queued only
// on success.
TEST_F(HprServiceTest, AnswerStatusAndBody) {
  auto forward = Command("cmd.thing.do", "morvex", std::string("x"), "string");
  struct Case {
    const char* name;
    HttpResponse answer;
    const char* error;  // nullptr: success
    const char* logLine;
    size_t queued;
  } cases[] = {
      {"300 is success", Answer(300, {Task("pt:j1/mt:cmd/rt:app/rn:morvex/ad:1", forward)}),
       nullptr, "<hpr> Cloud endpoint response code = 300 Multiple Choices", 1},
      {"301 is an error", Answer(301, {Task("t", forward)}),
       "error response from HPR service . code =  301 Moved Permanently",
       "Error response from HPR service . code =  301 Moved Permanently", 0},
      {"401", HttpResponse{.status = 401, .body = "token expired"},
       "error response from HPR service . code =  401 Unauthorized", "Body:token expired", 0},
      {"empty body", HttpResponse{.status = 200, .body = ""}, "unexpected end of JSON input",
       "<hpr> Response doesn't contain any tasks. Err:unexpected end of JSON input", 0},
      {"no tasks", HttpResponse{.status = 200, .body = "[]"}, nullptr,
       "<hpr> Cloud endpoint response code = 200 OK", 0},
  };
  hprService& svc = StartDisabled();
  for (auto& c : cases) {
    cap_.Clear();
    srv_.Enqueue(c.answer);
    auto st = svc.SendHprToCloud();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    EXPECT_TRUE(cap_.Contains(c.logLine)) << c.name;
    EXPECT_EQ(queue_->size(), c.queued) << c.name;
    // Drains the queue so that task counts do not carry over into the next case.
    while (queue_->try_recv()) {
    }
  }
  ExpectTokenNeverLogged();
}

TEST_F(HprServiceTest, IntervalUpdates) {
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();

  // Never started: the value is only kept.
  svc.UpdateHprInterval(5);
  EXPECT_EQ(svc.ReportInterval(), 5);
  EXPECT_FALSE(svc.Scheduler().NextReport());

  // Values that can't drive a timer are refused.
  for (int64_t bad : {0, -2, -3600}) {
    svc.UpdateHprInterval(bad);
    EXPECT_EQ(svc.ReportInterval(), 5) << bad;
  }
  // The message names the refused value, so only the attempt with 0 matches this text.
  EXPECT_EQ(cap_.Count("<hpr> HPR interval 0 refused, keeping 5"), 1u);
  // Refused values never reach the stored configuration.
  EXPECT_EQ(config_->Snapshot().HprInterval, 5);

  // Disabled, then enabled again: one scheduler, first report after the start delay.
  svc.UpdateHprInterval(-1);
  ASSERT_TRUE(svc.Start());
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service is disabled"));
  EXPECT_FALSE(svc.Scheduler().NextReport());
  // Switching on and off repeatedly only arms and disarms the one scheduler. Nothing reaches the
  // endpoint because the clock never moves.
  for (int i = 0; i < 3; ++i) {
    svc.UpdateHprInterval(5);
    EXPECT_TRUE(svc.Scheduler().NextReport());
    svc.UpdateHprInterval(-1);
    EXPECT_FALSE(svc.Scheduler().NextReport());
  }
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // Re-enabled later: the period and the start delay both count from now, each report once.
  clock_.Advance(1000s);
  const auto enabled = clock_.Now();
  // Reports come at +10, +15, +20 and +30. The 10 s grid from enabling gives +10, +20 and +30, and
  // the first report after the start delay falls between them at +15.
  svc.UpdateHprInterval(10);
  ReportAt(enabled + 10s, 1);
  ReportAt(enabled + 15s, 2);  // the first report, after the start delay
  ReportAt(enabled + 20s, 3);
  ReportAt(enabled + 30s, 4);
  // No report overlapped another, so none was skipped as already running.
  EXPECT_EQ(cap_.Count("<hpr> Another HRP request is already running"), 0u);

  // Disabled: nothing armed, and however far the clock goes nothing more is reported.
  ASSERT_TRUE(clock_.AwaitDeadline(enabled + 40s));
  svc.UpdateHprInterval(-1);
  EXPECT_TRUE(cap_.Contains("<hpr> HPR interval is set to = -1"));
  EXPECT_FALSE(svc.Scheduler().NextReport());
  ASSERT_TRUE(clock_.AwaitDeadline(Clock::SteadyTime::max()));
  clock_.Advance(100000s);
  svc.Stop();
  EXPECT_EQ(srv_.RequestCount(), 4u);
}

TEST_F(HprServiceTest, SchedulerArithmeticSaturates) {
  // A clock unit so long that unit x interval is beyond any 64-bit count of nanoseconds: the
  // next periodic report lies "forever" ahead, the first one still comes after its delay.
  HprTimings t = Fast();
  // Any interval multiplied by this unit overflows a 64-bit nanosecond count. Each call below is
  // wrapped to check that it returns promptly instead of hanging on that arithmetic.
  t.second = std::chrono::milliseconds::max() / 8;
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  Make(t);
  ReturnsPromptly("Start", [&] { ASSERT_TRUE(svc_->Start()); });
  ReportAt(start_ + 15s, 1);
  ReturnsPromptly("UpdateHprInterval", [&] { svc_->UpdateHprInterval(60); });
  ReturnsPromptly("ReportInterval", [&] { EXPECT_EQ(svc_->ReportInterval(), 60); });
  // The longest period the scheduler arms: a hundred years.
  const auto forever = clock_.Now() + std::chrono::hours(24 * 365 * 100);
  ReturnsPromptly("NextReport", [&] { EXPECT_EQ(svc_->Scheduler().NextReport(), forever); });
  ASSERT_TRUE(clock_.AwaitDeadline(forever));
  // Fifty years pass without reaching the hundred-year deadline, so only the report after the
  // start delay was sent.
  clock_.Advance(std::chrono::hours(24 * 365 * 50));
  ReturnsPromptly("WaitIdle", [&] { svc_->Scheduler().WaitIdle(); });
  EXPECT_EQ(srv_.RequestCount(), 1u);
  ReturnsPromptly("Stop", [&] { svc_->Stop(); });
}

TEST_F(HprServiceTest, ConcurrentTriggersMakeOneReport) {
  // The 400 ms delay makes the three calls overlap. The two that find a report running return
  // success without posting.
  srv_.SetHandler(
      [](const testing::HttpRequest&) { return HttpResponse{.body = "[]", .delay = 400ms}; });
  hprService& svc = StartDisabled();
  // Connect first so that all three calls reach the report at the same time.
  ASSERT_TRUE(svc.Transport()->Start());
  ASSERT_TRUE(svc.Transport()->Subscribe(std::string(clients::kSysormResponseTopic)));
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return svc.SendHprToCloud(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(srv_.RequestCount(), 1u);
  EXPECT_EQ(cap_.Count("<hpr> Another HRP request is already running"), 2u);
}

TEST_F(HprServiceTest, EmptyTokenSkipsTheReportButConnects) {
  // An empty token makes the report fail before any request is made, yet the transport still
  // connects.
  config_->SetAuthToken("");
  hprService& svc = StartDisabled();
  auto st = svc.SendHprToCloud();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "empty hub token");
  EXPECT_TRUE(svc.Transport()->IsConnected());
  EXPECT_TRUE(cap_.Contains("<hpr> Empty hub token , HPR message skipped "));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

// A report command can come as soon as the exchange runs, before start-up starts the service.
TEST_F(HprServiceTest, ReportAskedForBeforeStartGoesToTheConfiguredEndpoint) {
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();
  // The service is not started, yet the endpoint and token from the configuration are already
  // used.
  ASSERT_TRUE(svc.SendHprToCloud());
  ASSERT_EQ(srv_.RequestCount(), 1u);
  EXPECT_EQ(srv_.Requests()[0].path, "/hubs/hub-1/report");
  EXPECT_EQ(srv_.Requests()[0].Header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(cap_.Contains("<hpr> Error sending HPR message"));
}

TEST_F(HprServiceTest, BearerTokenOnlyOverHttps) {
  WriteConfig(-1, "http://127.0.0.1:" + std::to_string(srv_.port()) + "/hubs");
  ASSERT_TRUE(config_->LoadFile());
  hprService& svc = Make();
  ASSERT_TRUE(svc.Start());
  auto st = svc.SendHprToCloud();
  ASSERT_FALSE(st);
  EXPECT_TRUE(cap_.Contains("<hpr> Error sending HPR message . Err:"));
  EXPECT_EQ(srv_.RequestCount(), 0u);
  ExpectTokenNeverLogged();
}

// Keeps what it is asked to post and fails it as a dropped connection would.
class RefusingHttp : public HttpClient {
 public:
  // What one post asked for: the address and the headers.
  struct Sent {
    std::string url;
    HttpHeaders headers;
  };
  // Records the address and headers under the lock, then fails every post with the same text.
  Result<corvane::HttpResponse> Post(std::string_view url, const HttpHeaders& headers,
                                     std::string_view) override {
    std::lock_guard lock(mu_);
    posts_.push_back({std::string(url), headers});
    return Fail("connection reset by peer");
  }
  // The report never issues a GET; any GET fails.
  Result<corvane::HttpResponse> Get(std::string_view, const HttpHeaders&) override {
    return Fail("not expected");
  }
  std::vector<Sent> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> posts_;
};

// The injected client replaces the real connection. The fake server sees nothing, and the client's
// failure text is returned and logged unchanged.
TEST_F(HprServiceTest, TheGivenHttpClientCarriesTheReport) {
  auto http = std::make_shared<RefusingHttp>();
  WriteConfig(-1);
  ASSERT_TRUE(config_->LoadFile());
  svc_ = NewHprService(loop_, broker_.uri(), broker_.user(), broker_.password(), diag_, *config_,
                       exits_.Fn(), Fast(), paths_, http, clock_);
  ASSERT_TRUE(svc_->Start());
  auto st = svc_->SendHprToCloud();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connection reset by peer");
  EXPECT_TRUE(cap_.Contains("<hpr> Error sending HPR message . Err:connection reset by peer"));
  auto posts = http->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, srv_.Url("/hubs") + "/hub-1/report");
  // Exactly two headers: the content type first, then Authorization.
  ASSERT_EQ(posts[0].headers.size(), 2u);
  EXPECT_EQ(posts[0].headers[0].value, "application/json");
  EXPECT_EQ(posts[0].headers[1].name, "Authorization");
  EXPECT_EQ(posts[0].headers[1].value, std::string("Bearer ") + kToken);
  EXPECT_EQ(srv_.RequestCount(), 0u);
  ExpectTokenNeverLogged();
}

}  // namespace
}  // namespace corvane::integration
