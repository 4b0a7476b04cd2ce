#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "integration/site_struct.hpp"
#include "site_fake_core.hpp"
#include "site_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/log_hook.hpp"
#include "support/mosquitto.hpp"
#include "support/mqtt_peer.hpp"
#include "support/pki.hpp"
#include "utils/task.hpp"

namespace corvane::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCoreService;
using testing::Ops;
using testing::Runs;

class SiteStructTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    setupLog_ = std::make_unique<testing::LogCapture>();
    trust_ = std::make_unique<testing::ScopedCaTrust>(pki_->CaCert());
    cloud_ = std::make_unique<testing::FakeHttpsServer>(*pki_);
    cloud_->SetHandler(testing::CloudState({{"devices", {"1", "999"}}, {"Room", {"1"}}}));
    broker_ = std::make_unique<testing::MosquittoBroker>();
    core_ = std::make_unique<FakeCoreService>(*broker_,
                                              FakeCoreService::LoadFixture("site_param.json"));
    watcher_ = std::make_unique<testing::MqttPeer>(*broker_);
    watcher_->Subscribe(kSyncReportTopic);

    zelk::TransportTimings tt;
    tt.startRetryUnit = 100ms;
    mqt_ = zelk::NewMqttTransport(broker_->uri(), kSiteStructClientId, broker_->user(),
                                  broker_->password(), true, 1, 1, tt);
    ASSERT_TRUE(mqt_->Start().has_value());
    diag_ = std::make_shared<metrics::Diagnostics>();
    StartIntegration("hub-1");
  }

  // A started integration for `hubId` in place of the current one.
  void StartIntegration(const std::string& hubId) {
    site_.reset();
    SiteStructTimings t;
    t.batchingTime = 200ms;
    t.monitorTick = 50ms;
    t.httpTimeout = 10s;
    t.api.reloadPauseUnit = 50ms;
    t.api.sync.second = 400ms;
    site_ = std::make_unique<SiteStructIntegration>(cloud_->Url("/graphql"), mqt_, hubId, "site-1",
                                                    diag_, t);
    site_->Start();
    site_->Reconfigure(cloud_->Url("/graphql"), hubId, "site-1", "token-xyz");
  }

  // Application ids of the addApplication requests from request `from` on.
  std::vector<std::string> AddedApps(size_t from = 0) const {
    std::vector<std::string> apps;
    auto reqs = cloud_->Requests();
    for (size_t i = from; i < reqs.size(); ++i) {
      if (testing::OpName(reqs[i]) == "addApplication") {
        apps.push_back(json::parse(reqs[i].body)["variables"]["application"]["id"]);
      }
    }
    return apps;
  }

  void TearDown() override {
    site_.reset();
    mqt_->Stop();
  }

  // Sync reports seen by the watcher within `wait`.
  int Reports(std::chrono::milliseconds wait) {
    int n = 0;
    while (auto m = watcher_->NextOn(kSyncReportTopic, wait)) {
      if (m->payload.find("evt.site.sync_report") != std::string::npos) ++n;
    }
    return n;
  }

  static testing::TestPki* pki_;
  std::unique_ptr<testing::LogCapture> setupLog_;  // from before the integration starts
  std::unique_ptr<testing::ScopedCaTrust> trust_;
  std::unique_ptr<testing::FakeHttpsServer> cloud_;
  std::unique_ptr<testing::MosquittoBroker> broker_;
  std::unique_ptr<FakeCoreService> core_;
  std::unique_ptr<testing::MqttPeer> watcher_;
  std::shared_ptr<zelk::MqttTransport> mqt_;
  std::shared_ptr<metrics::Diagnostics> diag_;
  std::unique_ptr<SiteStructIntegration> site_;
};
testing::TestPki* SiteStructTest::pki_ = nullptr;

TEST_F(SiteStructTest, BootFullSyncOrderReportAndDoneHandler) {
  Event done;
  site_->SetBootSyncDoneHandler([&] { done.Set(); });
  ASSERT_TRUE(site_->SiteSync("boot").has_value());
  ASSERT_TRUE(done.WaitFor(20s));
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 70));
  EXPECT_EQ(Runs(Ops(*cloud_)),
            "q:devices deleteDevice addDevice*40 q:Room addLocation*9 q:Area addLocation*3 "
            "q:things addThing*10 addApplication*4 addGatewayService");
  auto reqs = cloud_->Requests();
  EXPECT_EQ(json::parse(reqs[1].body)["variables"]["device"], "999");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("authorization"), "Bearer token-xyz");
  EXPECT_EQ(AddedApps(), (std::vector<std::string>{"morv-modes", "morv-shortcuts", "morv-timers",
                                                   "morv-triggers"}));
  EXPECT_EQ(Reports(2s), 1);
  // The cache load asks for every component; it may come before or after the full-sync request.
  const std::vector<std::string> all{"thing",    "device", "room", "area",
                                     "shortcut", "house",  "mode", "timer"};
  auto gets = core_->Gets();
  EXPECT_NE(std::find(gets.begin(), gets.end(), all), gets.end());
}

TEST_F(SiteStructTest, AnswerWithoutUsableSiteIsSkipped) {
  testing::LogCapture cap;
  bool called = false;
  site_->SetBootSyncDoneHandler([&] { called = true; });
  const json answers[] = {
      {{"success", false}, {"param", {{"device", json::array()}, {"room", json::array()}}}},
      {{"success", true}},
      {{"success", true}, {"param", {{"device", "x"}, {"room", 5}, {"area", nullptr}}}},
  };
  int n = 0;
  for (const auto& a : answers) {
    core_->SetAnswer([a](const auto&) { return a; });
    ASSERT_TRUE(site_->SiteSync("boot").has_value());
    ++n;
    for (int i = 0; i < 200 && cap.Count("<site-struct> Full-site-sync answer skipped") <
                                   static_cast<size_t>(n);
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(cap.Count("<site-struct> Full-site-sync answer skipped"), static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud_->RequestCount(), 0u);
  EXPECT_FALSE(called);
  EXPECT_GE(diag_->SiteStructStats().ErrorsCnt, 3);
}

TEST_F(SiteStructTest, SiteWithoutModesSkipsOnlyTheModesApplication) {
  json site = FakeCoreService::LoadFixture("site_param.json");
  site["shortcut"] = json::array();
  site["timer"] = json::array();
  struct Case {
    const char* name;
    bool modesKey;
  };
  for (const Case c : {Case{"no mode list", false}, Case{"empty mode list", true}}) {
    SCOPED_TRACE(c.name);
    if (c.modesKey)
      site["mode"] = json::array();
    else
      site.erase("mode");
    core_->SetSite(site);
    size_t before = cloud_->RequestCount();
    ASSERT_TRUE(site_->SiteSync("full").has_value());
    ASSERT_TRUE(testing::WaitSettled(*cloud_, before + 68));
    EXPECT_EQ(Runs(Ops(*cloud_, before)),
              "q:devices deleteDevice addDevice*40 q:Room addLocation*9 q:Area addLocation*3 "
              "q:things addThing*10 addApplication*3 addGatewayService");
    EXPECT_EQ(AddedApps(before),
              (std::vector<std::string>{"morv-shortcuts", "morv-timers", "morv-triggers"}));
    auto reqs = cloud_->Requests();
    for (size_t i = before; i < reqs.size(); ++i) {
      auto app = json::parse(reqs[i].body)["variables"]["application"];
      if (app.is_object() && app["id"] != "morv-triggers") {
        EXPECT_EQ(app["config"].dump(),
                  app["id"] == "morv-shortcuts" ? R"({"shortcuts":null})" : R"({"timers":null})");
      }
    }
  }
}

TEST_F(SiteStructTest, FullSyncWithoutHubIdFailsTheSyncStepsOnly) {
  testing::LogCapture cap;
  diag_ = std::make_shared<metrics::Diagnostics>();
  StartIntegration("");
  ASSERT_TRUE(site_->SiteSync("full").has_value());
  ASSERT_TRUE(cap.WaitFor("error adding gateway service: hubid not configured", 10s));
  for (const char* line : {"<site-struct> Sync device Error: hubid not configured",
                           "<site-struct> Sync room Error: hubid not configured",
                           "<site-struct> Sync areas Error: hubid not configured",
                           "<site-struct> Sync things Error: hubid not configured",
                           "<site-struct> Sync mode Error: hubid not configured",
                           "<site-struct> Sync shortcut Error: hubid not configured",
                           "<site-struct> Sync timers Error: hubid not configured",
                           "<site-struct> Sync triggers Error: hubid not configured"}) {
    EXPECT_TRUE(cap.Contains(line)) << line;
  }
  // Four sync steps and the gateway service count as failed, the four applications not.
  auto stats = diag_->SiteStructStats();
  EXPECT_EQ(stats.ErrorsCnt, 5);
  EXPECT_EQ(stats.UpdatesCnt, 4);
  EXPECT_EQ(stats.LastError, "hubid not configured");
  EXPECT_EQ(cloud_->RequestCount(), 0u);
}

TEST_F(SiteStructTest, SiteSyncWhileDisconnectedReturnsAndALaterOneWorks) {
  testing::LogCapture cap;
  // The link stops after the start's cache load: a subscription cut off by the stop would wait
  // out its 20 s time-out and hold up the later sync.
  ASSERT_TRUE(setupLog_->WaitFor("<site-struct> Site loaded to cache"));
  mqt_->Stop();
  const size_t gets = core_->Gets().size();
  EXPECT_TRUE(site_->SiteSync("boot").has_value());
  ASSERT_TRUE(cap.WaitFor("<site-struct> Executing site sync"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core_->Gets().size(), gets);  // the request is lost, nothing waits for it

  ASSERT_TRUE(mqt_->Start().has_value());
  ASSERT_TRUE(site_->SiteSync("full").has_value());
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 68));
  // The later sync asked for the whole site; smaller gets (modes and the like) may follow it.
  auto all = core_->Gets();
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(gets), all.end(),
                          [](const auto& g) { return g.size() == 8u; }));
}

TEST_F(SiteStructTest, MissingKindIsNotSynced) {
  testing::LogCapture cap;
  bool called = false;
  site_->SetBootSyncDoneHandler([&] { called = true; });
  json site = FakeCoreService::LoadFixture("site_param.json");
  site.erase("area");
  site.erase("shortcut");
  core_->SetSite(site);
  ASSERT_TRUE(site_->SiteSync("boot").has_value());
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 60));
  EXPECT_EQ(Runs(Ops(*cloud_)),
            "q:devices deleteDevice addDevice*40 q:Room addLocation*9 q:things addThing*10 "
            "addApplication*3 addGatewayService");
  EXPECT_TRUE(cap.Contains("No readable area list"));
  EXPECT_FALSE(called);
}

TEST_F(SiteStructTest, ChangeTableRows) {
  json room = {{"id", 2}, {"alias", "Kitchen"}, {"client", {{"name", "Kitchen"}}}};
  json device = {{"id", 7}, {"services", {{"s", {{"addr", "/rt:dev/rn:zw/ad:1/sv:s/ad:7_0"}}}}}};
  struct Row {
    const char* name;
    json notify;
    std::string want;
  };
  const Row rows[] = {
      {"1 add area",
       {{"cmd", "add"}, {"component", "area"}, {"param", {{"id", 9}}}},
       "addLocation"},
      {"2 add room", {{"cmd", "add"}, {"component", "room"}, {"param", room}}, "addLocation"},
      {"3 add thing", {{"cmd", "add"}, {"component", "thing"}, {"param", {{"id", 3}}}}, "addThing"},
      {"4 add device", {{"cmd", "add"}, {"component", "device"}, {"param", device}}, "addDevice"},
      {"5 edit area",
       {{"cmd", "edit"}, {"component", "area"}, {"param", {{"id", 9}}}},
       "editLocation"},
      {"6 edit room triggers",
       {{"cmd", "edit"}, {"component", "room"}, {"param", room}, {"changes", {{"triggers", 1}}}},
       "editApplication"},
      {"6 edit room other",
       {{"cmd", "edit"}, {"component", "room"}, {"param", room}, {"changes", {{"alias", 1}}}},
       "editLocation"},
      {"7 edit thing",
       {{"cmd", "edit"}, {"component", "thing"}, {"param", {{"id", 3}}}},
       "editThing"},
      {"8 edit device",
       {{"cmd", "edit"}, {"component", "device"}, {"param", device}},
       "editDevice editApplication*4"},
      {"9 delete area",
       {{"cmd", "delete"}, {"component", "area"}, {"id", 3}},
       "deleteLocation editLocation*9"},
      {"11 delete thing",
       {{"cmd", "delete"}, {"component", "thing"}, {"id", "7"}},
       "deleteThing editApplication*4"},
      {"12 delete device", {{"cmd", "delete"}, {"component", "device"}}, "deleteDevice"},
      {"13 set timer", {{"cmd", "set"}, {"component", "timer"}}, "editApplication"},
      {"14 edit shortcut",
       {{"cmd", "edit"}, {"component", "shortcut"}, {"param", {{"id", 1}}}},
       "editApplication"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = cloud_->RequestCount();
    core_->Notify(row.notify);
    size_t want = 1;
    for (char ch : row.want) want += ch == ' ';
    if (auto p = row.want.find('*'); p != std::string::npos)
      want += std::stoul(row.want.substr(p + 1)) - 1;
    ASSERT_TRUE(testing::WaitSettled(*cloud_, before + want));
    EXPECT_EQ(Runs(Ops(*cloud_, before)), row.want);
  }
  auto reqs = cloud_->Requests();
  // Row 11: a text id is sent as it came; row 12: no id gives the empty text.
  bool sawThing = false, sawDevice = false;
  for (const auto& r : reqs) {
    auto v = json::parse(r.body)["variables"];
    if (testing::OpName(r) == "deleteThing") sawThing = v["thing"] == "7";
    if (testing::OpName(r) == "deleteDevice") sawDevice = v["device"] == "";
  }
  EXPECT_TRUE(sawThing);
  EXPECT_TRUE(sawDevice);
}

TEST_F(SiteStructTest, RoomDeleteRequestsFullSyncAndModesWithoutModesSendNothing) {
  core_->SetAnswer([](const std::vector<std::string>& comps) {
    if (comps.size() == 8) return json{{"success", false}};  // keep the full sync out of it
    return json{{"success", true}, {"param", {{"mode", json::array()}}}};
  });
  core_->Notify({{"cmd", "delete"}, {"component", "room"}, {"id", 4.0}});
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 1));
  EXPECT_EQ(Runs(Ops(*cloud_)), "deleteLocation");
  EXPECT_EQ(json::parse(cloud_->Requests()[0].body)["variables"]["location"], "4");
  for (int i = 0; i < 100 && core_->Gets().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(core_->Gets().back().size(), 8u);

  size_t gets = core_->Gets().size();
  core_->Notify({{"cmd", "edit"}, {"component", "mode"}, {"id", "away"}});
  for (int i = 0; i < 100 && core_->Gets().size() == gets; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core_->Gets().back(), std::vector<std::string>{"mode"});
  EXPECT_EQ(cloud_->RequestCount(), 1u);
}

TEST_F(SiteStructTest, BurstOfUpdatesGivesOneReport) {
  for (int i = 0; i < 5; ++i) {
    core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", i}});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 5));
  EXPECT_EQ(Reports(1500ms), 1);
  auto s = diag_->SiteStructStats();
  EXPECT_GE(s.UpdatesCnt, 5);
}

TEST_F(SiteStructTest, UpdateLandingAsTheReportGoesOutGetsAReportOfItsOwn) {
  // The monitor has found the burst settled and is about to report: an update lands right then.
  auto late = zelk::NewMessageFromBytes(
      *zelk::NewMessage(
           "evt.pd7.notify", "morvex", "object",
           zelk::ObjectValue(json{
               {"cmd", "edit"}, {"component", "area"}, {"param", {{"id", 9}, {"name", "Loft"}}}}))
           .SerializeToJson());
  ASSERT_TRUE(late.ok());
  testing::LogHook hook;
  hook.Once("<site-struct> sending confirmation",
            [&] { site_->HandleMessage(quorvel::kMorvexEvtTopic, &*late.msg); });
  core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", 3}});
  ASSERT_TRUE(hook.Fired(10s));
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 2));
  EXPECT_EQ(Runs(Ops(*cloud_)), "deleteDevice editLocation");
  EXPECT_EQ(Reports(1500ms), 2);
}

TEST_F(SiteStructTest, DeviceLookupFromTheCache) {
  std::optional<quorvel::Device> d;
  for (int i = 0; i < 100 && !d; ++i) {
    d = site_->GetDeviceByServiceAddress("/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:40");
    if (!d) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID, 31);
  EXPECT_FALSE(site_->GetDeviceByServiceAddress("/rt:dev/rn:zw/ad:1/sv:nothing/ad:1").has_value());
}

TEST_F(SiteStructTest, ClientReplacedDuringASlowLoadKeepsFollowingNotifications) {
  testing::LogCapture cap;
  bool loaded = false;  // by the first start
  for (int i = 0; i < 200 && !loaded; ++i) {
    loaded = site_->GetSite().has_value();
    if (!loaded) std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(loaded);
  // A start whose cache load waits for an answer that never comes ...
  core_->SetSilent(true);
  size_t gets = core_->Gets().size();
  site_->Start();
  for (int i = 0; i < 100 && core_->Gets().size() == gets; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(core_->Gets().size(), gets);
  // ... is followed by another start, whose client loads at once. The first client lives on
  // until its request has timed out, and is let go only then.
  core_->SetSilent(false);
  cap.Clear();
  site_->Start();
  ASSERT_TRUE(cap.WaitFor("<site-struct> Error reloading cache: request timed out"));
  std::this_thread::sleep_for(300ms);

  const std::string addr = "/rt:dev/rn:zw/ad:1/sv:test/ad:500";
  core_->Notify({{"cmd", "add"},
                 {"component", "device"},
                 {"param", {{"id", 500}, {"services", {{"test", {{"addr", addr}}}}}}}});
  std::optional<quorvel::Device> d;
  for (int i = 0; i < 100 && !d; ++i) {
    d = site_->GetDeviceByServiceAddress(addr);
    if (!d) std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(d.has_value()) << "the cache no longer follows the core service";
  EXPECT_EQ(d->ID, 500);
}

TEST(SiteStructNoCore, GetSiteReloadLimits) {
  testing::MosquittoBroker broker;
  zelk::TransportTimings tt;
  tt.startRetryUnit = 100ms;
  auto mqt = zelk::NewMqttTransport(broker.uri(), kSiteStructClientId, broker.user(),
                                    broker.password(), true, 1, 1, tt);
  ASSERT_TRUE(mqt->Start().has_value());
  SiteStructTimings t;
  t.api.reloadPauseUnit = 10ms;
  t.api.sync.second = 20ms;
  SiteStructIntegration site("https://127.0.0.1:1/graphql", mqt, "hub-1", "site-1", nullptr, t);
  EXPECT_EQ(site.GetSite().error().text(), "quorvel api not initialized");
  site.Start();
  // The start-up loader runs first; wait for it to give up.
  Result<quorvel::SiteSnapshot> r = Fail("");
  int reloading = 0;
  for (int i = 0; i < 400; ++i) {
    r = site.GetSite();
    if (r.error().text() == "empty cache,reloading") ++reloading;
    if (r.error().text() == "site can't be loaded to cache,op skipped") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r.error().text(), "site can't be loaded to cache,op skipped");
  EXPECT_EQ(reloading, 11);
  mqt->Stop();
}

}  // namespace
}  // namespace corvane::integration
