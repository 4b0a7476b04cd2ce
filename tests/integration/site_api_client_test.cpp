/*
 * Integration tests for ApiClient against a real broker and a FakeCoreService that answers from
 * the site fixture. SetUp starts the event loop, the fake core, an MQTT transport and one client;
 * each test then drives cache reloads, notifications or a silent core. Checks cover the cached
 * Site, the component lists the fake core received and captured log lines. TearDown drops the
 * client before stopping the transport it publishes on.
 */
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "quorvel/api_client.hpp"
#include "site_fake_core.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"

namespace corvane::quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCoreService;

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop must run before a transport is created on it.
    loop_.Start();
    // Created before the client, so the fake core is already subscribed when the first reload
    // request goes out.
    core_ =
        std::make_unique<FakeCoreService>(broker_, FakeCoreService::LoadFixture("site_param.json"));
    zelk::TransportTimings tt;
    // A short retry unit keeps the transport's connect retries quick on a fresh broker.
    tt.startRetryUnit = 100ms;
    mqt_ = zelk::NewMqttTransport(loop_, broker_.uri(), "cv-site-struct", broker_.user(),
                                  broker_.password(), true, 1, 1, tt);
    ASSERT_TRUE(mqt_->Start().has_value());
    ApiClientTimings t;
    // Short pause and sync timings keep reloads and the time-out in
    // FailedReloadKeepsContentButDisablesCache brief.
    t.reloadPauseUnit = 20ms;
    t.sync.second = 100ms;
    api_ = std::make_unique<ApiClient>("cv-site-struct", mqt_, ApiClientOptions{}, t);
  }
  void TearDown() override {
    // The client goes first, while the transport it uses is still running.
    api_.reset();
    mqt_->Stop();
  }

  // Waits until `pred` holds for the cache.
  bool Until(const std::function<bool(const Site&)>& pred) {
    // 200 polls of 20 ms give the predicate about 4 s before the wait reports failure.
    for (int i = 0; i < 200; ++i) {
      if (pred(*api_->CacheSnapshot())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared first, so it is destroyed last, after mqt_ and api_.
  EventLoop loop_{"site-api-test"};  // outlives the transport on it
  testing::MosquittoBroker broker_;
  std::unique_ptr<FakeCoreService> core_;
  std::shared_ptr<zelk::MqttTransport> mqt_;
  std::unique_ptr<ApiClient> api_;
};

TEST_F(ApiClientTest, ReloadFillsTheCacheWithTheFourKinds) {
  EXPECT_EQ(api_->ResponseTopic(), "pt:j1/mt:rsp/rt:app/rn:cv-site-struct/ad:1");
  ASSERT_TRUE(api_->ReloadSiteToCache(1).has_value());
  auto s = api_->CacheSnapshot();
  EXPECT_EQ(s->Devices.size(), 40u);
  EXPECT_EQ(s->Things.size(), 10u);
  EXPECT_EQ(s->Rooms.size(), 9u);
  EXPECT_EQ(s->Areas.size(), 3u);
  EXPECT_TRUE(s->Modes.empty());
  // The reload asks for exactly these four kinds in this order; "mode" is never asked for, which
  // is why Modes stays empty.
  EXPECT_EQ(core_->Gets().back(), (std::vector<std::string>{"thing", "device", "room", "area"}));
  auto rooms = api_->GetRooms(true);
  ASSERT_TRUE(rooms.has_value());
  EXPECT_EQ(rooms->size(), 9u);
  // With false the timers come from a new request for "timer" alone, as the last recorded get
  // shows.
  auto timers = api_->GetTimers(false);
  ASSERT_TRUE(timers.has_value());
  EXPECT_EQ(timers->size(), 3u);
  EXPECT_EQ(core_->Gets().back(), std::vector<std::string>{"timer"});
}

TEST_F(ApiClientTest, NotificationsEditTheCache) {
  testing::LogCapture cap;
  ASSERT_TRUE(api_->ReloadSiteToCache(1).has_value());
  api_->StartNotifyRouter();
  // Notifications published before the router's subscription is in place would be lost.
  std::this_thread::sleep_for(200ms);  // the router subscribes

  // Id 1 is already cached, so this add leaves it alone; the edit of unknown id 500 appends a
  // device, making 41.
  core_->Notify(
      {{"cmd", "add"}, {"component", "device"}, {"param", {{"id", 1}, {"model", "changed"}}}});
  core_->Notify(
      {{"cmd", "edit"}, {"component", "device"}, {"param", {{"id", 500}, {"model", "new"}}}});
  ASSERT_TRUE(Until([](const Site& s) { return s.Devices.size() == 41; }));
  EXPECT_EQ(api_->CacheSnapshot()->Devices[0].Model, "model-1");  // add of a known id: no change
  EXPECT_EQ(api_->CacheSnapshot()->Devices.back().Model, "new");

  core_->Notify(
      {{"cmd", "edit"}, {"component", "device"}, {"param", {{"id", 1}, {"model", "edited"}}}});
  ASSERT_TRUE(Until([](const Site& s) { return s.Devices[0].Model == "edited"; }));

  // The id arrives as a floating-point number and still matches device 12.
  core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", 12.0}});
  ASSERT_TRUE(Until([](const Site& s) { return s.FindIndex("device", 12) == -1; }));
  // An unknown id changes nothing and is only logged.
  core_->Notify({{"cmd", "delete"}, {"component", "device"}, {"id", 999}});
  ASSERT_TRUE(cap.WaitFor("RemoveWithID: Device ID:999 not found"));
  // None of the room, mode, set and bad-id notifications below changes the counts checked at the
  // end.
  core_->Notify({{"cmd", "delete"}, {"component", "room"}, {"id", "3"}});
  core_->Notify({{"cmd", "add"}, {"component", "mode"}, {"param", {{"id", "x"}}}});
  ASSERT_TRUE(cap.WaitFor("Component skipped"));
  core_->Notify({{"cmd", "set"}, {"component", "room"}, {"param", {{"id", 1}}}});
  core_->Notify({{"cmd", "edit"}, {"component", "room"}, {"param", {{"id", "bad"}}}});
  // The area add is the last one sent, so waiting for it gives the earlier ones time to be
  // handled.
  core_->Notify({{"cmd", "add"}, {"component", "area"}, {"param", {{"id", 77}}}});
  ASSERT_TRUE(Until([](const Site& s) { return s.Areas.size() == 4; }));
  auto s = api_->CacheSnapshot();
  // One add (41) and one delete (of 12) bring the devices back to 40.
  EXPECT_EQ(s->Devices.size(), 40u);
  EXPECT_EQ(s->Rooms.size(), 9u);
  EXPECT_TRUE(s->Modes.empty());
}

TEST_F(ApiClientTest, SetForTheHubOrARoomChangesNothing) {
  ApiClientTimings t;
  t.sync.second = 100ms;
  // A second client with apps sync on, on the same transport, so both settings are checked.
  ApiClient apps("cv-site-apps", mqt_,
                 ApiClientOptions{.cloudService = "", .isMorvAppsSyncEnabled = true}, t);
  ASSERT_TRUE(api_->ReloadSiteToCache(1).has_value());
  ASSERT_TRUE(apps.ReloadSiteToCache(1).has_value());
  // UpdateSite is fed Notify values directly, with no broker in between, so each change is visible
  // right after the call.
  auto notify = [](const char* cmd, const char* comp, json param) {
    Notify n;
    n.Cmd = cmd;
    n.Component = comp;
    n.ParamRaw = std::move(param);
    n.Success = true;
    return n;
  };
  const json room = {{"id", 1}, {"alias", "Changed"}, {"client", {{"name", "Changed"}}}};
  const json hub = {{"mode", {{"current", "away"}, {"prev", "home"}}}};
  for (ApiClient* c : {api_.get(), &apps}) {
    SCOPED_TRACE(c == &apps ? "apps on" : "apps off");
    // Comparing the encoded text catches any change to the cache, not just the fields checked
    // below.
    const std::string before = *EncodeText(*c->CacheSnapshot());
    c->UpdateSite(notify("set", "room", room));
    c->UpdateSite(notify("set", "hub", hub));
    EXPECT_EQ(*EncodeText(*c->CacheSnapshot()), before);
    // The same record as an edit does change it.
    c->UpdateSite(notify("edit", "room", room));
    auto after = c->CacheSnapshot();
    EXPECT_EQ(after->Rooms[after->FindIndex("room", 1)].Alias, "Changed");
  }
}

TEST_F(ApiClientTest, FailedReloadKeepsContentButDisablesCache) {
  testing::LogCapture cap;
  ASSERT_TRUE(api_->ReloadSiteToCache(1).has_value());
  // A silent core still records the request but never answers, so this reload times out.
  core_->SetSilent(true);
  auto r = api_->ReloadSiteToCache(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "request timed out");
  // This one failed reload call leaves two error lines in the log.
  EXPECT_EQ(cap.Count("<QV-API> site sync error :request timed out"), 2u);
  EXPECT_FALSE(api_->IsCacheEnabled());
  // The cache is off, so cache reads fail although the content from the first reload is kept.
  EXPECT_EQ(api_->GetRooms(true).error().text(), "cache is empty");
  auto site = api_->GetSite(true);
  ASSERT_TRUE(site.has_value());
  // GetSite still returns the kept content: 40 devices from the first reload.
  EXPECT_EQ((*site)->Devices.size(), 40u);
}

TEST_F(ApiClientTest, EmptyCacheReloadsOnceBeforeAnswering) {
  core_->SetSilent(true);
  // With nothing cached, the first read triggers a single reload, which fails against the silent
  // core.
  EXPECT_EQ(api_->GetSite(true).error().text(), "cache is empty");
  EXPECT_EQ(core_->Gets().size(), 1u);
  core_->SetSilent(false);
  // Once the core answers, the next read loads the cache and returns the site.
  auto site = api_->GetSite(true);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ((*site)->Devices.size(), 40u);
}

}  // namespace
}  // namespace corvane::quorvel
