// The command API, run at once on the test's thread as the worker runs it.
#include <spdlog/spdlog.h>

#include <map>

#include "msgex/exchange_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace corvane::msgex::test {
namespace {

// Before each test, loads the configured routes into the exchange and sets cloud connectivity to
// CONNECTED. FromCloud and FromLocal call apiHandler directly with the origin flag (false for
// cloud, true for the local bus). Each command therefore runs on the test thread, and its effects
// can be checked as soon as the call returns.
struct Api : ExchangeFixture {
  void SetUp() override {
    ExchangeFixture::SetUp();
    mex->SetRoutes(*config->Routes());
    lifecycle.SetCloudConnectivityState("CONNECTED");
  }
  // Returns apiHandler's result; the tests below show false for unknown types and unparsable
  // payloads, and for some known types such as cmd.site.migrate.
  bool FromCloud(const std::string& payload) { return mex->apiHandler(payload, false); }
  bool FromLocal(const std::string& payload) { return mex->apiHandler(payload, true); }
  // Builds a message whose value type is str_map, the form the session and site commands expect.
  std::string StrMap(const std::string& type, zelk::StrMap m) {
    return Msg(type, "str_map", std::move(m));
  }
};

TEST_F(Api, ReplyTopicsByOrigin) {
  FromCloud(Msg("cmd.corvane.get_diagnostics", "null", {}, "pt:j1/mt:rsp/rt:cloud/rn:tool/ad:1"));
  auto c = cloud->PublicationsTo("#");
  ASSERT_EQ(c.size(), 1u);
  // A cloud asker's reply topic is prefixed with the site id, here site-42.
  EXPECT_EQ(c[0].topic, "site-42/pt:j1/mt:rsp/rt:cloud/rn:tool/ad:1");
  EXPECT_FALSE(c[0].wait);
  auto rsp = Parse(c[0].payload);
  EXPECT_EQ(rsp.Type, "evt.corvane.diagnostics_report");
  auto d = nlohmann::json::parse(rsp.ValueObj);
  EXPECT_TRUE(d["Sessions"].is_array());
  EXPECT_EQ(d["HubId"], "hub-1");
  EXPECT_EQ(d["SiteId"], "site-42");

  // Without a reply topic, the cloud answer goes to the bridge's event topic under the hub id
  // rather than the site id.
  FromCloud(Msg("cmd.corvane.get_routes_report", "null", {}));
  EXPECT_EQ(cloud->Publications().back().topic, "hub-1/pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  auto routes = nlohmann::json::parse(Parse(cloud->Publications().back().payload).ValueObj);
  // The report has one entry per route in the active registry.
  EXPECT_EQ(routes.size(), mex->Registry().Routes()->size());

  mex->SessionMan()->StartSession("c1", "t", "ann", "phone", "");
  local->ClearPublications();
  FromLocal(Msg("cmd.corvane.get_diagnostics", "null", {}));
  auto l = local->PublicationsTo("#");
  ASSERT_EQ(l.size(), 1u);
  // A local command without a reply topic is answered on kEventTopic, with no prefix.
  EXPECT_EQ(l[0].topic, std::string(kEventTopic));
  auto dl = nlohmann::json::parse(Parse(l[0].payload).ValueObj);
  EXPECT_EQ(dl["ActiveSessions"], 1);
  EXPECT_EQ(dl["Sessions"][0]["Username"], "ann");
  // The reply carries a correlation id, so the asker can match it to its request.
  EXPECT_EQ(Parse(l[0].payload).CorrelationID.empty(), false);
}

TEST_F(Api, AuthTokenOnlyToLocalAskerFetchedOnce) {
  // A cloud asker hears only that it is refused.
  config->SetAuthToken("jwt-token-0");
  FromCloud(Msg("cmd.corvane.get_auth_token", "null", {}, "pt:j1/mt:rsp/rt:cloud/rn:t/ad:1"));
  auto refused = cloud->Publications();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Parse(refused[0].payload).Type, "evt.corvane.error_report");
  EXPECT_EQ(refused[0].payload.find("jwt-token"), std::string::npos);
  cloud->ClearPublications();
  // Clearing the stored token makes the next local ask fetch one. Zero calls so far show that the
  // cloud refusal never started a fetch.
  config->SetAuthToken("");
  EXPECT_EQ(auth->calls.load(), 0);

  FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}, "pt:j1/mt:rsp/rt:app/rn:me/ad:1"));
  ASSERT_TRUE(local->WaitForPublications("#", 1));  // the fetch answers from its own task
  // The token is stored now: both are answered (or not) before the calls return.
  FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}, "pt:j1/mt:rsp/rt:app/rn:me/ad:1"));
  FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}));  // no resp_to: no reply
  // Two publications: the fetch's answer to the first ask, and the answer to the second; the third
  // named no reply topic.
  auto l = local->PublicationsTo("#");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].topic, "pt:j1/mt:rsp/rt:app/rn:me/ad:1");
  EXPECT_EQ(std::get<std::string>(Parse(l[1].payload).Value), "jwt-token-1");
  // Only one call in all, because the second ask was served from the token stored by the first
  // fetch.
  EXPECT_EQ(auth->calls.load(), 1);
  EXPECT_TRUE(cloud->Publications().empty());
}

TEST_F(Api, AuthTokenNeverRepliesWhereTheTokenWouldLeaveTheHub) {
  testing::LogCapture cap;
  config->SetAuthToken("jwt-token-1");
  // Of these reply topics only the first, a response on rt:app, is answered. Each refused one gets
  // no publication, not even an error, and one log line naming it.
  struct Case {
    const char* replyTo;
    bool answered;
  } cases[] = {
      {"pt:j1/mt:rsp/rt:app/rn:me/ad:1", true},
      {"pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:1", false},    // a route sends it up
      {"pt:j1/mt:cmd/rt:cloud/rn:anything/ad:1", false},           // so does this one
      {"pt:j1/mt:evt/rt:app/rn:tool/ad:1", false},                 // sessions would get it
      {"pt:j1/mt:rsp/rt:cloud/rn:remote-client/ad:app-1", false},  // likewise
      {"pt:j1c1/mt:evt/rt:app/rn:cloud_adapter/ad:1", false},      // likewise
  };
  for (const auto& c : cases) {
    local->ClearPublications();
    cap.Clear();
    FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}, c.replyTo));
    EXPECT_EQ(local->Publications().size(), c.answered ? 1u : 0u) << c.replyTo;
    EXPECT_EQ(cap.Contains(std::string("<msgex> Auth token reply topic ") + c.replyTo +
                           " is refused: it would leave the hub"),
              !c.answered)
        << c.replyTo;
  }
  EXPECT_TRUE(cloud->Publications().empty());
  // The token is already stored, so none of the asks calls the auth fake.
  EXPECT_EQ(auth->calls.load(), 0);
}

TEST_F(Api, AddAndDeleteUserRoutes) {
  testing::LogCapture cap;
  // Not JSON of routes: logged, no report.
  FromLocal(ObjMsg("cmd.corvane.add_routes", R"({"Topic":"x"})"));
  // With no reply topic the refusal is only logged; the check below shows nothing is published.
  EXPECT_TRUE(cap.Contains("Incompatible add_routes request route list is not a JSON array"));
  FromLocal(ObjMsg("cmd.corvane.delete_routes", R"({"Group":"g"})"));
  EXPECT_TRUE(
      cap.Contains("<msgex> Incompatible delete_routes request route list is not a JSON array"));
  EXPECT_TRUE(local->Publications().empty());

  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"TypeName":"local-to-cloud","Topic":"pt:j1/mt:evt/rt:app/rn:x/ad:1"},
                       {"Topic":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:1","Group":"g"},
                       {"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"g","CloudPrefixType":0}])",
                   "pt:j1/mt:rsp/rt:app/rn:tool/ad:1"));
  // One entry fails validation and one is covered by an existing route. Both are skipped with a
  // log line, while the report still says ok.
  EXPECT_TRUE(cap.Contains("<msgex> Route validation error."));
  EXPECT_TRUE(cap.Contains("<api> Topic already covered but another route.The route is skipped."));
  auto rep = Parse(local->PublicationsTo("pt:j1/mt:rsp/rt:app/rn:tool/ad:1").at(0).payload);
  EXPECT_EQ(rep.Type, "evt.corvane.add_routes_report");
  EXPECT_EQ(std::get<zelk::StrMap>(rep.Value),
            (zelk::StrMap{{"op", "add_routes"}, {"op_status", "ok"}, {"op_error", ""}}));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:mine/+"), 1u);
  // The remote topic is the local one prefixed with the site id.
  EXPECT_EQ(mex->Registry().getRemoteTopic("pt:j1/mt:evt/rt:app/rn:mine/ad:1"),
            "site-42/pt:j1/mt:evt/rt:app/rn:mine/ad:1");
  // Only the one route actually added is written to the user routes file.
  auto saved = nlohmann::json::parse(testing::ReadFileText(config->UserRoutesFilePath()));
  ASSERT_EQ(saved["Routes"].size(), 1u);
  EXPECT_EQ(saved["Routes"][0]["Group"], "g");

  // A cloud route that the broker refuses: error report, the rest of the list not processed.
  cloud->FailSubscribeTo("site-42/pt:j1/mt:cmd/rt:zz/#");
  // The first entry's subscribe fails, so the report is an error and the second entry is never
  // subscribed. With no reply topic, the report goes to the hub event topic.
  FromCloud(
      ObjMsg("cmd.corvane.add_routes",
             R"([{"TypeName":"cloud-to-local","Topic":"pt:j1/mt:cmd/rt:zz/rn:denied/#","Group":"h"},
                       {"Topic":"pt:j1/mt:evt/rt:app/rn:later/+","Group":"h"}])"));
  auto err = Parse(cloud->Publications().back().payload);
  EXPECT_EQ(cloud->Publications().back().topic, "hub-1/pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  EXPECT_EQ(std::get<zelk::StrMap>(err.Value).at("op_status"), "error");
  EXPECT_EQ(std::get<zelk::StrMap>(err.Value).at("op_error"), "subscribe refused");
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:later/+"), 0u);

  // Delete by group; an entry with a topic stops the request.
  local->ClearPublications();
  // Group g is removed first; the second entry then carries a topic, which stops the request with
  // an error log.
  FromLocal(ObjMsg("cmd.corvane.delete_routes", R"([{"Group":"g"},{"Group":"h","Topic":"x"}])"));
  EXPECT_TRUE(cap.Contains("<msgex> Error , group must be set"));
  EXPECT_TRUE(cap.Contains("<msgex> User route deactivated"));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:mine/+"), 0u);
  EXPECT_EQ(mex->Registry().getRemoteTopic("pt:j1/mt:evt/rt:app/rn:mine/ad:1"), "");
  // The removal report goes to kEventTopic because the request named no reply topic.
  auto drep = Parse(local->PublicationsTo(std::string(kEventTopic)).at(0).payload);
  EXPECT_EQ(drep.Type, "evt.corvane.remove_routes_report");
  EXPECT_EQ(std::get<zelk::StrMap>(drep.Value).at("op"), "remove_routes");
}

TEST_F(Api, DeletedRouteStillCoveredKeepsSubscription) {
  testing::LogCapture cap;
  // Added while another group's wider route did not exist yet, then covered by it.
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/ad:1","Group":"narrow"}])"));
  // The second add covers the first route's topic with a wildcard under another group.
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"wide"}])"));
  // Both adds reached the config and the registry alike before the delete.
  ASSERT_EQ(config->Routes()->size(), mex->Registry().Routes()->size());
  FromLocal(ObjMsg("cmd.corvane.delete_routes", R"([{"Group":"narrow"}])"));
  // The wide route matches the narrow route's topic, so deactivation is refused. The subscription
  // and registry entry stay while the config drops the route, leaving the registry one entry
  // larger.
  EXPECT_TRUE(cap.Contains("matches another route and can't be deactivated"));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:mine/ad:1"), 1u);
  EXPECT_EQ(mex->Registry().Routes()->size(), config->Routes()->size() + 1)
      << "stays in the active table";
}

TEST_F(Api, UpdateConfigResetAndRestart) {
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"g"}])"));
  local->ClearPublications();
  // "reset" empties the site prefix while the other fields are set as given. The config file is
  // rewritten, the saved user routes become null, and one exit with code 0 is recorded.
  FromCloud(ObjMsg("cmd.corvane.update_config",
                   R"({"CloudTopicPrefix":"reset","HprInterval":120,"LogLevel":"info"})"));
  auto d = config->Snapshot();
  EXPECT_EQ(d.CloudTopicPrefix, "");
  EXPECT_EQ(d.HprInterval, 120);
  EXPECT_EQ(d.LogLevel, "info");
  auto rep = Parse(cloud->Publications().back().payload);
  EXPECT_EQ(rep.Type, "evt.corvane.config_updated");
  EXPECT_EQ(std::get<std::string>(rep.Value), "ok");
  auto file = nlohmann::json::parse(testing::ReadFileText(config->ConfigFilePath()));
  EXPECT_EQ(file["CloudTopicPrefix"], "");
  auto saved = nlohmann::json::parse(testing::ReadFileText(config->UserRoutesFilePath()));
  // The route added at the start of this test is gone from the saved file.
  EXPECT_TRUE(saved["Routes"].is_null());
  EXPECT_EQ(Exits(), std::vector<int>{0});

  // A value of the wrong type: error reply, no restart.
  FromLocal(ObjMsg("cmd.corvane.update_config", R"({"HprInterval":"often"})"));
  // No reply topic was named, so the error reply goes to kEventTopic; Exits() still holds only the
  // earlier 0.
  auto bad = Parse(local->PublicationsTo(std::string(kEventTopic)).back().payload);
  EXPECT_NE(std::get<std::string>(bad.Value), "ok");
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(Api, UpdateConfigRefusesUnusableSiteIdsAndIntervals) {
  // Read first to show afterwards that no refused update touched the file.
  const std::string savedBefore = testing::ReadFileText(config->ConfigFilePath());
  struct Case {
    const char* update;
    const char* reply;
  } cases[] = {
      {R"({"CloudTopicPrefix":"site/#","LogLevel":"trace"})",
       "CloudTopicPrefix is not a usable site id (wildcards, \"/\", blanks or control "
       "characters)"},
      {R"({"CloudTopicPrefix":"a b"})",
       "CloudTopicPrefix is not a usable site id (wildcards, \"/\", blanks or control "
       "characters)"},
      {R"({"HprInterval":36028797018963968})",
       "HprInterval 36028797018963968 is out of range (1 to 2592000 s)"},
      {R"(["CloudTopicPrefix"])", "config update is not a JSON object"},
  };
  // The first case also carries a valid LogLevel, yet the whole update is refused, as the LogLevel
  // check below shows.
  for (const auto& c : cases) {
    testing::LogCapture cap;
    FromLocal(ObjMsg("cmd.corvane.update_config", c.update));
    auto rep = Parse(local->PublicationsTo(std::string(kEventTopic)).back().payload);
    EXPECT_EQ(rep.Type, "evt.corvane.config_updated");
    EXPECT_EQ(std::get<std::string>(rep.Value), c.reply) << c.update;
    // Each refusal text is both sent as the reply value and logged.
    EXPECT_TRUE(cap.Contains(std::string("Incompatible config update request ") + c.reply));
  }
  EXPECT_EQ(config->Snapshot().CloudTopicPrefix, "site-42");
  EXPECT_EQ(config->Snapshot().LogLevel, "");
  EXPECT_EQ(testing::ReadFileText(config->ConfigFilePath()), savedBefore);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Api, UserRoutesAreCappedWithAnErrorReport) {
  std::string many = "[";
  // Two more routes than the cap: u0 to u201, each with its own topic in group g.
  for (size_t i = 0; i < app::kMaxUserRoutes + 2; ++i) {
    if (i) many += ",";
    // Doubled braces are literal braces in fmt; {} takes the index.
    many += fmt::format(R"({{"Topic":"pt:j1/mt:evt/rt:app/rn:u{}/ad:1","Group":"g"}})", i);
  }
  many += "]";
  FromLocal(ObjMsg("cmd.corvane.add_routes", many));
  auto rep = Parse(local->PublicationsTo(std::string(kEventTopic)).back().payload);
  auto report = std::get<zelk::StrMap>(rep.Value);
  EXPECT_EQ(report["op_status"], "error");
  EXPECT_EQ(report["op_error"], "too many user routes (at most 200)");
  // The first 200 are active and saved; the refused ones were never subscribed.
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:u199/ad:1"), 1u);
  // The cap is 200: u199 is the last route accepted and u200 the first refused.
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:u200/ad:1"), 0u);
  auto saved = nlohmann::json::parse(testing::ReadFileText(config->UserRoutesFilePath()));
  EXPECT_EQ(saved["Routes"].size(), app::kMaxUserRoutes);
}

TEST_F(Api, DropUserRoutesRestarts) {
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"g"}])"));
  // Sent from the cloud after a local add. Afterwards only default routes remain and a single exit
  // with code 0 is recorded.
  FromCloud(Msg("cmd.corvane.drop_user_routes", "null", {}));
  const auto heldRoutes = config->Routes();  // the loop must own the snapshot it walks
  for (const auto& r : *heldRoutes) EXPECT_TRUE(r.IsDefault) << r.Topic;
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(Api, SiteMembershipNeedsUsableSiteId) {
  testing::LogCapture cap;
  lifecycle.SetCurrentState(app::states::kRunning);
  auto events = lifecycle.Subscribe("probe", 20);
  // Seven ids: empty, one with "/", "+", "#", a blank, a tab, and a control byte. Each is refused
  // for both add and remove.
  for (const char* bad : {"", "a/b", "site+", "#", "a b", "a\tb", "a\x01"}) {
    FromCloud(StrMap("cmd.hub.add_to_site", {{"site-id", bad}}));
    FromCloud(StrMap("cmd.hub.remove_from_site", {{"site-id", bad}}));
  }
  EXPECT_EQ(cap.Count("<msgex> Can add the hub to empty site-id "), 7u);
  EXPECT_EQ(cap.Count("<msgex> Can remove the hub from empty site-id "), 7u);
  // No refused id reaches the lifecycle as an event.
  EXPECT_FALSE(events->try_recv());

  FromCloud(StrMap("cmd.hub.add_to_site", {{"site-id", "site-77"}, {"site-type", "mdu"}}));
  auto ev = events->try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, "ADD_TO_SITE");
  // Every key of the command's map, not only site-id, is passed on as a parameter.
  EXPECT_EQ(*ev->Params, (app::Params{{"site-id", "site-77"}, {"site-type", "mdu"}}));
  lifecycle.Unsubscribe("probe");
}

TEST_F(Api, LogLevelAndReturnValues) {
  testing::LogCapture cap;
  // The global log level is saved and restored, so later tests are unaffected.
  auto before = spdlog::get_level();
  // "WARNING" maps to spdlog's warn and is stored in the config as given.
  FromLocal(Msg("cmd.log.set_level", "string", std::string("WARNING")));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  EXPECT_EQ(config->Snapshot().LogLevel, "WARNING");
  // An unknown level name leaves the level at warn and is only logged.
  FromLocal(Msg("cmd.log.set_level", "string", std::string("loud")));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  spdlog::set_level(before);
  EXPECT_TRUE(cap.Contains("<msgex> Unsupported log level = loud"));

  // The return value does not follow from the logging: start_cloud_registration logs the request
  // yet returns false.
  EXPECT_TRUE(FromCloud(Msg("cmd.hub.commit_cloud_registration", "null", {})));
  EXPECT_TRUE(cap.Contains("------- The hub was successfully registered in the cloud----------"));
  EXPECT_TRUE(FromCloud(Msg("evt.hub_auth.jwt_report", "string", std::string("x"))));
  EXPECT_TRUE(cap.Contains("Auth token update event. The operation skipped"));
  EXPECT_FALSE(FromCloud(Msg("cmd.hub.start_cloud_registration", "null", {})));
  EXPECT_TRUE(cap.Contains("Request to initiate hub registration process"));
  EXPECT_FALSE(FromCloud(Msg("cmd.site.migrate", "null", {})));
  // An unknown type is ignored; without a reply topic nothing is sent.
  EXPECT_FALSE(FromCloud(Msg("cmd.unknown.thing", "null", {})));
  EXPECT_TRUE(cloud->Publications().empty());
  EXPECT_TRUE(local->Publications().empty());
  // Unparsable JSON is logged and returns false.
  EXPECT_FALSE(FromCloud("{broken"));
  EXPECT_TRUE(cap.Contains("<msgex> Api Handler error . Unsupported payload format . Error: "));
}

TEST_F(Api, SessionCommands) {
  testing::LogCapture cap;
  lifecycle.SetCurrentState(app::states::kRunning);
  // A start without a token is refused and not counted.
  FromCloud(StrMap("cmd.session.start", {{"client-id", "c1"}}));
  EXPECT_TRUE(cap.Contains("<msgex> Incorrect start session params "));
  EXPECT_EQ(diag->TotalStartedSessions.load(), 0u);
  // A string where a map is expected is logged as a type error.
  FromCloud(Msg("cmd.session.start", "string", std::string("c1")));
  EXPECT_TRUE(cap.Contains("<msgex> Api Handler error . Unsupported payload type . Error: "));

  // A full start counts one session, logs the key, and sends two messages through the event
  // router.
  FromCloud(StrMap("cmd.session.start",
                   {{"client-id", "c1"}, {"token", "t"}, {"username", "u"}, {"device-id", "d"}}));
  EXPECT_EQ(diag->TotalStartedSessions.load(), 1u);
  EXPECT_EQ(mex->SessionMan()->SessionCount(), 1u);
  EXPECT_TRUE(cap.Contains("<msgex> Added key for user u on device d"));
  // Session report and key request went out through the event router.
  EXPECT_EQ(cloud->PublicationsTo("site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1").size(), 2u);

  // A valid config is logged with its QoS.
  FromCloud(ObjMsg("cmd.session.config", R"({"qos":1,"sync":false})"));
  EXPECT_TRUE(cap.Contains("qos = 1"));
  // Bad configurations never reach the manager; among them QoS values the MQTT library would
  // refuse on every broadcast.
  struct {
    const char* config;
    const char* error;
  } bad[] = {
      {R"({"qos":"x"})", "json: cannot unmarshal string into SessionConfig.qos of type uint8"},
      {R"({"qos":1,"sync":"yes"})",
       "json: cannot unmarshal string into SessionConfig.sync of type bool"},
      {R"([{"qos":1}])", "session config is not a JSON object"},
      {R"({"qos":3,"sync":true})", "qos 3 is not an MQTT QoS (0, 1 or 2)"},
      {R"({"qos":255,"sync":true})", "qos 255 is not an MQTT QoS (0, 1 or 2)"},
  };
  // Each bad config logs its reason and never reaches the session manager, whose update line stays
  // absent.
  for (const auto& c : bad) {
    cap.Clear();
    FromCloud(ObjMsg("cmd.session.config", c.config));
    EXPECT_TRUE(cap.Contains(std::string("Incorrect request session config request : ") + c.error))
        << c.config;
    EXPECT_FALSE(cap.Contains("<sesman> Publish parameters updated")) << c.config;
  }
  FromCloud(ObjMsg("cmd.session.config", R"({"qos":2,"sync":true})"));
  EXPECT_TRUE(cap.Contains("<sesman> Publish parameters updated. qos = 2 , sync = true"));

  // Stop needs client-id; with it, the session count drops back to zero.
  FromCloud(StrMap("cmd.session.stop", {}));
  EXPECT_TRUE(cap.Contains("<msgex> Incorrect stop session params "));
  FromCloud(StrMap("cmd.session.stop", {{"client-id", "c1"}}));
  EXPECT_EQ(mex->SessionMan()->SessionCount(), 0u);
}

TEST_F(Api, StartedSessionsCountAlsoRefusedStarts) {
  testing::LogCapture cap;
  // Twenty-one distinct clients against a cap of 20, so the last one is refused.
  for (int i = 0; i < 21; ++i) {
    FromCloud(
        StrMap("cmd.session.start", {{"client-id", "c" + std::to_string(i)}, {"token", "t"}}));
  }
  EXPECT_EQ(mex->SessionMan()->SessionCount(), 20u);
  EXPECT_TRUE(cap.Contains("<sesman> Exceeded number of allowed active sessions (20 sessions)"));
  // The counter counts attempts, refused ones included: 21 starts give 21.
  EXPECT_EQ(diag->TotalStartedSessions.load(), 21u);
  // A renewal at the cap is refused as well, and counted.
  FromCloud(StrMap("cmd.session.start", {{"client-id", "c0"}, {"token", "t"}}));
  // c0 already has a session, yet its renewal at the cap is refused and still counted, giving 22.
  EXPECT_EQ(diag->TotalStartedSessions.load(), 22u);
  // An asker with a reply topic hears of the refusal.
  cloud->ClearPublications();
  // With a cloud reply topic, the refusal is answered on that topic prefixed with site-42.
  FromCloud(Msg("cmd.session.start", "str_map", zelk::StrMap{{"client-id", "c99"}, {"token", "t"}},
                "pt:j1/mt:rsp/rt:cloud/rn:app/ad:1"));
  auto rep =
      Parse(cloud->PublicationsTo("site-42/pt:j1/mt:rsp/rt:cloud/rn:app/ad:1").at(0).payload);
  EXPECT_EQ(std::get<zelk::StrMap>(rep.Value).at("op_error"),
            "the session is refused: too many active sessions");
}

TEST_F(Api, WrongValueTypesLogTheTypeNeverTheValue) {
  testing::LogCapture cap;
  // Only its "secret-token" part is searched for in the captured log lines.
  const std::string secret = "eyJhbGciOiJFUzI1NiJ9.secret-token";
  // Each of these four expects a str_map, so each logs the wrong-type line once: four in all.
  for (const char* type : {"cmd.session.start", "cmd.session.stop", "cmd.hub.add_to_site",
                           "cmd.hub.remove_from_site"}) {
    FromCloud(Msg(type, "string", secret));
  }
  FromCloud(Msg("cmd.site.sync", "str_map", zelk::StrMap{{"token", secret}}));
  EXPECT_EQ(cap.Count("<msgex> Api Handler error . Unsupported payload type . Error: wrong value "
                      "type. expected map[string]string, got a value of type string"),
            4u);
  EXPECT_TRUE(
      cap.Contains("<msgex> Api Handler error . Unsupported payload type . Error: wrong "
                   "value type. expected string, got a value of type str_map"));
  // No captured line may contain the value itself.
  for (const auto& line : cap.Lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }

  // These two ignore another value type without a word.
  cap.Clear();
  const auto level = spdlog::get_level();
  // These two drop a wrong-typed value silently: the level and the interval stay unchanged and
  // nothing is logged.
  FromCloud(Msg("cmd.log.set_level", "int", int64_t{0}));
  FromCloud(Msg("cmd.corvane.update_hpr_interval", "string", secret));
  EXPECT_EQ(spdlog::get_level(), level);
  EXPECT_EQ(hpr->interval.load(), 0);
  EXPECT_EQ(cap.Count("Unsupported payload type"), 0u);
}

TEST_F(Api, SiteSyncAndReportCommands) {
  testing::LogCapture cap;
  // Before SetSiteStructIntegration, a sync is only logged.
  FromCloud(Msg("cmd.site.sync", "string", std::string("full")));
  EXPECT_TRUE(cap.Contains("<msgex> Site struct is not initialized full"));
  mex->SetSiteStructIntegration(site);
  FromCloud(Msg("cmd.site.sync", "string", std::string("full")));
  EXPECT_EQ(site->synced, std::vector<std::string>{"full"});

  FromCloud(Msg("cmd.corvane.update_hpr_interval", "int", int64_t{300}));
  EXPECT_EQ(hpr->interval.load(), 300);
  // "300x" is a string where an int is expected, so the interval stays 300.
  FromCloud(Msg("cmd.corvane.update_hpr_interval", "string", std::string("300x")));
  EXPECT_EQ(hpr->interval.load(), 300);
  FromCloud(Msg("cmd.corvane.send_hpr_report", "null", {}));
  // The report is sent from another task, so the test waits on the fake's event before counting.
  EXPECT_TRUE(hpr->sent.WaitFor(5s));
  EXPECT_EQ(hpr->sends.load(), 1);
}

// Types come from outside: only known ones are logged as commands; unknown ones get one line per
// interval, cut short and escaped, so a peer can neither flood the log nor forge a line of it.
TEST_F(Api, UnknownTypesAreLoggedShortEscapedAndAtABoundedRate) {
  testing::LogCapture cap;
  // A type holding a newline followed by text shaped like a log line.
  const std::string forged = "cmd.x\n2026-12-17T10:00:00.000000+00:00 error   <msgex> forged";
  // A type of 4 + 200 × 1024 = 204804 bytes.
  const std::string huge = "cmd." + std::string(200 * 1024, 'a');
  for (const auto& type : {forged, huge, std::string("cmd.no.such.command")})
    EXPECT_FALSE(FromLocal(Msg(type, "null", {})));
  // A known command is still logged as an API command.
  FromLocal(Msg("cmd.corvane.get_diagnostics", "null", {}));
  for (const auto& line : cap.Lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 300);
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
  }
  // All three unknown types fall in one interval, so only the first, the forged one, is logged,
  // with its newline escaped as \n.
  EXPECT_EQ(cap.Count("Unknown command type"), 1u);
  EXPECT_TRUE(cap.Contains(
      "<msgex> Unknown command type \"cmd.x\\n2026-12-17T10:00:00.000000+00:00 error   "
      "<msgex> forged\", the command is ignored (1 ignored)"));
  EXPECT_FALSE(cap.Contains("API cmd cmd = cmd.x"));
  EXPECT_TRUE(cap.Contains("<msgex> API cmd cmd = cmd.corvane.get_diagnostics "));

  // After the interval, the next one is logged with the number ignored since the last line.
  ml.Advance(10s);
  // After 10 s the next unknown type is logged with the count since the last line: the two
  // suppressed ones plus this one make 3. Its text is cut to "cmd." plus 124 letters, 128
  // characters, then "..." and its full length.
  FromLocal(Msg(huge, "null", {}));
  EXPECT_TRUE(cap.Contains(fmt::format(
      "<msgex> Unknown command type \"cmd.{}...(204804 bytes)\", the command is ignored (3 "
      "ignored)",
      std::string(124, 'a'))));
}

// Where a command names its reply topic, a command that is not run says why there; without one
// nothing is sent (the bridge's event topic is no asker's own).
TEST_F(Api, RefusedCommandsAreReportedToTheirAsker) {
  // Local replies use this topic as given; cloud replies get it prefixed with "site-42/".
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:asker/ad:1";
  struct Case {
    std::string type;
    std::string valueType;  // "object": `value` is the JSON text
    zelk::ZelkValue value;
    bool fromLocal;
    std::string error;
  } cases[] = {
      {"cmd.no.such.command", "null", {}, true, "unknown command"},
      {"cmd.no.such.command", "null", {}, false, "unknown command"},
      {"cmd.session.start", "string", std::string("c1"), false,
       "wrong value type. expected map[string]string, got a value of type string"},
      // Ignored without a log line, but the asker hears of it.
      {"cmd.log.set_level", "int", int64_t{3}, true,
       "wrong value type. expected string, got a value of type int"},
      {"cmd.log.set_level", "string", std::string("loud"), true,
       "unsupported log level \"loud\" (panic, fatal, error, warn, warning, info, debug or "
       "trace)"},
      {"cmd.session.start", "str_map", zelk::StrMap{{"client-id", "c1"}}, false,
       "client-id and token are required"},
      {"cmd.session.stop", "str_map", zelk::StrMap{}, true, "client-id is required"},
      {"cmd.session.config", "object", std::string(R"({"qos":3})"), false,
       "qos 3 is not an MQTT QoS (0, 1 or 2)"},
      {"cmd.hub.add_to_site", "str_map", zelk::StrMap{{"site-id", "a/b"}}, false,
       "site-id is empty or not a usable site id (wildcards, \"/\", blanks or control "
       "characters)"},
      {"cmd.corvane.update_hpr_interval", "int", int64_t{0}, true,
       "interval 0 is out of range (-1, or 1 to 2592000 s)"},
      {"cmd.corvane.get_auth_token",
       "null",
       {},
       false,
       "the hub token is given to local askers only"},
      {"cmd.site.sync", "string", std::string("full"), true, "the site structure is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.fromLocal ? " from the local bus" : " from the cloud"));
    // Builds the request with the given reply topic and uid. For "object" cases, the text is
    // parsed into an object value instead of going through Msg.
    auto payload = [&](const std::string& to, const std::string& uid) {
      if (c.valueType != "object") return Msg(c.type, c.valueType, c.value, to, uid);
      auto m = zelk::NewObjectMessage(
          c.type, "test", zelk::ObjectValue::FromJsonText(std::get<std::string>(c.value)));
      m.ResponseToTopic = to;
      m.UID = uid;
      return *m.SerializeToJson();
    };
    local->ClearPublications();
    cloud->ClearPublications();
    // Without a reply topic, a refused command publishes nothing on either side.
    mex->apiHandler(payload("", "uid-quiet"), c.fromLocal);
    EXPECT_TRUE(local->Publications().empty());
    EXPECT_TRUE(cloud->Publications().empty());

    mex->apiHandler(payload(respTo, "uid-asked"), c.fromLocal);
    auto& to = c.fromLocal ? *local : *cloud;
    auto pubs = to.Publications();
    ASSERT_EQ(pubs.size(), 1u);
    // Local replies use the topic as given; cloud replies add the site id prefix.
    EXPECT_EQ(pubs[0].topic, c.fromLocal ? respTo : "site-42/" + respTo);
    auto rep = Parse(pubs[0].payload);
    EXPECT_EQ(rep.Type, "evt.corvane.error_report");
    // The error report's correlation id is the refused request's uid.
    EXPECT_EQ(rep.CorrelationID, "uid-asked");
    EXPECT_EQ(std::get<zelk::StrMap>(rep.Value),
              (zelk::StrMap{{"op", c.type}, {"op_status", "error"}, {"op_error", c.error}}));
  }

  // A command with a report of its own says it there.
  local->ClearPublications();
  // add_routes answers in its own report type rather than with error_report.
  FromLocal(ObjMsg("cmd.corvane.add_routes", R"({"Topic":"x"})", respTo));
  auto rep = Parse(local->PublicationsTo(respTo).at(0).payload);
  EXPECT_EQ(rep.Type, "evt.corvane.add_routes_report");
  EXPECT_EQ(std::get<zelk::StrMap>(rep.Value),
            (zelk::StrMap{{"op", "add_routes"},
                          {"op_status", "error"},
                          {"op_error", "route list is not a JSON array"}}));
}

// The worker does not run here, so each side's queue is full after 100 commands. A local asker
// is told that its command was dropped, so that it never takes a later answer for proof that it
// ran; cloud askers are not (the cloud link is the scarce one).
TEST_F(Api, ADroppedLocalCommandIsReportedToItsAsker) {
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:asker/ad:1";
  // Cloud commands arrive on the site-prefixed command topic.
  const std::string cloudCmd = "site-42/" + std::string(kCommandTopic);
  // Fills each side's queue with 100 commands; with no worker running, none is answered.
  for (int i = 0; i < 100; ++i) {
    local->Deliver(std::string(kCommandTopic),
                   Msg("cmd.corvane.get_diagnostics", "null", {}, respTo));
    cloud->Deliver(cloudCmd, Msg("cmd.corvane.get_diagnostics", "null", {}, respTo));
  }
  EXPECT_TRUE(local->Publications().empty());
  local->Deliver(std::string(kCommandTopic),
                 Msg("cmd.log.set_level", "string", std::string("debug"), respTo, "uid-late"));
  // A dropped local command without a reply topic has no asker to tell.
  local->Deliver(std::string(kCommandTopic), Msg("cmd.log.set_level", "string", std::string("x")));
  // A dropped cloud command is not reported.
  cloud->Deliver(cloudCmd, Msg("cmd.log.set_level", "string", std::string("debug"), respTo));

  auto pubs = local->Publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, respTo);
  auto rep = Parse(pubs[0].payload);
  EXPECT_EQ(rep.Type, "evt.corvane.error_report");
  EXPECT_EQ(rep.CorrelationID, "uid-late");
  EXPECT_EQ(std::get<zelk::StrMap>(rep.Value),
            (zelk::StrMap{{"op", "cmd.log.set_level"},
                          {"op_status", "error"},
                          {"op_error", "the command queue is full, the command is dropped"}}));
  EXPECT_TRUE(cloud->Publications().empty());
  // Three drops in all: the local one with a reply topic, the local one without, and the cloud
  // one.
  EXPECT_EQ(diag->MsgQueueDropped.load(), 3u);
}

// While the fetch runs, an asker is kept as its reply topic and uid, once, and only so many are.
TEST_F(Api, TokenAskersAreKeptOnceAndBounded) {
  // The fake's fetch blocks until released, so askers accumulate while it runs.
  auth->hold = true;
  const std::string me = "pt:j1/mt:rsp/rt:app/rn:me/ad:1";
  const std::string big(100 * 1024, 'x');  // a large request: only its topic and uid are kept
  // Three asks share uid-same and the reply topic, so they take a single slot.
  for (int i = 0; i < 3; ++i)
    FromLocal(Msg("cmd.corvane.get_auth_token", "string", big, me, "uid-same"));
  ASSERT_TRUE(auth->called.WaitFor(5s));
  // With uid-same in one slot, uid-0 to uid-(k−2) fill the remaining kMaxTokenAskers slots. The
  // nine asks uid-(k−1) to uid-(k+7) are refused.
  for (size_t i = 0; i < kMaxTokenAskers + 8; ++i)
    FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}, me, fmt::format("uid-{}", i)));

  // Beyond the bound: refused at once.
  auto refused = local->PublicationsTo(me);
  ASSERT_EQ(refused.size(), 9u);
  for (const auto& p : refused) {
    auto rep = Parse(p.payload);
    EXPECT_EQ(std::get<zelk::StrMap>(rep.Value).at("op_error"),
              "too many askers are waiting for the hub token");
  }
  local->ClearPublications();
  // Releasing the fetch answers each kept asker once with the fetched token.
  auth->released.Set();
  ASSERT_TRUE(local->WaitForPublications(me, kMaxTokenAskers));
  std::map<std::string, int> answers;
  for (const auto& p : local->PublicationsTo(me)) {
    auto rep = Parse(p.payload);
    EXPECT_EQ(rep.Type, "evt.corvane.auth_token_report");
    EXPECT_EQ(std::get<std::string>(rep.Value), "jwt-token-1");
    ++answers[rep.CorrelationID];
  }
  EXPECT_EQ(answers.size(), kMaxTokenAskers);
  EXPECT_EQ(answers["uid-same"], 1);
  // uid-(k−1) was the first ask refused, so it gets no token.
  EXPECT_EQ(answers.count(fmt::format("uid-{}", kMaxTokenAskers - 1)), 0u);
  // All kept askers were served by a single fetch.
  EXPECT_EQ(auth->calls.load(), 1);
}

// A client that sends commands in a loop must not rewrite the files each time: nothing is written
// when nothing changes, and a burst is written once at once and once when the interval ends.
TEST_F(Api, CommandsRewriteFilesOnlyOnChangeAndAtMostOncePerInterval) {
  testing::LogCapture cap;
  auto file = [&] {
    return nlohmann::json::parse(testing::ReadFileText(config->ConfigFilePath()));
  };
  auto configWrites = [&] { return cap.Count("<conf> Saving configs to file"); };
  const auto before = spdlog::get_level();
  // i = 0 is debug and i = 99 is info, so the burst ends on info.
  for (int i = 0; i < 100; ++i)  // debug, info, ... info
    FromLocal(Msg("cmd.log.set_level", "string", std::string(i % 2 ? "info" : "debug")));
  spdlog::set_level(before);
  // Only the first change is written at once; the later ones are held until the interval ends.
  EXPECT_EQ(configWrites(), 1u);
  EXPECT_EQ(file()["LogLevel"], "debug");
  // After the 30 s interval the held state, info, is written, making a second write.
  ml.Advance(30s);
  ASSERT_TRUE(testing::Eventually([&] { return file()["LogLevel"] == "info"; }));
  EXPECT_EQ(configWrites(), 2u);

  // A route added twice (the second time it is covered) and a group that is not there: one write.
  const std::string route = R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"g"}])";
  FromLocal(ObjMsg("cmd.corvane.add_routes", route));
  FromLocal(ObjMsg("cmd.corvane.add_routes", route));
  // The second add is covered and the group does not exist, so only the first add changes the
  // routes and writes them.
  FromLocal(ObjMsg("cmd.corvane.delete_routes", R"([{"Group":"none"}])"));
  EXPECT_EQ(cap.Count("<conf> Saving user routes to file"), 1u);

  // A restart on purpose writes what was held back first.
  FromLocal(Msg("cmd.log.set_level", "string", std::string("warn")));
  // The warn change is held back, so the file still says info.
  spdlog::set_level(before);
  EXPECT_EQ(file()["LogLevel"], "info");
  // The restart writes the held config first, so warn is in the file by the time Exits() shows the
  // exit.
  FromLocal(Msg("cmd.corvane.drop_user_routes", "null", {}));
  EXPECT_EQ(Exits(), std::vector<int>{0});
  EXPECT_EQ(file()["LogLevel"], "warn");
}

// A user route of an unknown type would carry nothing: refused in the answer, and neither active,
// listed nor stored; the other routes of the request are added.
TEST_F(Api, ARouteOfAnUnknownTypeIsRefusedAndNeverStored) {
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:tool/ad:1";
  // The first route has an unknown type; the second is valid and is added.
  FromLocal(
      ObjMsg("cmd.corvane.add_routes",
             R"([{"TypeName":"sideways","Topic":"pt:j1/mt:evt/rt:app/rn:side/ad:1","Group":"s"},
                       {"Topic":"pt:j1/mt:evt/rt:app/rn:fine/+","Group":"s"}])",
             respTo));
  // The error names the refused route's topic, its group and its type.
  auto rep = Parse(local->PublicationsTo(respTo).at(0).payload);
  EXPECT_EQ(std::get<zelk::StrMap>(rep.Value),
            (zelk::StrMap{{"op", "add_routes"},
                          {"op_status", "error"},
                          {"op_error",
                           "refused route pt:j1/mt:evt/rt:app/rn:side/ad:1 (group s): unknown "
                           "route type \"sideways\""}}));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:fine/+"), 1u);
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:side/ad:1"), 0u);
  // Neither the config table nor the registry holds a route of that type.
  for (const auto* table : {config->Routes().get(), mex->Registry().Routes().get()})
    for (const auto& r : *table) EXPECT_NE(r.TypeName, "sideways");
  // The routes report does not list it, and neither does the saved file below, which does hold the
  // valid route.
  FromLocal(Msg("cmd.corvane.get_routes_report", "null", {}, respTo));
  EXPECT_EQ(local->Publications().back().payload.find("sideways"), std::string::npos);
  const std::string saved = testing::ReadFileText(config->UserRoutesFilePath());
  EXPECT_EQ(saved.find("sideways"), std::string::npos) << saved;
  EXPECT_NE(saved.find("rn:fine"), std::string::npos) << saved;
}

}  // namespace
}  // namespace corvane::msgex::test
