#include "integration/hpr_service.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "integration/fake_sysorm.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/tempdir.hpp"
#include "utils/log.hpp"

namespace corvane::integration {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;

constexpr const char* kToken = "hpr-secret-bearer-token";

// Records exits instead of ending the test process.
class ExitRecorder {
 public:
  ExitFn Fn() {
    return [this](int status) {
      std::lock_guard lock(mu_);
      statuses_.push_back(status);
      cv_.notify_all();
    };
  }
  std::optional<int> Wait(std::chrono::milliseconds d = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return !statuses_.empty(); })) return std::nullopt;
    return statuses_.front();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return statuses_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
};

// A task of the endpoint's answer.
nlohmann::json Task(const std::string& topic, const zelk::ZelkMessage& m) {
  return {{"guid", "t-1"},  {"serial", "s"},
          {"topic", topic}, {"payload", *m.SerializeToJson()},
          {"state", "new"}, {"createdAt", "2024-03-05T14:07:09Z"}};
}

zelk::ZelkMessage Command(const std::string& type, const std::string& service, zelk::ZelkValue v,
                          const std::string& valType) {
  return zelk::NewMessage(type, service, valType, std::move(v));
}

HttpResponse Answer(int status, std::vector<nlohmann::json> tasks) {
  return HttpResponse{.status = status, .body = nlohmann::json(std::move(tasks)).dump()};
}

class HprServiceTest : public ::testing::Test {
 protected:
  HprServiceTest() {
    spdlog::set_level(spdlog::level::trace);
    model_ = dir_.Write("tressil.model", "  tressil-2\n");
    paths_.modelFile = model_;
    WriteConfig(3600);
    config_ = std::make_unique<app::Config>(dir_.File("corvane.json"), lifecycle_);
    EXPECT_TRUE(config_->LoadFile());
    config_->SetAuthToken(kToken);
    diag_.SetAppState("RUNNING");
    diag_.MqttTxMsg += 3;
  }
  ~HprServiceTest() override {
    if (svc_) svc_->Stop();
  }

  void WriteConfig(int64_t interval, const std::string& endpoint = "") {
    nlohmann::ordered_json c = {
        {"Brokers",
         {{{"Name", "local"},
           {"Host", "127.0.0.1"},
           {"Port", broker_.port()},
           {"Username", broker_.user()},
           {"Password", broker_.password()}},
          {{"Name", "awsiot"}, {"Host", "127.0.0.1"}, {"Port", 8883}}}},
        {"CloudTopicPrefix", "site-1"},
        {"HubId", "hub-1"},
        {"BackendVersion", 2},
        {"HubRegistrationUrlV2", "https://127.0.0.1:1/hubs/factory"},
        {"SiteStructApiUrl", "https://127.0.0.1:1/"},
        {"EnvName", "beta"},
        {"PublicKeyStorePath", dir_.File("keys.json")},
        {"HprInterval", interval},
        {"HprEndpoint", endpoint.empty() ? srv_.Url("/hubs") : endpoint},
        {"InternetConnectionChecker",
         {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
    dir_.Write("corvane.json", c.dump());
  }

  HprTimings Fast() const {
    HprTimings t;
    t.second = 20ms;
    t.firstReportDelay = 150ms;
    t.httpTimeout = 3s;
    t.exitDelay = 5ms;
    t.sysorm.second = 10ms;  // a silent sysorm costs 0.6 s
    return t;
  }
  hprService& Make() {
    svc_ = NewHprService(broker_.uri(), broker_.user(), broker_.password(), diag_, *config_,
                         exits_.Fn(), Fast(), paths_);
    svc_->SetTaskChannel(queue_);
    return *svc_;
  }
  // Started with the timer off, so that only the test's own calls make reports.
  hprService& StartDisabled() {
    WriteConfig(-1);
    EXPECT_TRUE(config_->LoadFile());
    hprService& svc = Make();
    EXPECT_TRUE(svc.Start());
    return svc;
  }
  nlohmann::ordered_json Body(size_t i) const {
    return nlohmann::ordered_json::parse(srv_.Requests().at(i).body);
  }
  std::vector<std::string> Keys(const nlohmann::ordered_json& j) const {
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
  void ExpectTokenNeverLogged() {
    for (const auto& line : cap_.Lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }

  testing::LogCapture cap_;
  testing::TempDir dir_{"hpr-test"};
  testing::TestPki pki_;
  testing::ScopedCaTrust trust_{pki_.CaCert()};
  testing::FakeHttpsServer srv_{pki_};
  testing::MosquittoBroker broker_;
  testing::FakeSysorm sysorm_{broker_};
  app::Lifecycle lifecycle_;
  std::unique_ptr<app::Config> config_;
  metrics::Diagnostics diag_;
  HubPaths paths_;
  std::string model_;
  ExitRecorder exits_;
  std::shared_ptr<client::BrokerMessageChan> queue_ =
      std::make_shared<client::BrokerMessageChan>(20);
  std::unique_ptr<hprService> svc_;
};

TEST_F(HprServiceTest, FirstReportAfterTheStartDelay) {
  testing::MqttPeer listener(broker_);
  listener.Subscribe(std::string(kHprEventTopic));
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(srv_.WaitForRequests(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, Fast().firstReportDelay);
  EXPECT_TRUE(cap_.Contains("<hpr> Starting HPR service . Report interval = 3600"));
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service started"));

  const testing::HttpRequest req = srv_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/hubs/hub-1/report");
  EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(req.Header("content-type"), "application/json");

  auto body = Body(0);
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"serial", "hub_model", "siteType", "publicIp", "uptime",
                                      "osName", "osVersion", "osKernelVersion", "cpuModelName",
                                      "wanConnections", "cvDiagnostics", "sysResourceUtilization",
                                      "hprInterval", "apps", "createdAt", "lastContact"}));
  EXPECT_EQ(body["hub_model"], "tressil-2");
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
  EXPECT_FALSE(body["wanConnections"][0].contains("guid"));
  EXPECT_EQ(body["apps"][0],
            nlohmann::ordered_json::parse(R"({"name":"morvex","ver":"2.4.1","upVer":"2.5.0"})"));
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
  auto msg = zelk::NewMessageFromBytes(event->payload);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg.msg->Type, "evt.corvane.hpr_report");
  EXPECT_EQ(msg.msg->Service, "corvane");
  EXPECT_EQ(msg.msg->ValueObj, req.body);

  ASSERT_TRUE(cap_.WaitFor("<hpr> Cloud endpoint response code = 200 OK"));
  ExpectTokenNeverLogged();
}

TEST_F(HprServiceTest, DiagnosticsOnlyWhenSysormIsSilent) {
  sysorm_.SilenceAll();
  std::filesystem::remove(model_);
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = StartDisabled();
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service is disabled"));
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
    while (queue_->try_recv()) {
    }
  }
  ExpectTokenNeverLogged();
}

TEST_F(HprServiceTest, TasksForTheExchangeGoToTheCloudQueue) {
  auto withTopic = Command("cmd.thing.do", "morvex", std::string("a"), "string");
  withTopic.Topic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2";
  auto noTopic = Command("cmd.app.get", "kestrel", std::string("b"), "string");
  srv_.Enqueue(Answer(200, {Task("ignored/topic", withTopic),
                            Task("pt:j1/mt:cmd/rt:app/rn:kestrel/ad:1", noTopic),
                            Task("", noTopic),  // no topic anywhere: dropped
                            {{"topic", "x"}, {"payload", "not a message"}}}));
  hprService& svc = StartDisabled();
  ASSERT_TRUE(svc.SendHprToCloud());

  auto first = queue_->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Topic, withTopic.Topic);
  EXPECT_EQ(first->Qos, 1);
  EXPECT_TRUE(first->IsFromHPR);
  auto parsed = zelk::NewMessageFromBytes(first->Payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.msg->UID, withTopic.UID);

  auto second = queue_->try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Topic, "pt:j1/mt:cmd/rt:app/rn:kestrel/ad:1");
  EXPECT_TRUE(second->IsFromHPR);
  EXPECT_FALSE(queue_->try_recv());
  EXPECT_EQ(cap_.Count("<hpr> HPR task is published to mex channel"), 2u);
  EXPECT_EQ(cap_.Count("<hpr> Preparing new task"), 4u);
}

TEST_F(HprServiceTest, FullQueueDropsTasks) {
  queue_ = std::make_shared<client::BrokerMessageChan>(1);
  ASSERT_TRUE(queue_->try_send(client::BrokerMessage{"busy", "x", 0, false}));
  auto task = Command("cmd.thing.do", "morvex", std::string("a"), "string");
  srv_.Enqueue(Answer(200, {Task("pt:j1/mt:cmd/rt:app/rn:a/ad:1", task),
                            Task("pt:j1/mt:cmd/rt:app/rn:b/ad:1", task)}));
  hprService& svc = StartDisabled();
  ASSERT_TRUE(svc.SendHprToCloud());
  EXPECT_EQ(cap_.Count("<hpr> HPT task can't be published . Queue is full"), 2u);
  EXPECT_EQ(queue_->size(), 1u);
}

TEST_F(HprServiceTest, NoTaskChannelDropsTheTasks) {
  auto restart = Command("cmd.corvane.restart", "corvane", std::monostate{}, "null");
  srv_.Enqueue(Answer(200, {Task("t", restart)}));
  hprService& svc = StartDisabled();
  svc.SetTaskChannel(nullptr);
  ASSERT_TRUE(svc.SendHprToCloud());
  EXPECT_EQ(cap_.Count("<hpr> Task channel is empty.New task was dropped "), 1u);
  EXPECT_EQ(exits_.Count(), 0u);
}

TEST_F(HprServiceTest, IntervalTaskChangesThePeriod) {
  auto interval = Command("cmd.corvane.update_hpr_interval", "corvane", int64_t{5}, "int");
  srv_.Enqueue(Answer(200, {Task("t", interval)}));
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();
  ASSERT_TRUE(svc.Start());
  // First report after the start delay, then every 5 "seconds" (100 ms) instead of 3600.
  ASSERT_TRUE(srv_.WaitForRequests(4, 8s));
  EXPECT_EQ(svc.ReportInterval(), 5);
  EXPECT_TRUE(cap_.Contains("<hpr> HPR interval is set to = 5"));
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFileText(dir_.File("corvane.json")))["HprInterval"],
            5);
  EXPECT_EQ(Body(3)["hprInterval"], 5);
}

TEST_F(HprServiceTest, IntervalUpdates) {
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();

  // Never started: the value is only kept.
  svc.UpdateHprInterval(5);
  EXPECT_EQ(svc.ReportInterval(), 5);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // Values that can't drive a timer are refused.
  for (int64_t bad : {0, -2, -3600}) {
    svc.UpdateHprInterval(bad);
    EXPECT_EQ(svc.ReportInterval(), 5) << bad;
  }
  EXPECT_EQ(cap_.Count("<hpr> HPR interval 0 refused, keeping 5"), 1u);
  EXPECT_EQ(config_->Snapshot().HprInterval, 5);

  // Disabled, then enabled again: one scheduler, first report after the start delay.
  svc.UpdateHprInterval(-1);
  ASSERT_TRUE(svc.Start());
  EXPECT_TRUE(cap_.Contains("<hpr> HPR service is disabled"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv_.RequestCount(), 0u);
  for (int i = 0; i < 3; ++i) {
    svc.UpdateHprInterval(5);
    svc.UpdateHprInterval(-1);
  }
  svc.UpdateHprInterval(10);  // 200 ms
  ASSERT_TRUE(srv_.WaitForRequests(4, 8s));
  EXPECT_EQ(cap_.Count("<hpr> Another HRP request is already running"), 0u);
  svc.UpdateHprInterval(-1);
  ASSERT_TRUE(cap_.WaitFor("<hpr> HPR interval is set to = -1"));
  std::this_thread::sleep_for(1s);  // a report in flight may still finish
  size_t settled = srv_.RequestCount();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(srv_.RequestCount(), settled);
}

// Runs `f` and insists that it comes back: a call that hangs means the scheduler spins holding
// the service's lock, from which no later step (not even the fixture's Stop) could recover.
template <class F>
void ReturnsPromptly(const std::string& what, F&& f) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    f();
    done.set_value();
  });
  if (finished.wait_for(5s) == std::future_status::timeout) {
    std::fprintf(stderr, "%s did not return: the report scheduler is stuck\n", what.c_str());
    std::_Exit(1);
  }
  t.join();
}

constexpr int64_t kHuge = int64_t{1} << 55;
constexpr int64_t kMax = 30 * 24 * 3600;

TEST_F(HprServiceTest, LongIntervalsAndBadSiteIdsAreRefusedAtEveryEntry) {
  const std::string saved = testing::ReadFileText(dir_.File("corvane.json"));
  struct Case {
    std::string name;
    std::function<void(hprService&)> enter;
  } cases[] = {
      {"interval update", [](hprService& s) { s.UpdateHprInterval(kHuge); }},
      {"interval update one past the maximum",
       [](hprService& s) { s.UpdateHprInterval(kMax + 1); }},
      {"interval task",
       [this](hprService& s) {
         srv_.Enqueue(Answer(200, {Task("t", Command("cmd.corvane.update_hpr_interval", "corvane",
                                                     kHuge, "int"))}));
         (void)s.SendHprToCloud();
       }},
      {"configuration task",
       [this](hprService& s) {
         srv_.Enqueue(Answer(
             200,
             {Task("t", zelk::NewObjectMessage("cmd.corvane.update_config", "corvane",
                                               nlohmann::ordered_json{{"HprInterval", kHuge}}))}));
         (void)s.SendHprToCloud();
       }},
      {"configuration task with a wildcard site id",
       [this](hprService& s) {
         srv_.Enqueue(
             Answer(200, {Task("t", zelk::NewObjectMessage(
                                        "cmd.corvane.update_config", "corvane",
                                        nlohmann::ordered_json{{"CloudTopicPrefix", "site/#"}}))}));
         (void)s.SendHprToCloud();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hprService& svc = Make();
    ASSERT_TRUE(svc.Start());
    ReturnsPromptly(c.name, [&] { c.enter(svc); });
    int64_t interval = 0;
    ReturnsPromptly(c.name + ", then reading the interval",
                    [&] { interval = svc.ReportInterval(); });
    EXPECT_EQ(interval, 3600);
    EXPECT_EQ(config_->Snapshot().HprInterval, 3600);
    EXPECT_EQ(config_->Snapshot().CloudTopicPrefix, "site-1");
    EXPECT_EQ(testing::ReadFileText(dir_.File("corvane.json")), saved);
    EXPECT_EQ(exits_.Count(), 0u);
    svc_->Stop();
    svc_.reset();
  }
  // The maximum itself is a usable period.
  hprService& svc = Make();
  svc.UpdateHprInterval(kMax);
  EXPECT_EQ(svc.ReportInterval(), kMax);
}

TEST_F(HprServiceTest, SchedulerArithmeticSaturates) {
  // A clock unit so long that unit x interval is beyond any 64-bit count of nanoseconds: the
  // next periodic report lies "forever" ahead, the first one still comes after its delay.
  HprTimings t = Fast();
  t.second = std::chrono::milliseconds::max() / 8;
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  svc_ = NewHprService(broker_.uri(), broker_.user(), broker_.password(), diag_, *config_,
                       exits_.Fn(), t, paths_);
  ReturnsPromptly("Start", [&] { ASSERT_TRUE(svc_->Start()); });
  ASSERT_TRUE(srv_.WaitForRequests(1, 8s));
  ReturnsPromptly("UpdateHprInterval", [&] { svc_->UpdateHprInterval(60); });
  ReturnsPromptly("ReportInterval", [&] { EXPECT_EQ(svc_->ReportInterval(), 60); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv_.RequestCount(), 1u);
  ReturnsPromptly("Stop", [&] { svc_->Stop(); });
}

TEST_F(HprServiceTest, ConcurrentTriggersMakeOneReport) {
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

TEST_F(HprServiceTest, RestartTaskEndsTheProcessWithStatusOne) {
  auto restart = Command("cmd.corvane.restart", "corvane", std::monostate{}, "null");
  auto after = Command("cmd.thing.do", "morvex", std::string("a"), "string");
  srv_.Enqueue(Answer(200, {Task("t", restart), Task("pt:j1/mt:cmd/rt:app/rn:a/ad:1", after)}));
  hprService& svc = StartDisabled();
  (void)svc.SendHprToCloud();
  EXPECT_EQ(exits_.Wait(), 1);
  EXPECT_TRUE(cap_.Contains("<hpr> Restart command from HPR. Restarting Corvane"));
  EXPECT_EQ(queue_->size(), 0u);
}

TEST_F(HprServiceTest, ConfigUpdateTaskSavesAndExitsWithZero) {
  auto bad = zelk::NewObjectMessage("cmd.corvane.update_config", "corvane",
                                    nlohmann::ordered_json{{"HprInterval", "soon"}});
  auto good = zelk::NewObjectMessage(
      "cmd.corvane.update_config", "corvane",
      nlohmann::ordered_json{{"HprInterval", 7}, {"CloudTopicPrefix", "site-2"}, {"LogLevel", ""}});
  srv_.Enqueue(Answer(200, {Task("t", bad), Task("t", good)}));
  hprService& svc = StartDisabled();
  (void)svc.SendHprToCloud();
  EXPECT_TRUE(cap_.Contains("<hpr> Incompatible config update request "));
  EXPECT_EQ(exits_.Wait(), 0);
  EXPECT_TRUE(cap_.Contains("<hpr> Restarting Corvane"));
  auto saved = nlohmann::json::parse(testing::ReadFileText(dir_.File("corvane.json")));
  EXPECT_EQ(saved["HprInterval"], 7);
  EXPECT_EQ(saved["CloudTopicPrefix"], "site-2");
  EXPECT_EQ(saved["HubId"], "hub-1");
  EXPECT_EQ(queue_->size(), 0u);
}

TEST_F(HprServiceTest, EmptyTokenSkipsTheReportButConnects) {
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

}  // namespace
}  // namespace corvane::integration
