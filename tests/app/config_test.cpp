/*
 * Tests Config: loading its JSON file into ConfigData, saving it owner-only with keys in a fixed
 * order, skipping and coalescing saves, range checks on updates and on load, and the V1 and V2
 * loads. The V1 and V2 loads set broker client ids, pairing, routing tables and lifecycle events.
 * Fixture builds each Config over a temporary directory with loopback endpoints. It subscribes to
 * the Lifecycle, and Events() drains that subscription, keeping only messages of type EVENT. Many
 * tests loop over case tables and tag each assertion with the case's input.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/lifecycle.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/tempdir.hpp"
#include "utils/timefmt.hpp"

using namespace std::chrono_literals;

namespace corvane::app {
namespace {

using testing::LogCapture;
using testing::ReadFileText;
using testing::TempDir;

CloudEndpoints TestEndpoints() {
  CloudEndpoints e;
  e.registryBeta = "https://127.0.0.1:1/beta";
  e.registryProd = "https://127.0.0.1:1/prod";
  e.siteStructBeta = "https://127.0.0.1:2/beta/";
  e.siteStructProd = "https://127.0.0.1:2/prod/";
  e.betaBrokerHost = "127.0.0.2";
  return e;
}

// A backend-2 configuration that reaches nothing but loopback.
std::string ConfigText(const std::string& certDir, std::string_view extra = "") {
  // `extra` lands after the checker object and before the final brace, so it must start with a
  // comma, e.g. ,"HprInterval":600. The doubled braces are fmt escapes for literal braces.
  return fmt::format(
      R"({{"Brokers":[{{"Name":"local","Host":"127.0.0.1","Port":1883,"ClientId":"cv","Username":"u","Password":"secret","CleanSession":true}},)"
      R"({{"Name":"awsiot","Host":"127.0.0.1","Port":8883,"ClientId":"old","CertDir":"{}"}}],)"
      R"("HubId":"hub-1","BackendVersion":2,)"
      R"("InternetConnectionChecker":{{"Network":"tcp","Address":"127.0.0.1:9","Timeout":"2s"}}{}}})",
      certDir, extra);
}

// Members are initialised in declaration order: dir must exist before path and Make use it, and lc
// must exist before events subscribes to it.
struct Fixture : ::testing::Test {
  TempDir dir;
  Lifecycle lc;
  std::shared_ptr<SystemEventChan> events = lc.Subscribe("test", 20);
  std::string path = dir.File("config.json");

  // Keeps the key store and cpuinfo inside the temporary directory. The 5 ms site-id poll lets the
  // V1 tests that wait for the site_id file finish quickly.
  std::unique_ptr<Config> Make() {
    HubPaths paths;
    paths.keyStore = dir.File("keys.json");
    paths.cpuInfo = dir.File("cpuinfo");
    ConfigTimings t;
    t.siteIdFilePoll = 5ms;
    return std::make_unique<Config>(path, lc, TestEndpoints(), paths, t);
  }
  // Drains without blocking until the subscription is empty and drops every message whose Type is
  // not EVENT.
  std::vector<SystemEvent> Events() {
    std::vector<SystemEvent> out;
    while (auto m = events->try_recv())
      if (m->Type == "EVENT") out.push_back(*m);
    return out;
  }
  // "certs" holds awsiot.crt and "nocerts" stays empty; the V2 load reports the empty one as
  // unregistered.
  std::string CertDir(bool withCert) {
    auto d = dir.File(withCert ? "certs" : "nocerts");
    std::filesystem::create_directories(d);
    if (withCert) dir.Write("certs/awsiot.crt", "pem");
    return d;
  }
};

TEST_F(Fixture, NewConfigPutsUserRoutesBesideTheFile) {
  auto c = Make();
  EXPECT_EQ(c->UserRoutesFilePath(), dir.File("user_routes.json"));
}

TEST_F(Fixture, LoadSaveRoundTripKeepsTableOrderAndOwnerOnly) {
  dir.Write(
      "config.json",
      ConfigText("/c", R"(,"LogLevel":"info","SiteType":"mdu","HprInterval":600,"unknown":[1,2])"));
  ::chmod(path.c_str(), 0644);
  auto c = Make();
  ASSERT_TRUE(c->LoadFile());
  ASSERT_TRUE(c->Save());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);  // also when the file existed with looser bits

  auto saved = ReadFileText(path);
  auto j = nlohmann::ordered_json::parse(saved);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Brokers",
                                            "LogFile",
                                            "LogLevel",
                                            "CloudTopicPrefix",
                                            "SiteIdPath",
                                            "HubIdPath",
                                            "CpuInfoPath",
                                            "ConfiguredBy",
                                            "ConfiguredAt",
                                            "HubId",
                                            "BackendVersion",
                                            "HubRegistrationUrlV2",
                                            "SiteStructApiUrl",
                                            "EnvName",
                                            "SiteType",
                                            "PublicKeyStorePath",
                                            "HprInterval",
                                            "HprEndpoint",
                                            "FixedSiteStructureSynced",
                                            "InternetConnectionChecker"}));
  // Save stamps ConfiguredBy and an RFC 3339 ConfiguredAt even though the file had neither.
  EXPECT_EQ(j["ConfiguredBy"], "auto");
  EXPECT_TRUE(ParseRfc3339(j["ConfiguredAt"].get<std::string>()).has_value());
  EXPECT_EQ(j["HprInterval"], 600);
  // Broker fields missing from the file are written as empty strings, and the field order is
  // fixed, not taken from the input.
  EXPECT_EQ(
      j["Brokers"][0].dump(),
      R"({"Name":"local","Host":"127.0.0.1","Port":1883,"ClientId":"cv","Username":"u","Password":"secret","CertDir":"","CleanSession":true,"RegistrationApiUrl":"","WellKnownRegistrationUrl":""})");
  // Unknown keys are dropped, AuthToken is never written, and the whole record is written on one
  // line.
  EXPECT_FALSE(saved.contains("unknown"));
  EXPECT_FALSE(saved.contains("AuthToken"));
  EXPECT_FALSE(saved.contains('\n'));

  // What was saved loads back to the same record.
  auto again = Make();
  // A second Config reading the saved file must reproduce the first one's record field for field.
  ASSERT_TRUE(again->LoadFile());
  auto a = c->Snapshot(), b = again->Snapshot();
  EXPECT_EQ(a.Brokers, b.Brokers);
  EXPECT_EQ(a.HprEndpoint, b.HprEndpoint);
  EXPECT_EQ(a.ConfiguredAt, b.ConfiguredAt);
  EXPECT_EQ(a.InternetConnectionChecker, b.InternetConnectionChecker);
}

// 0 and -1 are kept as they are. Values from 1 through kMaxHprInterval are kept. Anything above
// the maximum or below -1 loads as 0, e.g. -7 becomes 0 and kMaxHprInterval + 1 becomes 0.
TEST_F(Fixture, ReportIntervalsThatCantDriveATimerAreDroppedAtLoad) {
  struct Case {
    int64_t inFile;
    int64_t loaded;
  } cases[] = {
      {0, 0},
      {-1, -1},
      {600, 600},
      {kMaxHprInterval, kMaxHprInterval},
      {kMaxHprInterval + 1, 0},
      {int64_t{1} << 55, 0},
      {-7, 0},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    dir.Write("config.json", ConfigText("/c", fmt::format(R"(,"HprInterval":{})", c.inFile)));
    auto cfg = Make();
    ASSERT_TRUE(cfg->LoadFile()) << c.inFile;
    EXPECT_EQ(cfg->Snapshot().HprInterval, c.loaded) << c.inFile;
    // The out-of-range log line must appear exactly when the loaded value differs from the file,
    // so 0 and -1 log nothing.
    EXPECT_EQ(cap.Contains("<ConfLoad> HprInterval " + std::to_string(c.inFile) +
                           " is out of range (1 to 2592000 s, or -1). The default is used"),
              c.loaded != c.inFile)
        << c.inFile;
    // Also the load of the CONF_LOADING state, which reads the file again.
    ASSERT_TRUE(cfg->LoadV2().error().text().starts_with("hub is not registered")) << c.inFile;
    // LoadV2 fails at registration because "/c" holds no certificate, but it has already reread
    // the file and applied the same range check.
    EXPECT_EQ(cfg->Snapshot().HprInterval, c.loaded) << c.inFile;
  }
}

// Each refused case breaks one rule: a prefix holding '/', '+', '#', whitespace, control
// characters or DEL, or an interval above the maximum. The last case pairs an empty prefix with a
// bad interval. Refusal must be all-or-nothing.
TEST_F(Fixture, UpdatesWithAnUnusableSiteIdOrIntervalChangeNothing) {
  dir.Write("config.json", ConfigText("/c", R"(,"CloudTopicPrefix":"site-1","HprInterval":600)"));
  auto cfg = Make();
  ASSERT_TRUE(cfg->LoadFile());
  const ConfigData before = cfg->Snapshot();
  struct Case {
    std::string prefix;
    int64_t interval;
  } refused[] = {
      {"a/b", 0},
      {"site+", 0},
      {"#", 0},
      {"a b", 0},
      {"a\tb", 0},
      {"a\x01", 0},
      {"a\x7f", 0},
      {" ", 0},
      {"site-2", kMaxHprInterval + 1},
      {"", int64_t{1} << 55},
  };
  for (const auto& c : refused) {
    ConfigData u;
    u.CloudTopicPrefix = c.prefix;
    u.HprInterval = c.interval;
    u.LogLevel = "trace";  // a valid field in the same update is not applied either
    EXPECT_FALSE(cfg->ApplyUpdate(u)) << c.prefix << " " << c.interval;
    auto now = cfg->Snapshot();
    EXPECT_EQ(now.CloudTopicPrefix, before.CloudTopicPrefix);
    EXPECT_EQ(now.HprInterval, before.HprInterval);
    EXPECT_EQ(now.LogLevel, before.LogLevel);
  }

  // kMaxHprInterval itself is inside the range, so this boundary update must be applied.
  ConfigData ok;
  ok.CloudTopicPrefix = "site-2";
  ok.HprInterval = kMaxHprInterval;
  ASSERT_TRUE(cfg->ApplyUpdate(ok));
  EXPECT_EQ(cfg->Snapshot().CloudTopicPrefix, "site-2");
  EXPECT_EQ(cfg->Snapshot().HprInterval, kMaxHprInterval);
}

// What peers ask to be kept (commands, report tasks) may come in floods: the file is written
// only when it would change, and a burst costs at most one write per interval.
TEST_F(Fixture, SavesSkipUnchangedStateAndCoalesceBursts) {
  // A manual clock drives the 30 s coalescing interval, and writes are counted through the save
  // log line.
  dir.Write("config.json", ConfigText("/c"));
  auto clock = std::make_shared<testing::ManualClock>();
  ConfigTimings t;
  t.coalescedSaveEvery = 30s;
  auto c = std::make_unique<Config>(path, lc, TestEndpoints(), HubPaths{}, t, clock);
  ASSERT_TRUE(c->LoadFile());
  LogCapture cap;
  auto writes = [&] { return cap.Count("<conf> Saving configs to file"); };
  auto level = [&] { return nlohmann::json::parse(ReadFileText(path))["LogLevel"]; };

  // The first save after a load writes whatever the file holds; the same record again does not.
  ASSERT_TRUE(c->Save());
  // The record is unchanged since the previous save, so this call must not write; the count stays
  // at 1.
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(writes(), 1u);

  // A burst: the first change at once, the rest joined into one write at the interval's end.
  const auto first = clock->Now();
  // Even i sets "debug" and odd i sets "info", so i=0 writes "debug" at once and i=199 leaves
  // "info" pending. That gives 2 writes in total after the burst.
  for (int i = 0; i < 200; ++i) {
    c->Update([&](ConfigData& d) { d.LogLevel = i % 2 ? "info" : "debug"; });
    ASSERT_TRUE(c->SaveCoalesced());
  }
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(level(), "debug");
  // Waiting until the save timer has armed its deadline keeps Advance from running before the
  // timer exists. The write then happens on another task, so the result is polled.
  ASSERT_TRUE(clock->AwaitDeadline(first + 30s));
  clock->Advance(30s);
  ASSERT_TRUE(testing::Eventually([&] { return level() == "info"; }));
  EXPECT_EQ(writes(), 3u);

  // Unchanged since: nothing to write, whenever asked.
  clock->Advance(31s);
  ASSERT_TRUE(c->SaveCoalesced());
  EXPECT_EQ(writes(), 3u);

  // Held back (that ask began an interval) and then flushed (a restart on purpose), or written
  // when the object goes.
  for (const char* lvl : {"warn", "error"}) {
    c->Update([&](ConfigData& d) { d.LogLevel = lvl; });
    ASSERT_TRUE(c->SaveCoalesced());
  }
  EXPECT_EQ(level(), "info");
  // FlushSaves writes the pending record at once, so the later value "error" wins over "warn".
  ASSERT_TRUE(c->FlushSaves());
  EXPECT_EQ(level(), "error");
  c->Update([&](ConfigData& d) { d.LogLevel = "trace"; });
  ASSERT_TRUE(c->SaveCoalesced());
  EXPECT_EQ(level(), "error");
  // Destroying the Config writes the pending "trace" that SaveCoalesced held back.
  c.reset();
  EXPECT_EQ(level(), "trace");
}

// A directory sits at the config path, so Save must fail and report it. The directory itself must
// remain the only entry, so no temporary file is left behind.
TEST_F(Fixture, SaveFailureLeavesTheOldFileAndNoLeftovers) {
  LogCapture cap;
  std::filesystem::create_directories(path);  // a directory where the file should be
  auto c = Make();
  auto st = c->Save();
  ASSERT_FALSE(st);
  EXPECT_TRUE(cap.Contains("Can't save configs to file . Error : "));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Each bad file must fail, give a non-empty error and emit exactly one CONF_FAILED event, and the
// prefilled HubId "before" must survive. 4294967296 is 2^32, one past the unsigned 32-bit range.
TEST_F(Fixture, BadFilesFailWithConfFailedAndKeepTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not json", "{\"HubId\": "},
      {"array", "[1,2]"},
      {"string for int", R"({"BackendVersion":"2"})"},
      {"fraction for int", R"({"Brokers":[{"Name":"local","Port":1883.5}]})"},
      {"int out of range", R"({"BackendVersion":4294967296})"},
      {"bool for string", R"({"HubId":true})"},
      {"object for list", R"({"Brokers":{"Name":"local"}})"},
      {"string for checker", R"({"InternetConnectionChecker":"tcp"})"},
      {"number for timeout", R"({"InternetConnectionChecker":{"Timeout":5}})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    if (c.content) dir.Write("config.json", *c.content);
    auto cfg = Make();
    cfg->Update([](ConfigData& d) { d.HubId = "before"; });
    // Drains events left from earlier cases so only this load's event is counted.
    Events();
    auto st = cfg->LoadFile();
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(st.error().text().empty()) << c.name;
    EXPECT_EQ(cfg->HubId(), "before") << c.name;
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].Name, "CONF_FAILED") << c.name;
  }
}

// The cases pin down the limits. Window must be 1 to 1000 and QueueMessages 1 to 100000.
// QueueBytes must be 65536 to 268435456 and SpoolBytes 1048576 to 1073741824. MessageTtl must be 0
// to 2592000. SpoolDir must be absolute, and each HighPriority entry must be a non-empty filter
// whose wildcards fit the filter rules. Keys match ignoring case, and null counts as absent.
TEST_F(Fixture, ForwardingSettingsAreRangeCheckedAtLoad) {
  auto Fwd = [](int window, int messages, int64_t bytes) {
    ForwardingSettings f;
    f.Window = window;
    f.QueueMessages = messages;
    f.QueueBytes = bytes;
    return f;
  };
  ForwardingSettings spooled;
  spooled.SpoolDir = "/var/lib/corvane/spool";
  spooled.SpoolBytes = 1 << 20;
  spooled.MessageTtl = 0;
  spooled.HighPriority = {"a/+/c", "b/#"};
  ForwardingSettings noPriority;
  noPriority.HighPriority.clear();
  struct Case {
    const char* forwarding;                    // the "Forwarding" value, or empty: none
    std::optional<ForwardingSettings> loaded;  // nullopt: the load fails
  } cases[] = {
      {"", ForwardingSettings{}},
      {"null", ForwardingSettings{}},
      {R"({"Window":1})", Fwd(1, 2000, 4 << 20)},
      {R"({"window":1000,"queuemessages":1,"QueueBytes":65536})", Fwd(1000, 1, 65536)},
      {R"({"QueueMessages":100000,"QueueBytes":268435456})", Fwd(1000, 100000, 256 << 20)},
      {R"({"Window":0})", std::nullopt},
      {R"({"Window":1001})", std::nullopt},
      {R"({"Window":-5})", std::nullopt},
      {R"({"Window":"32"})", std::nullopt},
      {R"({"QueueMessages":0})", std::nullopt},
      {R"({"QueueMessages":100001})", std::nullopt},
      {R"({"QueueBytes":65535})", std::nullopt},
      {R"({"QueueBytes":268435457})", std::nullopt},
      {R"(32)", std::nullopt},
      {R"({"SpoolDir":"/var/lib/corvane/spool","SpoolBytes":1048576,"MessageTtl":0,)"
       R"("HighPriority":["a/+/c","b/#"]})",
       spooled},
      {R"({"HighPriority":[]})", noPriority},
      {R"({"SpoolDir":"spool"})", std::nullopt},
      {R"({"SpoolBytes":1048575})", std::nullopt},
      {R"({"SpoolBytes":1073741825})", std::nullopt},
      {R"({"MessageTtl":-1})", std::nullopt},
      {R"({"MessageTtl":2592001})", std::nullopt},
      {R"({"HighPriority":["a/b#"]})", std::nullopt},
      {R"({"HighPriority":["#/a"]})", std::nullopt},
      {R"({"HighPriority":[""]})", std::nullopt},
      {R"({"HighPriority":"a/b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty case string leaves the "Forwarding" key out of the file entirely.
    std::string extra = *c.forwarding ? fmt::format(R"(,"Forwarding":{})", c.forwarding) : "";
    dir.Write("config.json", ConfigText("/c", extra));
    auto cfg = Make();
    auto st = cfg->LoadFile();
    // Drained every round so events from earlier cases do not pile up in the subscription.
    Events();
    if (!c.loaded) {
      ASSERT_FALSE(st) << c.forwarding;
      continue;
    }
    ASSERT_TRUE(st) << c.forwarding << ": " << st.error().text();
    EXPECT_EQ(cfg->Snapshot().Forwarding, *c.loaded) << c.forwarding;
  }
  dir.Write("config.json", ConfigText("/c", R"(,"Forwarding":{"Window":0})"));
  auto bad = Make();
  auto st = bad->LoadFile();
  ASSERT_FALSE(st);
  // The error names the field and its range exactly.
  EXPECT_EQ(st.error().text(), "Forwarding.Window must be between 1 and 1000");

  // Saved only when it differs from the defaults, and read back the same.
  dir.Write("config.json", ConfigText("/c"));
  auto c = Make();
  ASSERT_TRUE(c->LoadFile());
  ASSERT_TRUE(c->Save());
  // With default settings the key is not written at all. After Window changes, the block
  // round-trips with the defaults for the other fields.
  EXPECT_FALSE(ReadFileText(path).contains("Forwarding"));
  c->Update([](ConfigData& d) { d.Forwarding.Window = 7; });
  ASSERT_TRUE(c->Save());
  auto again = Make();
  ASSERT_TRUE(again->LoadFile());
  EXPECT_EQ(again->Snapshot().Forwarding, (Fwd(7, 2000, 4 << 20)));
}

// An exact key match beats a match that ignores case, so "HubIdPath" gives /x over "hubidpath".
// "hubid" and "LOGLEVEL" still match ignoring case.
TEST_F(Fixture, KeysMatchExactlyThenIgnoringCase) {
  dir.Write(
      "config.json",
      R"({"hubid":"lower","LOGLEVEL":"warn","HubIdPath":"/x","hubidpath":"/y","siteType":null})");
  auto c = Make();
  c->Update([](ConfigData& d) { d.SiteType = "kept"; });
  ASSERT_TRUE(c->LoadFile());
  auto d = c->Snapshot();
  EXPECT_EQ(d.HubId, "lower");
  EXPECT_EQ(d.LogLevel, "warn");
  EXPECT_EQ(d.HubIdPath, "/x");
  EXPECT_EQ(d.SiteType, "kept");  // null leaves the field alone
}

TEST_F(Fixture, EnvironmentAndEndpointDefaults) {
  struct Case {
    std::string extra;
    std::string awsHost;
    std::string env, registration, siteStruct, hpr;
  } cases[] = {
      {"", "127.0.0.2", "beta", "https://127.0.0.1:1/beta/hubs/factory",
       "https://127.0.0.1:2/beta/", "https://127.0.0.1:1/beta/hubs"},
      {"", "127.0.0.1", "prod", "https://127.0.0.1:1/prod/hubs/factory",
       "https://127.0.0.1:2/prod/", "https://127.0.0.1:1/prod/hubs"},
      {R"(,"EnvName":"staging")", "127.0.0.2", "staging", "https://127.0.0.1:1/prod/hubs/factory",
       "https://127.0.0.1:2/prod/", "https://127.0.0.1:1/prod/hubs"},
      {R"(,"EnvName":"beta","HubRegistrationUrlV2":"https://127.0.0.1:3/mine")", "127.0.0.1",
       "beta", "https://127.0.0.1:3/mine", "https://127.0.0.1:2/beta/",
       "https://127.0.0.1:1/beta/hubs"},
  };
  for (const auto& c : cases) {
    auto text = ConfigText("/c", c.extra);
    auto pos = text.find(R"("Host":"127.0.0.1","Port":8883)");
    text.replace(pos, 18, fmt::format(R"("Host":"{}")", c.awsHost));
    dir.Write("config.json", text);
    auto cfg = Make();
    ASSERT_TRUE(cfg->LoadFile());
    auto d = cfg->Snapshot();
    EXPECT_EQ(d.EnvName, c.env);
    EXPECT_EQ(d.HubRegistrationUrlV2, c.registration);
    EXPECT_EQ(d.SiteStructApiUrl, c.siteStruct);
    EXPECT_EQ(d.HprEndpoint, c.hpr);
    EXPECT_EQ(d.PublicKeyStorePath, dir.File("keys.json"));
    // Save writes the filled-in endpoints.
    ASSERT_TRUE(cfg->Save());
    auto j = nlohmann::json::parse(ReadFileText(path));
    EXPECT_EQ(j["HprEndpoint"], c.hpr);
    EXPECT_EQ(j["EnvName"], c.env);
  }
}

TEST_F(Fixture, DefaultsAreTheDocumentedOnes) {
  CloudEndpoints e;
  HubPaths p;
  EXPECT_EQ(p.keyStore, "/var/lib/brenvik/hub/pub_key_store.json");
  EXPECT_EQ(p.hubIdFile, "/var/lib/brenvik/hub/hub_id");
  EXPECT_EQ(p.cpuInfo, "/proc/cpuinfo");
  EXPECT_EQ(p.osVersionFile, "/usr/local/share/brenvik/os-version");
  EXPECT_EQ(p.modelFile, "/usr/local/share/brenvik/tressil.model");
  EXPECT_EQ(p.siteDataFile, "/var/www/vantorium/project/app/data/site.data");
  EXPECT_TRUE(e.siteStructProd.ends_with("/"));
  EXPECT_TRUE(e.siteStructBeta.ends_with("/"));
  EXPECT_EQ(ConfigTimings{}.siteIdFilePoll, 10s);
}

// There are three cases: with no file every checker field falls back and each fallback is logged;
// loaded values log nothing; an unparsable timeout "soon" falls back to 10 s.
TEST_F(Fixture, ConnectionCheckerSettings) {
  {
    LogCapture cap;
    auto c = Make();
    auto cc = c->InternetConnectionCheckerCfg();
    EXPECT_EQ(cc.Network, "tcp");
    EXPECT_EQ(cc.Address, "1.1.1.1:53");  // checked, never dialled
    EXPECT_EQ(cc.Timeout, 10s);
    EXPECT_TRUE(
        cap.Contains("Internet connection checker config: Network is not set. Defaulting to tcp."));
    EXPECT_TRUE(cap.Contains(
        "Internet connection checker config: Address is not set. Defaulting to 1.1.1.1:53."));
    EXPECT_TRUE(
        cap.Contains("Internet connection checker config: Timeout is not set or invalid. "
                     "Defaulting to 10s. error="));
  }
  {
    LogCapture cap;
    dir.Write("config.json", ConfigText("/c"));
    auto c = Make();
    ASSERT_TRUE(c->LoadFile());
    auto cc = c->InternetConnectionCheckerCfg();
    EXPECT_EQ(cc.Network, "tcp");
    EXPECT_EQ(cc.Address, "127.0.0.1:9");
    EXPECT_EQ(cc.Timeout, 2s);
    EXPECT_FALSE(cap.Contains("Internet connection checker config"));
  }
  {
    auto c = Make();
    c->Update([](ConfigData& d) { d.InternetConnectionChecker.Timeout = "soon"; });
    EXPECT_EQ(c->InternetConnectionCheckerCfg().Timeout, 10s);
  }
}

// With a certificate, LoadV2 sets the awsiot ClientId to HubId and leaves the local broker alone.
// It pairs and emits no event. Route 0 uses HubId as its prefix and route 2 uses CloudTopicPrefix.
TEST_F(Fixture, LoadV2WithCertificateAndSite) {
  dir.Write("config.json", ConfigText(CertDir(true), R"(,"CloudTopicPrefix":"site-9")"));
  auto c = Make();
  ASSERT_TRUE(c->LoadV2());
  EXPECT_EQ(c->Broker("awsiot")->ClientId, "hub-1");
  EXPECT_EQ(c->Broker("local")->ClientId, "cv");
  EXPECT_TRUE(lc.IsPaired());
  EXPECT_TRUE(Events().empty());
  auto routes = c->Routes();
  ASSERT_EQ(routes->size(), 16u);  // SDU table
  EXPECT_EQ((*routes)[0].RemotePrefix, "hub-1/");
  EXPECT_EQ((*routes)[2].RemotePrefix, "site-9/");
}

TEST_F(Fixture, LoadV2Unregistered) {
  {
    dir.Write("config.json", ConfigText(CertDir(false)));
    auto c = Make();
    auto st = c->LoadV2();
    ASSERT_FALSE(st);
    // A missing certificate ends the message with "no ". The client id is still set from HubId and
    // the hub stays unpaired.
    EXPECT_EQ(st.error().text(), "hub is not registered.no ");
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Name, "HUB_NOT_REGISTERED");
    EXPECT_EQ(ev[0].Info, "");
    EXPECT_EQ(c->Broker("awsiot")->ClientId, "hub-1");
    EXPECT_FALSE(lc.IsPaired());
  }
  {
    auto text = ConfigText(CertDir(true));
    // The 15 characters are "HubId":"hub-1", replaced by an empty id, which gives a different
    // error text and event Info.
    text.replace(text.find(R"("HubId":"hub-1")"), 15, R"("HubId":"")");
    dir.Write("config.json", text);
    auto c = Make();
    auto st = c->LoadV2();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "hub is not registered.empty hub_id");
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Info, "empty hubId");
  }
}

TEST_F(Fixture, LoadV2ReadsTheFileAgainOverUnsavedChanges) {
  dir.Write("config.json", ConfigText(CertDir(true)));
  auto c = Make();
  ASSERT_TRUE(c->LoadFile());
  c->Update([](ConfigData& d) {
    d.HubId = "unsaved";
    d.AuthToken = "tok";
  });
  ASSERT_TRUE(c->LoadV2());
  // The reload discards the unsaved HubId in favour of the file's value.
  EXPECT_EQ(c->HubId(), "hub-1");
  EXPECT_EQ(c->AuthToken(), "tok");    // never stored, so never read back
  EXPECT_EQ(c->Routes()->size(), 4u);  // not paired: HUB table
}

// Each V1 config names only the awsiot broker and points SiteIdPath and CpuInfoPath at files in
// the temporary directory. The plain file load must succeed before LoadV1 runs.
struct V1 : Fixture {
  std::unique_ptr<Config> MakeV1(std::string_view siteId, std::string_view cpuinfo, bool withCert) {
    dir.Write("site_id", siteId);
    dir.Write("cpuinfo", cpuinfo);
    dir.Write(
        "config.json",
        fmt::format(
            R"({{"Brokers":[{{"Name":"awsiot","Host":"127.0.0.1","CertDir":"{}"}}],"SiteIdPath":"{}","CpuInfoPath":"{}"}})",
            CertDir(withCert), dir.File("site_id"), dir.File("cpuinfo")));
    auto c = Make();
    EXPECT_TRUE(c->LoadFile());
    return c;
  }
};

TEST_F(V1, SiteAndSerialFromFiles) {
  // The site id is trimmed of surrounding whitespace. The cpuinfo Serial value becomes both HubId
  // and the awsiot ClientId, and the hub pairs with the 16-route table.
  auto c = MakeV1("  site-7 \n", "processor\t: 0\nSerial\t\t: 00000000abcdef01\n", true);
  ASSERT_TRUE(c->LoadV1());
  EXPECT_EQ(c->CloudTopicPrefix(), "site-7");
  EXPECT_EQ(c->HubId(), "00000000abcdef01");
  EXPECT_EQ(c->Broker("awsiot")->ClientId, "00000000abcdef01");
  EXPECT_TRUE(lc.IsPaired());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(c->Routes()->size(), 16u);
}

TEST_F(V1, BlankSiteIdIsAcceptedEmptyFileIsNot) {
  // A file holding only whitespace trims to an empty prefix and is accepted. A zero-byte file
  // fails with CONF_FAILED carrying the same text.
  auto c = MakeV1(" \n", "Serial\t: 1\n", true);
  ASSERT_TRUE(c->LoadV1());
  EXPECT_EQ(c->CloudTopicPrefix(), "");

  auto d = MakeV1("", "Serial\t: 1\n", true);
  auto st = d->LoadV1();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid site id file. Site id is empty");
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Name, "CONF_FAILED");
  EXPECT_EQ(ev[0].Info, "invalid site id file. Site id is empty");
}

TEST_F(V1, NoSerialOrNoCertificate) {
  // cpuinfo has no Serial line, so there is no client id and the load fails.
  auto c = MakeV1("s", "processor\t: 0\n", true);
  auto st = c->LoadV1();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "empty clientId.The system is misconfigured");
  EXPECT_EQ(Events().at(0).Info, "empty clientId.The system is misconfigured");

  LogCapture cap;
  // Without a certificate, LoadV1 still succeeds but emits HUB_NOT_REGISTERED and logs that it is
  // registering.
  auto d = MakeV1("s", "Serial\t: 42\n", false);
  ASSERT_TRUE(d->LoadV1());  // the load still succeeds
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Name, "HUB_NOT_REGISTERED");
  EXPECT_TRUE(cap.Contains(" GW is not registered in CloudBroker.Registering.... "));
}

// With site_id removed, LoadV1 polls for it every 5 ms. The writer thread creates the file only
// after the load logs its start, so the wait itself is exercised.
TEST_F(V1, WaitsForTheSiteIdFile) {
  auto c = MakeV1("x", "Serial\t: 42\n", true);
  std::filesystem::remove(dir.File("site_id"));
  LogCapture cap;
  // The file appears only once the load has begun waiting for it.
  std::jthread writer([&] {
    EXPECT_TRUE(cap.WaitFor("<ConfLoadV1> Loading configuration V1"));
    dir.Write("site_id", "late-site");
  });
  ASSERT_TRUE(c->LoadV1());
  EXPECT_EQ(c->CloudTopicPrefix(), "late-site");

  std::filesystem::remove(dir.File("site_id"));
  std::stop_source stop;
  stop.request_stop();
  // With the stop token already requested and no file, LoadV1 must return failure instead of
  // polling forever.
  EXPECT_FALSE(c->LoadV1(stop.get_token()));
}

// Readers and writers of the shared record on several tasks: run under TSan.
TEST_F(Fixture, SharedRecordUnderConcurrentUse) {
  // Several tasks reload, save with a changing AuthToken, and read the record and routes at the
  // same time; run under TSan.
  dir.Write("config.json", ConfigText(CertDir(true), R"(,"CloudTopicPrefix":"s")"));
  auto c = Make();
  ASSERT_TRUE(c->LoadFile());
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)c->LoadV2();
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      c->SetAuthToken("t" + std::to_string(i));
      (void)c->Save();
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)c->Snapshot();
      const auto heldRoutes = c->Routes();  // the loop must own the snapshot it walks
      for (const auto& r : *heldRoutes) (void)r.RemotePrefix.size();
      (void)c->HubId();
    }
  });
  // Clearing the vector joins every jthread before the final check; HubId still comes from the
  // file.
  tasks.clear();
  EXPECT_EQ(c->HubId(), "hub-1");
}

}  // namespace
}  // namespace corvane::app
