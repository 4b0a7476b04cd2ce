/*
 * Integration tests for SiteStructIntegration. The fixture runs a fake HTTPS GraphQL cloud trusted
 * through a test CA, a broker, the fake core service, a watcher on the sync-report topic and an
 * integration on its own MQTT transport. Tests start site syncs or publish core notifications,
 * then check the sequence of cloud operations, the core's gets, log lines, diagnostics counters,
 * sync reports and the published device index. A final test without a fixture runs the integration
 * with no core service, to check the limit on on-demand cache reloads.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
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
  // One PKI serves the whole suite and is freed in TearDownTestSuite.
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    setupLog_ = std::make_unique<testing::LogCapture>();
    // The test CA is trusted while the test runs, so the integration accepts the fake server's
    // certificate.
    trust_ = std::make_unique<testing::ScopedCaTrust>(pki_->CaCert());
    cloud_ = std::make_unique<testing::FakeHttpsServer>(*pki_);
    // The cloud already knows devices "1" and "999" and room "1", so a full sync starts by
    // deleting device 999.
    cloud_->SetHandler(testing::CloudState({{"devices", {"1", "999"}}, {"Room", {"1"}}}));
    broker_ = std::make_unique<testing::MosquittoBroker>();
    core_ = std::make_unique<FakeCoreService>(*broker_,
                                              FakeCoreService::LoadFixture("site_param.json"));
    watcher_ = std::make_unique<testing::MqttPeer>(*broker_);
    // Subscribed before the integration starts, so the first report is not missed.
    watcher_->Subscribe(kSyncReportTopic);

    zelk::TransportTimings tt;
    tt.startRetryUnit = 100ms;
    loop_.Start();
    mqt_ = zelk::NewMqttTransport(loop_, broker_->uri(), kSiteStructClientId, broker_->user(),
                                  broker_->password(), true, 1, 1, tt);
    ASSERT_TRUE(mqt_->Start().has_value());
    diag_ = std::make_shared<metrics::Diagnostics>();
    // Started last, once the transport it needs is running.
    StartIntegration("hub-1");
  }

  // A started integration for `hubId` in place of the current one.
  void StartIntegration(const std::string& hubId) {
    // The old integration is destroyed before a new one is built on the same transport.
    site_.reset();
    SiteStructTimings t;
    // batchingTime is the quiet time after which updates are reported;
    // BurstOfUpdatesGivesOneReport relies on it being 200 ms.
    t.batchingTime = 200ms;
    t.monitorTick = 50ms;
    t.httpTimeout = 10s;
    t.api.reloadPauseUnit = 50ms;
    t.api.sync.second = 400ms;
    site_ = std::make_unique<SiteStructIntegration>(cloud_->Url("/graphql"), mqt_, hubId, "site-1",
                                                    diag_, t);
    site_->Start();
    // Every cloud request then carries this token as "Bearer token-xyz".
    site_->Reconfigure(cloud_->Url("/graphql"), hubId, "site-1", "token-xyz");
  }

  // Application ids of the addApplication requests from request `from` on.
  std::vector<std::string> AddedApps(size_t from = 0) const {
    std::vector<std::string> apps;
    auto reqs = cloud_->Requests();
    for (size_t i = from; i < reqs.size(); ++i) {
      if (testing::OpName(reqs[i]) == "addApplication") {
        // The application id is taken from the mutation's variables.
        apps.push_back(json::parse(reqs[i].body)["variables"]["application"]["id"]);
      }
    }
    return apps;
  }

  void TearDown() override {
    // The integration goes before the transport it publishes on.
    site_.reset();
    mqt_->Stop();
  }

  // Sync reports seen by the watcher within `wait`.
  int Reports(std::chrono::milliseconds wait) {
    int n = 0;
    // Drains messages until none arrives within `wait`, counting only sync reports.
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
  // Declared after the broker and peers, so it is destroyed before them but after mqt_.
  EventLoop loop_{"site-struct-test"};  // outlives the transport on it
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
  // The second request deletes device "999", which the cloud state lists besides "1".
  EXPECT_EQ(json::parse(reqs[1].body)["variables"]["device"], "999");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("authorization"), "Bearer token-xyz");
  EXPECT_EQ(AddedApps(), (std::vector<std::string>{"morv-modes", "morv-shortcuts", "morv-timers",
                                                   "morv-triggers"}));
  // A whole full sync yields exactly one report.
  EXPECT_EQ(Reports(2s), 1);
  // The cache load asks for every component; it may come before or after the full-sync request.
  const std::vector<std::string> all{"thing",    "device", "room", "area",
                                     "shortcut", "house",  "mode", "timer"};
  auto gets = core_->Gets();
  // The search is by value, so the full request can sit anywhere among the gets.
  EXPECT_NE(std::find(gets.begin(), gets.end(), all), gets.end());
}

TEST_F(SiteStructTest, AnswerWithoutUsableSiteIsSkipped) {
  testing::LogCapture cap;
  bool called = false;
  site_->SetBootSyncDoneHandler([&] { called = true; });
  // A failed answer, one without "param", and one whose lists are not arrays: each must be skipped
  // without touching the cloud.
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
    // Polls for up to 10 s until the nth skip line appears, so each answer is checked before the
    // next replaces it.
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
  // Each skipped answer counts at least one error.
  EXPECT_GE(diag_->SiteStructStats().ErrorsCnt, 3);
}

TEST_F(SiteStructTest, SiteWithoutModesSkipsOnlyTheModesApplication) {
  json site = FakeCoreService::LoadFixture("site_param.json");
  // Empty shortcut and timer lists are sent as null configs, as checked below.
  site["shortcut"] = json::array();
  site["timer"] = json::array();
  struct Case {
    const char* name;
    bool modesKey;
  };
  // Both without a "mode" key and with an empty mode list, only the morv-modes application is left
  // out.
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
      // morv-triggers is skipped here; the other applications must carry a null list.
      if (app.is_object() && app["id"] != "morv-triggers") {
        EXPECT_EQ(app["config"].dump(),
                  app["id"] == "morv-shortcuts" ? R"({"shortcuts":null})" : R"({"timers":null})");
      }
    }
  }
}

TEST_F(SiteStructTest, FullSyncWithoutHubIdFailsTheSyncStepsOnly) {
  testing::LogCapture cap;
  // Fresh diagnostics, so the counts below come from this integration alone.
  diag_ = std::make_shared<metrics::Diagnostics>();
  // An empty hub id makes every sync step fail before any cloud request.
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
  // Nothing reaches the cloud, not even the queries that start each step.
  EXPECT_EQ(cloud_->RequestCount(), 0u);
}

TEST_F(SiteStructTest, SiteSyncWhileDisconnectedReturnsAndALaterOneWorks) {
  testing::LogCapture cap;
  // The link stops after the start's cache load: a subscription cut off by the stop would wait
  // out its 20 s time-out and hold up the later sync.
  ASSERT_TRUE(setupLog_->WaitFor("<site-struct> Site loaded to cache"));
  // With the transport stopped, the sync request cannot reach the core.
  mqt_->Stop();
  const size_t gets = core_->Gets().size();
  // The call still returns success; the failure only shows in the logs and the missing get.
  EXPECT_TRUE(site_->SiteSync("boot").has_value());
  ASSERT_TRUE(cap.WaitFor("<site-struct> Executing site sync"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core_->Gets().size(), gets);  // the request is lost, nothing waits for it

  // The transport is back, so the next sync reaches the core and the cloud.
  ASSERT_TRUE(mqt_->Start().has_value());
  ASSERT_TRUE(site_->SiteSync("full").has_value());
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 68));
  // The later sync asked for the whole site; smaller gets (modes and the like) may follow it.
  auto all = core_->Gets();
  // A get of all eight components must appear after the ones counted before the outage.
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(gets), all.end(),
                          [](const auto& g) { return g.size() == 8u; }));
}

TEST_F(SiteStructTest, MissingKindIsNotSynced) {
  testing::LogCapture cap;
  bool called = false;
  site_->SetBootSyncDoneHandler([&] { called = true; });
  json site = FakeCoreService::LoadFixture("site_param.json");
  // Without "area" the areas step is dropped and logged; without "shortcut" one application fewer
  // is added.
  site.erase("area");
  site.erase("shortcut");
  core_->SetSite(site);
  ASSERT_TRUE(site_->SiteSync("boot").has_value());
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 60));
  EXPECT_EQ(Runs(Ops(*cloud_)),
            "q:devices deleteDevice addDevice*40 q:Room addLocation*9 q:things addThing*10 "
            "addApplication*3 addGatewayService");
  EXPECT_TRUE(cap.Contains("No readable area list"));
  // A missing kind keeps the boot-sync handler from being called.
  EXPECT_FALSE(called);
}

TEST_F(SiteStructTest, ChangeTableRows) {
  // Shared by the add and edit rows; the device's service address lets its edit touch the
  // applications.
  json room = {{"id", 2}, {"alias", "Kitchen"}, {"client", {{"name", "Kitchen"}}}};
  json device = {{"id", 7}, {"services", {{"s", {{"addr", "/rt:dev/rn:zw/ad:1/sv:s/ad:7_0"}}}}}};
  struct Row {
    const char* name;
    json notify;
    std::string want;
  };
  // Each row pairs a notification with the run of cloud operations it must cause.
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
    // Expected requests: one per space-separated run, plus the count after the first '*' minus
    // one; e.g. "editDevice editApplication*4" gives 1+1+3 = 5.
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
    // The last matching request decides each flag.
    if (testing::OpName(r) == "deleteThing") sawThing = v["thing"] == "7";
    if (testing::OpName(r) == "deleteDevice") sawDevice = v["device"] == "";
  }
  EXPECT_TRUE(sawThing);
  EXPECT_TRUE(sawDevice);
}

TEST_F(SiteStructTest, RoomDeleteRequestsFullSyncAndModesWithoutModesSendNothing) {
  core_->SetAnswer([](const std::vector<std::string>& comps) {
    // A failed full-sync answer keeps that sync from sending anything, so only the delete reaches
    // the cloud.
    if (comps.size() == 8) return json{{"success", false}};  // keep the full sync out of it
    return json{{"success", true}, {"param", {{"mode", json::array()}}}};
  });
  // The floating-point id 4.0 is sent as the location "4".
  core_->Notify({{"cmd", "delete"}, {"component", "room"}, {"id", 4.0}});
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 1));
  EXPECT_EQ(Runs(Ops(*cloud_)), "deleteLocation");
  EXPECT_EQ(json::parse(cloud_->Requests()[0].body)["variables"]["location"], "4");
  // Waits up to 5 s for a second get, which must be the eight-component full sync.
  for (int i = 0; i < 100 && core_->Gets().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(core_->Gets().back().size(), 8u);

  size_t gets = core_->Gets().size();
  // A mode edit asks the core for modes alone; an empty mode list then sends nothing to the cloud.
  core_->Notify({{"cmd", "edit"}, {"component", "mode"}, {"id", "away"}});
  for (int i = 0; i < 100 && core_->Gets().size() == gets; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core_->Gets().back(), std::vector<std::string>{"mode"});
  EXPECT_EQ(cloud_->RequestCount(), 1u);
}

TEST_F(SiteStructTest, BurstOfUpdatesGivesOneReport) {
  // Well inside the 200 ms quiet time, even on a loaded machine.
  for (int i = 0; i < 5; ++i) {
    // Five deletes 10 ms apart all fall inside one quiet period, so they share one report.
    core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", i}});
    std::this_thread::sleep_for(10ms);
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
  // Delivers the late update exactly when the report for the first update is logged.
  hook.Once("<site-struct> sending confirmation",
            [&] { site_->HandleMessage(quorvel::kMorvexEvtTopic, &*late.msg); });
  core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", 3}});
  ASSERT_TRUE(hook.Fired(10s));
  ASSERT_TRUE(testing::WaitSettled(*cloud_, 2));
  EXPECT_EQ(Runs(Ops(*cloud_)), "deleteDevice editLocation");
  // The late update is not folded into the report already on its way; it gets a second one.
  EXPECT_EQ(Reports(1500ms), 2);
}

// The published index once `ok` holds for it, or the last one seen.
template <class Pred>
std::shared_ptr<const quorvel::DeviceIndex> IndexWhen(SiteStructIntegration& site, Pred ok) {
  // Polls for up to about 9 s, returning the last index even if `ok` never holds.
  auto index = site.DeviceIndex();
  for (int i = 0; i < 300 && !ok(*index); ++i) {
    std::this_thread::sleep_for(30ms);
    index = site.DeviceIndex();
  }
  return index;
}

// Every change of the cache publishes a new index; one already handed out never changes.
TEST_F(SiteStructTest, PublishesANewIndexWhenTheSiteChanges) {
  const std::string known = "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:40";
  const std::string added = "/rt:dev/rn:zw/ad:1/sv:test/ad:500";
  // Waits until the start's cache load has published an index with a site.
  auto loaded = IndexWhen(*site_, [](const auto& i) { return !i.SiteError(); });
  ASSERT_FALSE(loaded->SiteError()) << loaded->SiteError()->text();
  ASSERT_NE(loaded->Find(known), nullptr);
  // The fixture gives this address device id 31.
  EXPECT_EQ(loaded->Find(known)->id, 31);
  EXPECT_EQ(loaded->Find("/rt:dev/rn:zw/ad:1/sv:nothing/ad:1"), nullptr);
  // Reading twice without a change returns the same pointer.
  EXPECT_EQ(site_->DeviceIndex(), loaded);  // reading builds nothing

  // Device 500 with one service at `added`, in the given room.
  auto device = [&](int room) {
    return json{{"id", 500},
                {"room", room},
                {"services", {{"test", {{"addr", added}, {"props", {{"thing_role", "lamp"}}}}}}}};
  };
  core_->Notify({{"cmd", "add"}, {"component", "device"}, {"param", device(3)}});
  auto withAdded = IndexWhen(*site_, [&](const auto& i) { return i.Find(added) != nullptr; });
  const quorvel::DeviceIndex::Device* d = withAdded->Find(added);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, 500);
  EXPECT_EQ(d->room, 3);
  EXPECT_EQ(d->ThingRole("test"), "lamp");
  EXPECT_NE(withAdded->Find(known), nullptr);
  // The index handed out before the add does not gain the new device.
  EXPECT_EQ(loaded->Find(added), nullptr);

  core_->Notify({{"cmd", "edit"}, {"component", "device"}, {"param", device(5)}});
  auto edited = IndexWhen(
      *site_, [&](const auto& i) { return i.Find(added) != nullptr && i.Find(added)->room == 5; });
  ASSERT_NE(edited->Find(added), nullptr);
  EXPECT_EQ(edited->Find(added)->room, 5);
  // The older index keeps room 3 after the edit.
  EXPECT_EQ(withAdded->Find(added)->room, 3);

  core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", 500}});
  auto deleted = IndexWhen(*site_, [&](const auto& i) { return i.Find(added) == nullptr; });
  EXPECT_EQ(deleted->Find(added), nullptr);
  EXPECT_NE(deleted->Find(known), nullptr);

  // Disabled, the mirror keeps its last site; a new start begins with an empty cache, loads it
  // and publishes it again.
  site_->Disable();
  // Disabling keeps the last published index.
  EXPECT_EQ(site_->DeviceIndex(), deleted);
  site_->Start();
  // Starting again replaces the index at once, before the new load finishes.
  EXPECT_NE(site_->DeviceIndex(), deleted);
  auto reloaded = IndexWhen(*site_, [](const auto& i) { return !i.SiteError(); });
  ASSERT_FALSE(reloaded->SiteError()) << reloaded->SiteError()->text();
  EXPECT_NE(reloaded->Find(known), nullptr);
}

TEST_F(SiteStructTest, ClientReplacedDuringASlowLoadKeepsFollowingNotifications) {
  testing::LogCapture cap;
  // Loaded by the first start.
  ASSERT_FALSE(IndexWhen(*site_, [](const auto& i) { return !i.SiteError(); })->SiteError());
  // A start whose cache load waits for an answer that never comes ...
  core_->SetSilent(true);
  // The count before this start, so the wait below sees its new get.
  size_t gets = core_->Gets().size();
  site_->Start();
  for (int i = 0; i < 100 && core_->Gets().size() == gets; ++i) std::this_thread::sleep_for(20ms);
  // The stalled start's request has reached the core.
  ASSERT_GT(core_->Gets().size(), gets);
  // ... is followed by another start, whose client loads at once. The first client lives on
  // until its request has timed out, and is let go only then.
  core_->SetSilent(false);
  cap.Clear();
  // The second start is answered, while the first client still waits for its time-out.
  site_->Start();
  // The first client's request times out after the second start.
  ASSERT_TRUE(cap.WaitFor("<site-struct> Error reloading cache: request timed out"));
  std::this_thread::sleep_for(300ms);

  const std::string addr = "/rt:dev/rn:zw/ad:1/sv:test/ad:500";
  core_->Notify({{"cmd", "add"},
                 {"component", "device"},
                 {"param", {{"id", 500}, {"services", {{"test", {{"addr", addr}}}}}}}});
  // The cache fed by the second client must still track notifications.
  auto index = IndexWhen(*site_, [&](const auto& i) { return i.Find(addr) != nullptr; });
  ASSERT_NE(index->Find(addr), nullptr) << "the cache no longer follows the core service";
  EXPECT_EQ(index->Find(addr)->id, 500);
}

// Without a site, readers are told why, and their wanting one has the empty cache reloaded (one
// attempt each, by the mirror) at most 11 times after the start's own load.
TEST(SiteStructNoCore, ReloadsOnDemandWithinTheLimit) {
  // No fake core here, so no cache load is ever answered.
  testing::MosquittoBroker broker;
  EventLoop loop("site-struct-test");
  loop.Start();
  zelk::TransportTimings tt;
  tt.startRetryUnit = 100ms;
  auto mqt = zelk::NewMqttTransport(loop, broker.uri(), kSiteStructClientId, broker.user(),
                                    broker.password(), true, 1, 1, tt);
  ASSERT_TRUE(mqt->Start().has_value());
  SiteStructTimings t;
  t.api.reloadPauseUnit = 10ms;
  t.api.sync.second = 20ms;
  testing::LogCapture cap;
  // Port 1 on the loopback address serves no cloud; diagnostics are null.
  SiteStructIntegration site("https://127.0.0.1:1/graphql", mqt, "hub-1", "site-1", nullptr, t);
  auto why = [&] {
    auto index = site.DeviceIndex();
    return index->SiteError() ? index->SiteError()->text() : "a site";
  };
  // Before Start, readers get this error.
  EXPECT_EQ(why(), "quorvel api not initialized");
  site.Start();
  // Nothing reads until the start's own load has given up, so it is the one that runs.
  const char* reload = "<site-struct> Error reloading cache: ";
  ASSERT_TRUE(cap.WaitFor("<site-struct> Site loaded to cache"));
  // Up to this point only the start's own load has failed.
  EXPECT_EQ(cap.Count(reload), 1u);
  const std::string spent = "site can't be loaded to cache,op skipped";
  std::set<std::string> seen;
  int empty = 0;
  std::string last;
  // Polls every 5 ms, up to about 10 s, until the reload budget is spent.
  for (int i = 0; i < 2000 && last != spent; ++i) {
    last = why();
    seen.insert(last);
    if (last == "empty cache,reloading") ++empty;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(last, spent);
  // 12 failures: the start's own load plus 11 reloads readers asked for.
  EXPECT_EQ(cap.Count(reload), 12u);
  EXPECT_GE(empty, 11);  // each reload was wanted by a reader
  for (const auto& w : seen) {
    EXPECT_TRUE(w == "empty cache,reloading" || w == "another cache loading proc already running" ||
                w == spent)
        << w;
  }

  // Spent: readers start no more reloads, until a Disable or Start counts afresh.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(why(), spent);
  EXPECT_EQ(cap.Count(reload), 12u);
  // Disable resets the count, so the next read asks for a reload again.
  site.Disable();
  EXPECT_EQ(why(), "empty cache,reloading");
  mqt->Stop();
}

}  // namespace
}  // namespace corvane::integration
