// The command API, run at once on the test's thread as the worker runs it.
#include <spdlog/spdlog.h>

#include "msgex/exchange_fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::msgex::test {
namespace {

struct Api : ExchangeFixture {
  void SetUp() override {
    ExchangeFixture::SetUp();
    mex->SetRoutes(*config->Routes());
    lifecycle.SetCloudConnectivityState("CONNECTED");
  }
  bool FromCloud(const std::string& payload) { return mex->apiHandler(payload, false); }
  bool FromLocal(const std::string& payload) { return mex->apiHandler(payload, true); }
  std::string StrMap(const std::string& type, zelk::StrMap m) {
    return Msg(type, "str_map", std::move(m));
  }
};

TEST_F(Api, ReplyTopicsByOrigin) {
  FromCloud(Msg("cmd.corvane.get_diagnostics", "null", {}, "pt:j1/mt:rsp/rt:cloud/rn:tool/ad:1"));
  auto c = cloud->PublicationsTo("#");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].topic, "site-42/pt:j1/mt:rsp/rt:cloud/rn:tool/ad:1");
  EXPECT_FALSE(c[0].wait);
  auto rsp = Parse(c[0].payload);
  EXPECT_EQ(rsp.Type, "evt.corvane.diagnostics_report");
  auto d = nlohmann::json::parse(rsp.ValueObj);
  EXPECT_TRUE(d["Sessions"].is_array());
  EXPECT_EQ(d["HubId"], "hub-1");
  EXPECT_EQ(d["SiteId"], "site-42");

  FromCloud(Msg("cmd.corvane.get_routes_report", "null", {}));
  EXPECT_EQ(cloud->Publications().back().topic, "hub-1/pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  auto routes = nlohmann::json::parse(Parse(cloud->Publications().back().payload).ValueObj);
  EXPECT_EQ(routes.size(), mex->Registry().Routes()->size());

  mex->SessionMan()->StartSession("c1", "t", "ann", "phone", "");
  local->ClearPublications();
  FromLocal(Msg("cmd.corvane.get_diagnostics", "null", {}));
  auto l = local->PublicationsTo("#");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].topic, std::string(kEventTopic));
  auto dl = nlohmann::json::parse(Parse(l[0].payload).ValueObj);
  EXPECT_EQ(dl["ActiveSessions"], 1);
  EXPECT_EQ(dl["Sessions"][0]["Username"], "ann");
  EXPECT_EQ(Parse(l[0].payload).CorrelationID.empty(), false);
}

TEST_F(Api, AuthTokenOnlyToLocalAskerFetchedOnce) {
  FromCloud(Msg("cmd.corvane.get_auth_token", "null", {}, "pt:j1/mt:rsp/rt:cloud/rn:t/ad:1"));
  EXPECT_TRUE(cloud->Publications().empty());
  EXPECT_EQ(auth->calls.load(), 0);

  FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}, "pt:j1/mt:rsp/rt:app/rn:me/ad:1"));
  ASSERT_TRUE(local->WaitForPublications("#", 1));  // the fetch answers from its own task
  // The token is stored now: both are answered (or not) before the calls return.
  FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}, "pt:j1/mt:rsp/rt:app/rn:me/ad:1"));
  FromLocal(Msg("cmd.corvane.get_auth_token", "null", {}));  // no resp_to: no reply
  auto l = local->PublicationsTo("#");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].topic, "pt:j1/mt:rsp/rt:app/rn:me/ad:1");
  EXPECT_EQ(std::get<std::string>(Parse(l[1].payload).Value), "jwt-token-1");
  EXPECT_EQ(auth->calls.load(), 1);
  EXPECT_TRUE(cloud->Publications().empty());
}

TEST_F(Api, AuthTokenNeverRepliesWhereTheTokenWouldLeaveTheHub) {
  testing::LogCapture cap;
  config->SetAuthToken("jwt-token-1");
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
  EXPECT_EQ(auth->calls.load(), 0);
}

TEST_F(Api, AddAndDeleteUserRoutes) {
  testing::LogCapture cap;
  // Not JSON of routes: logged, no report.
  FromLocal(ObjMsg("cmd.corvane.add_routes", R"({"Topic":"x"})"));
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
  EXPECT_TRUE(cap.Contains("<msgex> Route validation error."));
  EXPECT_TRUE(cap.Contains("<api> Topic already covered but another route.The route is skipped."));
  auto rep = Parse(local->PublicationsTo("pt:j1/mt:rsp/rt:app/rn:tool/ad:1").at(0).payload);
  EXPECT_EQ(rep.Type, "evt.corvane.add_routes_report");
  EXPECT_EQ(std::get<zelk::StrMap>(rep.Value),
            (zelk::StrMap{{"op", "add_routes"}, {"op_status", "ok"}, {"op_error", ""}}));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:mine/+"), 1u);
  EXPECT_EQ(mex->Registry().getRemoteTopic("pt:j1/mt:evt/rt:app/rn:mine/ad:1"),
            "site-42/pt:j1/mt:evt/rt:app/rn:mine/ad:1");
  auto saved = nlohmann::json::parse(testing::ReadFileText(config->UserRoutesFilePath()));
  ASSERT_EQ(saved["Routes"].size(), 1u);
  EXPECT_EQ(saved["Routes"][0]["Group"], "g");

  // A cloud route that the broker refuses: error report, the rest of the list not processed.
  cloud->FailSubscribeTo("site-42/pt:j1/mt:cmd/rt:zz/#");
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
  FromLocal(ObjMsg("cmd.corvane.delete_routes", R"([{"Group":"g"},{"Group":"h","Topic":"x"}])"));
  EXPECT_TRUE(cap.Contains("<msgex> Error , group must be set"));
  EXPECT_TRUE(cap.Contains("<msgex> User route deactivated"));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:mine/+"), 0u);
  EXPECT_EQ(mex->Registry().getRemoteTopic("pt:j1/mt:evt/rt:app/rn:mine/ad:1"), "");
  auto drep = Parse(local->PublicationsTo(std::string(kEventTopic)).at(0).payload);
  EXPECT_EQ(drep.Type, "evt.corvane.remove_routes_report");
  EXPECT_EQ(std::get<zelk::StrMap>(drep.Value).at("op"), "remove_routes");
}

TEST_F(Api, DeletedRouteStillCoveredKeepsSubscription) {
  testing::LogCapture cap;
  // Added while another group's wider route did not exist yet, then covered by it.
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/ad:1","Group":"narrow"}])"));
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"wide"}])"));
  ASSERT_EQ(config->Routes()->size(), mex->Registry().Routes()->size());
  FromLocal(ObjMsg("cmd.corvane.delete_routes", R"([{"Group":"narrow"}])"));
  EXPECT_TRUE(cap.Contains("matches another route and can't be deactivated"));
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:mine/ad:1"), 1u);
  EXPECT_EQ(mex->Registry().Routes()->size(), config->Routes()->size() + 1)
      << "stays in the active table";
}

TEST_F(Api, UpdateConfigResetAndRestart) {
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"g"}])"));
  local->ClearPublications();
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
  EXPECT_TRUE(saved["Routes"].is_null());
  EXPECT_EQ(Exits(), std::vector<int>{0});

  // A value of the wrong type: error reply, no restart.
  FromLocal(ObjMsg("cmd.corvane.update_config", R"({"HprInterval":"often"})"));
  auto bad = Parse(local->PublicationsTo(std::string(kEventTopic)).back().payload);
  EXPECT_NE(std::get<std::string>(bad.Value), "ok");
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(Api, UpdateConfigRefusesUnusableSiteIdsAndIntervals) {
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
  for (const auto& c : cases) {
    testing::LogCapture cap;
    FromLocal(ObjMsg("cmd.corvane.update_config", c.update));
    auto rep = Parse(local->PublicationsTo(std::string(kEventTopic)).back().payload);
    EXPECT_EQ(rep.Type, "evt.corvane.config_updated");
    EXPECT_EQ(std::get<std::string>(rep.Value), c.reply) << c.update;
    EXPECT_TRUE(cap.Contains(std::string("Incompatible config update request ") + c.reply));
  }
  EXPECT_EQ(config->Snapshot().CloudTopicPrefix, "site-42");
  EXPECT_EQ(config->Snapshot().LogLevel, "");
  EXPECT_EQ(testing::ReadFileText(config->ConfigFilePath()), savedBefore);
  EXPECT_TRUE(Exits().empty());
}

TEST_F(Api, UserRoutesAreCappedWithAnErrorReport) {
  std::string many = "[";
  for (size_t i = 0; i < app::kMaxUserRoutes + 2; ++i) {
    if (i) many += ",";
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
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:u200/ad:1"), 0u);
  auto saved = nlohmann::json::parse(testing::ReadFileText(config->UserRoutesFilePath()));
  EXPECT_EQ(saved["Routes"].size(), app::kMaxUserRoutes);
}

TEST_F(Api, DropUserRoutesRestarts) {
  FromLocal(ObjMsg("cmd.corvane.add_routes",
                   R"([{"Topic":"pt:j1/mt:evt/rt:app/rn:mine/+","Group":"g"}])"));
  FromCloud(Msg("cmd.corvane.drop_user_routes", "null", {}));
  const auto heldRoutes = config->Routes();  // the loop must own the snapshot it walks
  for (const auto& r : *heldRoutes) EXPECT_TRUE(r.IsDefault) << r.Topic;
  EXPECT_EQ(Exits(), std::vector<int>{0});
}

TEST_F(Api, SiteMembershipNeedsUsableSiteId) {
  testing::LogCapture cap;
  lifecycle.SetCurrentState(app::states::kRunning);
  auto events = lifecycle.Subscribe("probe", 20);
  for (const char* bad : {"", "a/b", "site+", "#", "a b", "a\tb", "a\x01"}) {
    FromCloud(StrMap("cmd.hub.add_to_site", {{"site-id", bad}}));
    FromCloud(StrMap("cmd.hub.remove_from_site", {{"site-id", bad}}));
  }
  EXPECT_EQ(cap.Count("<msgex> Can add the hub to empty site-id "), 7u);
  EXPECT_EQ(cap.Count("<msgex> Can remove the hub from empty site-id "), 7u);
  EXPECT_FALSE(events->try_recv());

  FromCloud(StrMap("cmd.hub.add_to_site", {{"site-id", "site-77"}, {"site-type", "mdu"}}));
  auto ev = events->try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, "ADD_TO_SITE");
  EXPECT_EQ(*ev->Params, (app::Params{{"site-id", "site-77"}, {"site-type", "mdu"}}));
  lifecycle.Unsubscribe("probe");
}

TEST_F(Api, LogLevelAndReturnValues) {
  testing::LogCapture cap;
  auto before = spdlog::get_level();
  FromLocal(Msg("cmd.log.set_level", "string", std::string("WARNING")));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  EXPECT_EQ(config->Snapshot().LogLevel, "WARNING");
  FromLocal(Msg("cmd.log.set_level", "string", std::string("loud")));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);
  spdlog::set_level(before);
  EXPECT_TRUE(cap.Contains("<msgex> Unsupported log level = loud"));

  EXPECT_TRUE(FromCloud(Msg("cmd.hub.commit_cloud_registration", "null", {})));
  EXPECT_TRUE(cap.Contains("------- The hub was successfully registered in the cloud----------"));
  EXPECT_TRUE(FromCloud(Msg("evt.hub_auth.jwt_report", "string", std::string("x"))));
  EXPECT_TRUE(cap.Contains("Auth token update event. The operation skipped"));
  EXPECT_FALSE(FromCloud(Msg("cmd.hub.start_cloud_registration", "null", {})));
  EXPECT_TRUE(cap.Contains("Request to initiate hub registration process"));
  EXPECT_FALSE(FromCloud(Msg("cmd.site.migrate", "null", {})));
  // An unknown type is ignored: nothing is logged after the command line, nothing is sent.
  cap.Clear();
  EXPECT_FALSE(FromCloud(Msg("cmd.unknown.thing", "null", {})));
  for (const auto& line : cap.Lines()) {
    if (line.starts_with("<msgex>")) {
      EXPECT_EQ(line, "<msgex> API cmd cmd = cmd.unknown.thing ");
    }
  }
  EXPECT_TRUE(cloud->Publications().empty());
  EXPECT_TRUE(local->Publications().empty());
  EXPECT_FALSE(FromCloud("{broken"));
  EXPECT_TRUE(cap.Contains("<msgex> Api Handler error . Unsupported payload format . Error: "));
}

TEST_F(Api, SessionCommands) {
  testing::LogCapture cap;
  lifecycle.SetCurrentState(app::states::kRunning);
  FromCloud(StrMap("cmd.session.start", {{"client-id", "c1"}}));
  EXPECT_TRUE(cap.Contains("<msgex> Incorrect start session params "));
  EXPECT_EQ(diag->TotalStartedSessions.load(), 0u);
  FromCloud(Msg("cmd.session.start", "string", std::string("c1")));
  EXPECT_TRUE(cap.Contains("<msgex> Api Handler error . Unsupported payload type . Error: "));

  FromCloud(StrMap("cmd.session.start",
                   {{"client-id", "c1"}, {"token", "t"}, {"username", "u"}, {"device-id", "d"}}));
  EXPECT_EQ(diag->TotalStartedSessions.load(), 1u);
  EXPECT_EQ(mex->SessionMan()->SessionCount(), 1u);
  EXPECT_TRUE(cap.Contains("<msgex> Added key for user u on device d"));
  // Session report and key request went out through the event router.
  EXPECT_EQ(cloud->PublicationsTo("site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1").size(), 2u);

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
  for (const auto& c : bad) {
    cap.Clear();
    FromCloud(ObjMsg("cmd.session.config", c.config));
    EXPECT_TRUE(cap.Contains(std::string("Incorrect request session config request : ") + c.error))
        << c.config;
    EXPECT_FALSE(cap.Contains("<sesman> Publish parameters updated")) << c.config;
  }
  FromCloud(ObjMsg("cmd.session.config", R"({"qos":2,"sync":true})"));
  EXPECT_TRUE(cap.Contains("<sesman> Publish parameters updated. qos = 2 , sync = true"));

  FromCloud(StrMap("cmd.session.stop", {}));
  EXPECT_TRUE(cap.Contains("<msgex> Incorrect stop session params "));
  FromCloud(StrMap("cmd.session.stop", {{"client-id", "c1"}}));
  EXPECT_EQ(mex->SessionMan()->SessionCount(), 0u);
}

TEST_F(Api, StartedSessionsCountAlsoRefusedStarts) {
  testing::LogCapture cap;
  for (int i = 0; i < 21; ++i) {
    FromCloud(
        StrMap("cmd.session.start", {{"client-id", "c" + std::to_string(i)}, {"token", "t"}}));
  }
  EXPECT_EQ(mex->SessionMan()->SessionCount(), 20u);
  EXPECT_TRUE(cap.Contains("<sesman> Exceeded number of allowed active sessions (20 sessions)"));
  EXPECT_EQ(diag->TotalStartedSessions.load(), 21u);
  // A renewal at the cap is refused as well, and counted.
  FromCloud(StrMap("cmd.session.start", {{"client-id", "c0"}, {"token", "t"}}));
  EXPECT_EQ(diag->TotalStartedSessions.load(), 22u);
}

TEST_F(Api, WrongValueTypesLogTheTypeNeverTheValue) {
  testing::LogCapture cap;
  const std::string secret = "eyJhbGciOiJFUzI1NiJ9.secret-token";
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
  for (const auto& line : cap.Lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }

  // These two ignore another value type without a word.
  cap.Clear();
  const auto level = spdlog::get_level();
  FromCloud(Msg("cmd.log.set_level", "int", int64_t{0}));
  FromCloud(Msg("cmd.corvane.update_hpr_interval", "string", secret));
  EXPECT_EQ(spdlog::get_level(), level);
  EXPECT_EQ(hpr->interval.load(), 0);
  EXPECT_EQ(cap.Count("Unsupported payload type"), 0u);
}

TEST_F(Api, SiteSyncAndReportCommands) {
  testing::LogCapture cap;
  FromCloud(Msg("cmd.site.sync", "string", std::string("full")));
  EXPECT_TRUE(cap.Contains("<msgex> Site struct is not initialized full"));
  mex->SetSiteStructIntegration(site);
  FromCloud(Msg("cmd.site.sync", "string", std::string("full")));
  EXPECT_EQ(site->synced, std::vector<std::string>{"full"});

  FromCloud(Msg("cmd.corvane.update_hpr_interval", "int", int64_t{300}));
  EXPECT_EQ(hpr->interval.load(), 300);
  FromCloud(Msg("cmd.corvane.update_hpr_interval", "string", std::string("300x")));
  EXPECT_EQ(hpr->interval.load(), 300);
  FromCloud(Msg("cmd.corvane.send_hpr_report", "null", {}));
  EXPECT_TRUE(hpr->sent.WaitFor(5s));
  EXPECT_EQ(hpr->sends.load(), 1);
}

}  // namespace
}  // namespace corvane::msgex::test
