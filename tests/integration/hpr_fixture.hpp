#pragma once
// The report service's fixture: a real broker with a sysorm stand-in, the HTTPS fake as the
// report endpoint, a configuration file in a temp dir, exits recorded instead of taken, and a
// manual clock for the report timer and the pause before an exit.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "integration/fake_sysorm.hpp"
#include "integration/hpr_service.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/tempdir.hpp"
#include "utils/chan.hpp"
#include "utils/event_loop.hpp"
#include "utils/log.hpp"

namespace corvane::integration::hprtest {

using namespace std::chrono_literals;
using testing::HttpResponse;

inline constexpr const char* kToken = "hpr-secret-bearer-token";
using TaskQueue = Chan<client::BrokerMessage>;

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
inline nlohmann::json Task(const std::string& topic, const zelk::ZelkMessage& m) {
  return {{"guid", "t-1"},  {"serial", "s"},
          {"topic", topic}, {"payload", *m.SerializeToJson()},
          {"state", "new"}, {"createdAt", "2024-03-05T14:07:09Z"}};
}

inline zelk::ZelkMessage Command(const std::string& type, const std::string& service,
                                 zelk::ZelkValue v, const std::string& valType) {
  return zelk::NewMessage(type, service, valType, std::move(v));
}

inline HttpResponse Answer(int status, std::vector<nlohmann::json> tasks) {
  return HttpResponse{.status = status, .body = nlohmann::json(std::move(tasks)).dump()};
}

class HprServiceTest : public ::testing::Test {
 protected:
  HprServiceTest() {
    spdlog::set_level(spdlog::level::trace);
    loop_.Start();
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

  // The report timer keeps its real lengths (it runs on the manual clock); what waits for I/O
  // is shortened.
  HprTimings Fast() const {
    HprTimings t;
    t.httpTimeout = 3s;
    t.sysorm.second = 10ms;  // a silent sysorm costs 0.6 s
    return t;
  }
  hprService& Make(HprTimings t) {
    svc_ = NewHprService(loop_, broker_.uri(), broker_.user(), broker_.password(), diag_, *config_,
                         exits_.Fn(), t, paths_, nullptr, clock_);
    svc_->SetTaskSink([q = queue_](client::BrokerMessage m) { return q->try_send(std::move(m)); });
    return *svc_;
  }
  hprService& Make() { return Make(Fast()); }
  // Started with the timer off, so that only the test's own calls make reports.
  hprService& StartDisabled() {
    WriteConfig(-1);
    EXPECT_TRUE(config_->LoadFile());
    hprService& svc = Make();
    EXPECT_TRUE(svc.Start());
    return svc;
  }
  // Once the scheduler waits for `at`: one nanosecond before it nothing has been reported
  // beyond `n - 1` requests, at `at` the `n`th request comes.
  void ReportAt(Clock::SteadyTime at, size_t n) {
    ASSERT_TRUE(clock_.AwaitDeadline(at)) << "no report armed at +" << (at - start_) / 1ms << " ms";
    clock_.AdvanceTo(at - 1ns);
    EXPECT_EQ(srv_.RequestCount(), n - 1);
    clock_.AdvanceTo(at);
    ASSERT_TRUE(srv_.WaitForRequests(n));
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
  testing::ManualClock clock_;
  const Clock::SteadyTime start_ = clock_.Now();
  // The exchange's cloud queue as the tasks reach it.
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>(20);
  EventLoop loop_{"hpr-test"};  // the service's bus connection; outlives it
  std::unique_ptr<hprService> svc_;
};

// Runs `f` and insists that it comes back: a call that hangs means the scheduler spins holding
// the service's lock, from which no later step (not even the fixture's Stop) could recover.
template <class F>
inline void ReturnsPromptly(const std::string& what, F&& f) {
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

}  // namespace corvane::integration::hprtest
