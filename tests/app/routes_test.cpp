/*
 * Tests route tables and Config's handling of them. The three built-in default tables are checked
 * for their fixed shape. Per-route configuration must turn a type name into a numeric type and
 * fill the remote prefix from the site or hub id. Routes are also checked for JSON round trips and
 * strict decoding of the user routes file. RouteFixture writes a config.json into a temp dir and
 * loads a Config tied to a Lifecycle; ConfigureRoutes runs before the tests read, add, remove or
 * save routes. Routes returns snapshots that later edits leave alone; user routes are capped,
 * skipped on unknown types and saved only when content changes.
 */
#include "app/routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"
#include "utils/timefmt.hpp"

namespace corvane::app {
namespace {

using testing::LogCapture;
using testing::ReadFileText;
using testing::TempDir;

// Expected sizes are 4, 12 and 16. Every row has QoS 1 both ways, no basic ingestion, an empty
// remote prefix until configured, and a type name RouteTypeOf knows (0 means unknown). All hub
// rows use the hub prefix. Only MDU index 8 is non-default, and the SDU table mixes hub and site
// prefixes.
TEST(RouteTables, BuiltInTablesHaveTheirShape) {
  auto hub = GetHubDefaultRoutes();
  auto mdu = GetMduSiteDefaultRoutes();
  auto sdu = GetSDUSiteDefaultRoutes();
  ASSERT_EQ(hub.size(), 4u);
  ASSERT_EQ(mdu.size(), 12u);
  ASSERT_EQ(sdu.size(), 16u);
  for (const auto* table : {&hub, &mdu, &sdu}) {
    for (const auto& r : *table) {
      EXPECT_EQ(r.RemoteQos, 1);
      EXPECT_EQ(r.LocalQos, 1);
      EXPECT_FALSE(r.BasicIngestion);
      EXPECT_TRUE(r.RemotePrefix.empty());
      EXPECT_NE(RouteTypeOf(r.TypeName), 0) << r.Topic;
    }
  }
  for (const auto& r : hub) EXPECT_EQ(r.CloudPrefixType, kHubPrefix);
  EXPECT_EQ(hub[1].Topic, "pt:j1/mt:evt/rt:app/rn:corvane/ad:1");
  EXPECT_EQ(hub[2].TypeName, "cloud-to-local");

  for (size_t i = 0; i < mdu.size(); ++i) EXPECT_EQ(mdu[i].IsDefault, i != 8) << i;
  EXPECT_EQ(mdu[8].Topic, "pt:j1/mt:evt/rt:app/rn:brisk_fox/+");
  EXPECT_EQ(mdu[9].ReplaceTopic, "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:mdu");
  EXPECT_EQ(mdu[7].Topic, "pt:j1/mt:evt/rt:dev/+/+/+/+");

  for (const auto& r : sdu) EXPECT_TRUE(r.IsDefault);
  EXPECT_EQ(sdu[0].CloudPrefixType, kHubPrefix);
  EXPECT_EQ(sdu[1].CloudPrefixType, kHubPrefix);
  EXPECT_EQ(sdu[2].CloudPrefixType, kSitePrefix);
  EXPECT_EQ(sdu[15].Topic, "+/mt:evt/+/rn:cloud_adapter/#");
  EXPECT_EQ(sdu[15].TypeName, "cloud-to-local");

  // Fresh copies: changing one does not change the next.
  mdu[0].Topic = "changed";
  // Each getter builds a new vector, so editing a returned copy leaves the next call's first row
  // as it was.
  EXPECT_EQ(GetMduSiteDefaultRoutes()[0].Topic, "pt:j1/mt:evt/rt:app/rn:sysorm/+");
}

// Type names map to 1 for cloud-to-local, 2 for local-to-cloud and 3 for full-sync. Prefix type 0
// gave "site-1/" and 1 gave "hub-1/". With prefix type 7 and a loaded prefix, "kept/" stays.
// Unknown or empty names leave Type 0 and the prefix as loaded, return an error and log the skip.
TEST(RouteTables, ConfigureSingleRoute) {
  struct Case {
    std::string typeName;
    uint8_t prefixType;
    std::string loadedPrefix;
    int wantType;
    std::string wantPrefix;
    bool ok;
  } cases[] = {
      {"local-to-cloud", 0, "", 2, "site-1/", true}, {"cloud-to-local", 1, "", 1, "hub-1/", true},
      {"full-sync", 0, "", 3, "site-1/", true},      {"full-sync", 7, "kept/", 3, "kept/", true},
      {"sideways", 0, "kept/", 0, "kept/", false},   {"", 1, "", 0, "", false},
  };
  for (const auto& c : cases) {
    Route r;
    r.TypeName = c.typeName;
    r.CloudPrefixType = c.prefixType;
    r.RemotePrefix = c.loadedPrefix;
    LogCapture cap;
    auto st = ConfigureSingleRoute(r, "site-1", "hub-1");
    EXPECT_EQ(st.has_value(), c.ok) << c.typeName;
    EXPECT_EQ(r.Type, c.wantType) << c.typeName;
    EXPECT_EQ(r.RemotePrefix, c.wantPrefix) << c.typeName;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), "unknown route type");
      EXPECT_TRUE(cap.Contains("Unknown route type : " + c.typeName + " . Route is skipped"));
    }
  }
}

TEST(RouteJson, OmitsEmptyFieldsAndNeverWritesType) {
  Route r;
  r.TypeName = "local-to-cloud";
  r.Type = 2;
  r.Topic = "a/<b>";
  r.RemoteQos = 1;
  EXPECT_EQ(
      *RouteToJson(r),
      R"({"TypeName":"local-to-cloud","Topic":"a/\u003cb\u003e","CloudPrefixType":0,"RemoteQos":1,"LocalQos":0,"BasicIngestion":false})");
  r.ReplaceTopic = "x";
  r.RemotePrefix = "p/";
  r.TargetRuleName = "rule";
  r.IsDefault = true;
  r.Group = "g";
  r.AddedAt = "2024-01-01T00:00:00Z";
  auto text = *RouteToJson(r);
  EXPECT_EQ(
      text,
      R"({"TypeName":"local-to-cloud","Topic":"a/\u003cb\u003e","ReplaceTopic":"x","RemotePrefix":"p/","CloudPrefixType":0,"RemoteQos":1,"LocalQos":0,"BasicIngestion":false,"TargetRuleName":"rule","IsDefault":true,"Group":"g","AddedAt":"2024-01-01T00:00:00Z"})");
  auto back = RouteFromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back);
  r.Type = 0;
  EXPECT_EQ(*back, r);
}

// Rejected inputs are QoS outside 0..255, wrong field kinds, Routes given as an object, non-object
// elements, truncated text and a non-object document. Keys match case-insensitively ("routes",
// "typename"), and null or a null Routes give an empty list.
TEST(RouteJson, RejectsWrongTypes) {
  for (const char* bad :
       {R"({"Routes":[{"RemoteQos":256}]})", R"({"Routes":[{"RemoteQos":-1}]})",
        R"({"Routes":[{"Topic":5}]})", R"({"Routes":{"Topic":"a"}})",
        R"({"Routes":[{"IsDefault":"yes"}]})", R"({"Routes":[1]})", "[", R"("text")"}) {
    EXPECT_FALSE(DecodeUserRoutes(bad)) << bad;
  }
  auto ok = DecodeUserRoutes(R"({"routes":[{"typename":"full-sync","Topic":"t","LocalQos":2}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->Routes.size(), 1u);
  EXPECT_EQ(ok->Routes[0].TypeName, "full-sync");
  EXPECT_EQ(ok->Routes[0].LocalQos, 2);
  EXPECT_TRUE(DecodeUserRoutes("null")->Routes.empty());
  EXPECT_TRUE(DecodeUserRoutes(R"({"Routes":null})")->Routes.empty());
}

// Each test gets its own temp dir and Lifecycle. Make rewrites config.json and loads a new Config,
// so several Configs in one test share the directory and its user_routes.json.
struct RouteFixture : ::testing::Test {
  TempDir dir;
  Lifecycle lc;

  std::unique_ptr<Config> Make(std::string_view prefix, std::string_view siteType = "") {
    dir.Write("config.json",
              fmt::format(R"({{"HubId":"hub-1","CloudTopicPrefix":"{}","SiteType":"{}"}})", prefix,
                          siteType));
    auto c = std::make_unique<Config>(dir.File("config.json"), lc);
    EXPECT_TRUE(c->LoadFile());
    return c;
  }
  // Builds a local-to-cloud user route with QoS 1 both ways and an optional group.
  static Route User(std::string topic, std::string group = "") {
    Route r;
    r.TypeName = "local-to-cloud";
    r.Topic = std::move(topic);
    r.Group = std::move(group);
    r.RemoteQos = 1;
    r.LocalQos = 1;
    return r;
  }
};

// An empty CloudTopicPrefix picks the 4 hub routes whatever the site type. With a prefix, exactly
// "mdu" picks the 12 MDU rows, and anything else, even "MDU", picks the 16 default rows. Each
// prefix is then the hub id or the configured prefix plus "/".
TEST_F(RouteFixture, TableChoiceAndPrefixes) {
  struct Case {
    std::string prefix, siteType;
    size_t size;
    std::string log;
  } cases[] = {
      {"", "mdu", 4, "<ConfLoad> Loading HUB routes"},
      {"site-1", "mdu", 12, "<ConfLoad> Loading MDU routes"},
      {"site-1", "MDU", 16, "<ConfLoad> Loading DEFAULT routes"},
      {"site-1", "", 16, "<ConfLoad> Loading DEFAULT routes"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    auto cfg = Make(c.prefix, c.siteType);
    cfg->ConfigureRoutes();
    auto routes = cfg->Routes();
    ASSERT_EQ(routes->size(), c.size) << c.siteType;
    EXPECT_TRUE(cap.Contains(c.log));
    // No user_routes.json: logged, defaults only.
    EXPECT_TRUE(cap.Contains("<ConfLoad> User routes can't be loaded.Err:"));
    EXPECT_TRUE(cap.Contains("Remote prefix :" + c.prefix));
    for (const auto& r : *routes) {
      EXPECT_EQ(r.RemotePrefix, r.CloudPrefixType == kHubPrefix ? "hub-1/" : c.prefix + "/");
      EXPECT_EQ(r.Type, RouteTypeOf(r.TypeName));
    }
  }
}

TEST_F(RouteFixture, UserRoutesRoundTrip) {
  auto cfg = Make("site-1");
  cfg->ConfigureRoutes();
  auto full = User("pt:j1/mt:evt/rt:app/rn:x/#", "g1");
  full.TypeName = "full-sync";
  full.CloudPrefixType = 0;
  cfg->AddUserRoute(full);
  cfg->AddUserRoute(User("b/#"));
  ASSERT_TRUE(cfg->SaveUserRoutes());

  struct stat st {};
  ASSERT_EQ(::stat(cfg->UserRoutesFilePath().c_str(), &st), 0);
  // The saved file must have permission bits 0664.
  EXPECT_EQ(st.st_mode & 0777, 0664);
  auto j = nlohmann::json::parse(ReadFileText(cfg->UserRoutesFilePath()));
  ASSERT_EQ(j["Routes"].size(), 2u);
  // Saved user routes omit IsDefault, and AddedAt holds an RFC 3339 time stamped when the route
  // was added.
  EXPECT_FALSE(j["Routes"][0].contains("IsDefault"));
  EXPECT_TRUE(ParseRfc3339(j["Routes"][0]["AddedAt"].get<std::string>()).has_value());

  // A new Config on the same directory reloads the file. Its 2 user routes follow the 16 defaults
  // in saved order, each configured again.
  auto again = Make("site-1");
  again->ConfigureRoutes();
  auto routes = again->Routes();
  ASSERT_EQ(routes->size(), 18u);
  EXPECT_EQ((*routes)[16].Topic, "pt:j1/mt:evt/rt:app/rn:x/#");
  EXPECT_EQ((*routes)[16].Type, kFullSync);
  EXPECT_EQ((*routes)[16].RemotePrefix, "site-1/");  // paired: site prefix
  EXPECT_EQ((*routes)[16].Group, "g1");
  EXPECT_EQ((*routes)[17].Topic, "b/#");
}

TEST_F(RouteFixture, UserRoutesAreCapped) {
  // That row counts toward the cap, so the loop adds kMaxUserRoutes-1 routes to reach it.
  // Afterwards both UserRouteRoom and AddUserRoute report the same error, and the table snapshot
  // is unchanged.
  auto cfg = Make("site-1", "mdu");  // the MDU table has one non-default row of its own
  cfg->ConfigureRoutes();
  for (size_t i = 1; i < kMaxUserRoutes; ++i) {
    ASSERT_TRUE(cfg->UserRouteRoom()) << i;
    ASSERT_TRUE(cfg->AddUserRoute(User("u/" + std::to_string(i), "g"))) << i;
  }
  const auto full = cfg->Routes();
  auto room = cfg->UserRouteRoom();
  ASSERT_FALSE(room);
  EXPECT_EQ(room.error().text(), "too many user routes (at most 200)");
  auto refused = cfg->AddUserRoute(User("one/more", "g"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many user routes (at most 200)");
  EXPECT_EQ(cfg->Routes(), full) << "the table is left as it was";

  // Removing one makes room again.
  cfg->RemoveUserRoute(User("u/1", "g"));
  EXPECT_TRUE(cfg->AddUserRoute(User("one/more", "g")));
}

TEST_F(RouteFixture, OnlyDefaultsWriteNullRoutes) {
  // With only defaults in the table, the saved file holds Routes as null, not an empty array.
  auto cfg = Make("site-1");
  cfg->ConfigureRoutes();
  ASSERT_TRUE(cfg->SaveUserRoutes());
  EXPECT_EQ(ReadFileText(cfg->UserRoutesFilePath()), R"({"Routes":null})");
}

// Matching ignores AddedAt, QoS, RemotePrefix and ReplaceTopic but not Group. Each call removes
// only the first match, so duplicates go one per call. Removal installs a new table, so a snapshot
// taken earlier keeps its size.
TEST_F(RouteFixture, RemoveComparesTheDocumentedFieldsOnly) {
  auto cfg = Make("site-1");
  cfg->ConfigureRoutes();
  auto a = User("a/#", "g");
  cfg->AddUserRoute(a);
  cfg->AddUserRoute(a);
  const auto before = cfg->Routes()->size();

  auto differentGroup = a;
  differentGroup.Group = "other";
  cfg->RemoveUserRoute(differentGroup);
  EXPECT_EQ(cfg->Routes()->size(), before);

  auto sameButStamp = a;  // differs in AddedAt, QoS and prefix only
  sameButStamp.AddedAt = "2001-01-01T00:00:00Z";
  sameButStamp.RemoteQos = 0;
  sameButStamp.RemotePrefix = "x/";
  sameButStamp.ReplaceTopic = "y";
  cfg->RemoveUserRoute(sameButStamp);
  EXPECT_EQ(cfg->Routes()->size(), before - 1);  // only the first match goes
  EXPECT_EQ(cfg->Routes()->back().Topic, "a/#");

  auto old = cfg->Routes();
  cfg->RemoveUserRoute(sameButStamp);
  EXPECT_EQ(old->size(), before - 1);  // snapshots handed out earlier stay as they were
  EXPECT_EQ(cfg->Routes()->size(), before - 2);
}

// Three configure-and-save rounds keep 12 routes and a single saved row, the MDU non-default
// topic. The saved row is never appended again on top of the built-in copy.
TEST_F(RouteFixture, MduUserRowDoesNotPileUp) {
  auto cfg = Make("site-1", "mdu");
  for (int round = 0; round < 3; ++round) {
    cfg->ConfigureRoutes();
    ASSERT_EQ(cfg->Routes()->size(), 12u) << round;
    ASSERT_TRUE(cfg->SaveUserRoutes());
  }
  auto j = nlohmann::json::parse(ReadFileText(cfg->UserRoutesFilePath()));
  ASSERT_EQ(j["Routes"].size(), 1u);
  EXPECT_EQ(j["Routes"][0]["Topic"], "pt:j1/mt:evt/rt:app/rn:brisk_fox/+");
}

// A route of an unknown type carries nothing: it is skipped at load, so it is neither listed
// nor written back, and the file is rewritten only when its content changes.
TEST_F(RouteFixture, UnknownTypesAreSkippedAndUnchangedFilesNotRewritten) {
  // Of the two file routes only the cloud-to-local one is appended, so 16 defaults plus 1 gives
  // 17.
  dir.Write("user_routes.json", R"({"Routes":[{"TypeName":"sideways","Topic":"s/#","Group":"g"},)"
                                R"({"TypeName":"cloud-to-local","Topic":"z/#","Group":"g"}]})");
  auto cfg = Make("site-1");
  LogCapture cap;
  cfg->ConfigureRoutes();
  EXPECT_TRUE(cap.Contains("Unknown route type : sideways . Route is skipped"));
  auto routes = cfg->Routes();
  ASSERT_EQ(routes->size(), 17u);
  EXPECT_EQ(routes->back().Topic, "z/#");
  // A route set by hand is never written either.
  auto odd = User("o/#", "g");
  odd.TypeName = "upwards";
  // AddUserRoute accepts an unknown type, but saving leaves it out.
  ASSERT_TRUE(cfg->AddUserRoute(odd));

  ASSERT_TRUE(cfg->SaveUserRoutes());
  const std::string saved = ReadFileText(cfg->UserRoutesFilePath());
  EXPECT_EQ(saved.find("sideways"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("upwards"), std::string::npos) << saved;
  EXPECT_NE(saved.find("z/#"), std::string::npos) << saved;
  // The second plain save and the coalesced save find nothing changed, so the "Saving" log appears
  // once in all.
  ASSERT_TRUE(cfg->SaveUserRoutes());
  ASSERT_TRUE(cfg->SaveUserRoutesCoalesced());
  EXPECT_EQ(cap.Count("<conf> Saving user routes to file"), 1u);
}

TEST_F(RouteFixture, BrokenUserRoutesFileKeepsDefaults) {
  // An empty file, invalid JSON and a wrong-typed field each leave the 4 hub defaults and log the
  // load error.
  for (const char* broken : {"", "{not json", R"({"Routes":[{"RemoteQos":"1"}]})"}) {
    dir.Write("user_routes.json", broken);
    LogCapture cap;
    auto cfg = Make("");
    cfg->ConfigureRoutes();
    EXPECT_EQ(cfg->Routes()->size(), 4u) << broken;
    EXPECT_TRUE(cap.Contains("<ConfLoad> User routes can't be loaded.Err:")) << broken;
    // The broken file is left for the user to inspect; it is not rewritten by a load.
    EXPECT_EQ(ReadFileText(dir.File("user_routes.json")), broken);
  }
}

TEST_F(RouteFixture, LoadUserRoutesAppendsToTheCurrentTable) {
  dir.Write("user_routes.json", R"({"Routes":[{"TypeName":"cloud-to-local","Topic":"z/#"}]})");
  auto cfg = Make("");
  // LoadUserRoutes appends to whatever table is current, here the hub defaults, giving 5. With the
  // file gone it fails and leaves the table as it was.
  cfg->SetRoutes(GetHubDefaultRoutes());
  LogCapture cap;
  ASSERT_TRUE(cfg->LoadUserRoutes());
  EXPECT_TRUE(cap.Contains("Loading user routes"));
  EXPECT_TRUE(cap.Contains("User routes loaded successfully"));
  ASSERT_EQ(cfg->Routes()->size(), 5u);
  EXPECT_EQ(cfg->Routes()->back().Topic, "z/#");

  std::filesystem::remove(dir.File("user_routes.json"));
  EXPECT_FALSE(cfg->LoadUserRoutes());
  EXPECT_EQ(cfg->Routes()->size(), 5u);
}

}  // namespace
}  // namespace corvane::app
