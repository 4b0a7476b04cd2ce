#pragma once
// A configured MessageExchange over in-memory broker clients on an event loop whose clock moves
// only when a test says so, with a configuration file in a temp dir and short timings.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "msgex/exchange.hpp"
#include "msgex/exchange_config.hpp"
#include "quorvel/site.hpp"
#include "session/memory_client.hpp"
#include "support/manual_loop.hpp"
#include "support/tempdir.hpp"
#include "utils/shared_snapshot.hpp"
#include "utils/task.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex::test {

using namespace std::chrono_literals;

// A site mirror holding a real index of a small site; a test may swap the index or make the
// port itself throw.
class FakeSite : public SiteStructure {
 public:
  FakeSite() : index(std::make_shared<const quorvel::DeviceIndex>(TestSite())) {}
  bool IsRunning() const override { return running; }
  void SiteSync(const std::string& v) override { synced.push_back(v); }
  std::shared_ptr<const quorvel::DeviceIndex> DeviceIndex() const override {
    if (boom) throw std::runtime_error("boom");
    return index.load();
  }
  uint64_t DeviceIndexVersion() const override { return version.load(); }
  // A new snapshot, as the mirror publishes one (null: none to be had).
  void SetIndex(std::shared_ptr<const quorvel::DeviceIndex> i) {
    index.store(std::move(i));
    ++version;
  }
  // The next look-up throws.
  void Boom(bool on) {
    boom = on;
    ++version;
  }

  // Device 12 (room 4, thing 7) at ".../sv:meter_elec/ad:3_0", whose service "test" (the
  // test messages' service) has the role "main" and "meter_elec" another; device 13 without
  // room, thing or role at ".../ad:2/sv:sensor/ad:1".
  static quorvel::Site TestSite() {
    quorvel::Site s;
    quorvel::Device& full = s.Devices.emplace_back();
    full.ID = 12;
    full.Room = 4;
    full.ThingID = 7;
    full.Service["meter_elec"].Addr = "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0";
    full.Service["meter_elec"].Props = {{"thing_role", "other"}};
    full.Service["test"].Addr = "/rt:dev/rn:zw/ad:1/sv:test/ad:3_0";
    full.Service["test"].Props = {{"thing_role", "main"}};
    quorvel::Device& bare = s.Devices.emplace_back();
    bare.ID = 13;
    bare.Service["sensor"].Addr = "/rt:dev/rn:zw/ad:2/sv:sensor/ad:1";
    return s;
  }

  bool running = true;
  std::vector<std::string> synced;

 private:
  std::atomic<bool> boom{false};
  std::atomic<uint64_t> version{1};
  SharedSnapshot<quorvel::DeviceIndex> index;
};

class FakeAuth : public HubAuthTokenSource {
 public:
  Result<std::string> GetHubAuthToken() override {
    ++calls;
    called.Set();
    // Like the real fetch, which waits for the cloud's answer.
    if (hold) released.Wait();
    return std::string("jwt-token-1");
  }
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  Event called;
  Event released;
};

class FakeHpr : public HprControl {
 public:
  void UpdateHprInterval(int64_t s) override { interval = s; }
  Status SendHprToCloud() override {
    ++sends;
    sent.Set();
    return {};
  }
  std::atomic<int64_t> interval{0};
  std::atomic<int> sends{0};
  Event sent;
};

struct ExchangeFixture : ::testing::Test {
  testing::TempDir dir;
  app::Lifecycle lifecycle;
  testing::ManualLoop ml;
  std::shared_ptr<metrics::Diagnostics> diag = std::make_shared<metrics::Diagnostics>();
  std::shared_ptr<testing::MemoryClient> local =
      std::make_shared<testing::MemoryClient>(ml.loop, "local");
  std::shared_ptr<testing::MemoryClient> cloud =
      std::make_shared<testing::MemoryClient>(ml.loop, "cloud");
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::shared_ptr<FakeHpr> hpr = std::make_shared<FakeHpr>();
  std::shared_ptr<FakeSite> site = std::make_shared<FakeSite>();
  std::shared_ptr<app::Config> config;
  std::vector<int> exits;
  std::mutex exitMu;
  std::unique_ptr<MessageExchange> mex;

  static ExchangeTimings Short() {
    ExchangeTimings t;
    t.cloudWaitPoll = 10ms;
    t.startSettle = 1ms;
    t.restartDelay = 1ms;
    return t;
  }

  std::string ConfigJson() const {
    return ExchangeConfig(1, 2, dir.path(), dir.File("keys.json")).dump();
  }

  void SetUp() override {
    // Coalesced saves wait on the loop's clock, which moves only when a test says so.
    config = std::make_shared<app::Config>(dir.Write("corvane.json", ConfigJson()), lifecycle,
                                           app::CloudEndpoints{}, HubPaths{}, app::ConfigTimings{},
                                           ml.clock);
    ASSERT_TRUE(config->LoadFile());
    config->ConfigureRoutes();
    mex = std::make_unique<MessageExchange>(
        ml.loop, lifecycle, diag, auth, hpr,
        [this](int status) {
          std::lock_guard lk(exitMu);
          exits.push_back(status);
        },
        Short());
    mex->SetConfigs(config);
    mex->Configure(local, cloud, "site-42", "hub-1");
  }
  void TearDown() override {
    auth->released.Set();
    mex.reset();
  }

  std::vector<int> Exits() {
    std::lock_guard lk(exitMu);
    return exits;
  }

  static app::Route Route(int type, std::string topic, std::string prefix) {
    app::Route r;
    r.Type = type;
    r.TypeName = type == 1 ? "cloud-to-local" : type == 2 ? "local-to-cloud" : "full-sync";
    r.Topic = std::move(topic);
    r.RemotePrefix = std::move(prefix);
    r.RemoteQos = 1;
    r.LocalQos = 1;
    r.IsDefault = true;
    return r;
  }

  static std::string Msg(const std::string& type, const std::string& valueType,
                         zelk::ZelkValue value, const std::string& respTo = "",
                         const std::string& uid = "") {
    auto m = zelk::NewMessage(type, "test", valueType, std::move(value));
    m.ResponseToTopic = respTo;
    if (!uid.empty()) m.UID = uid;
    return *m.SerializeToJson();
  }
  static std::string ObjMsg(const std::string& type, const std::string& json,
                            const std::string& respTo = "") {
    auto m = zelk::NewObjectMessage(type, "test", zelk::ObjectValue::FromJsonText(json));
    m.ResponseToTopic = respTo;
    return *m.SerializeToJson();
  }
  static zelk::ZelkMessage Parse(const std::string& bytes) {
    auto p = zelk::NewMessageFromBytes(bytes);
    EXPECT_TRUE(p.ok()) << bytes;
    return p.msg ? *p.msg : zelk::ZelkMessage{};
  }
};

}  // namespace corvane::msgex::test
