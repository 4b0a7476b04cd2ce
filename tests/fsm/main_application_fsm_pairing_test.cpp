// The pairing actions over fakes of the state machine's ports: adding the hub to a site,
// removing it, and migrating a backend-1 hub.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "fsm/fsm_fakes.hpp"
#include "support/log_capture.hpp"

namespace corvane::fsm {
namespace {

using corvane::testing::LogCapture;
using testing::ActionCase;
using testing::CheckAction;
using testing::Concat;
using testing::FsmBench;
using testing::kCmdSubscribe;
namespace st = app::states;

// Runs each pairing action of the state machine once on an FsmBench of fakes. It compares the
// journal of port calls, pauses and published events, the log lines and the resulting state
// against expected values. The add-to-site cases share one prelude of route and config steps, and
// the remove-from-site cases join prelude, reactivate and done pieces with Concat. Reconnection
// cases preload refusals into the fake cloud. The constant here is the journal tail when three
// reconnects are refused: a 5 s pause follows only the first two, and the third ends in
// INCOMP_STATE.
const std::vector<std::string> kReconnectFailsThrice = {
    "cloud.Reconnect 2 -> refused", "pause 5s",          "cloud.Reconnect 2 -> refused", "pause 5s",
    "cloud.Reconnect 2 -> refused", "event INCOMP_STATE"};

// Queues n refused results for the fake cloud's Reconnect. Calls after the queue runs out succeed:
// in the two-failure case the third reconnect goes through and pairing finishes.
void FailReconnects(FsmBench& b, int n) {
  for (int i = 0; i < n; ++i) b.cloud->reconnectResults.push_back(Fail("refused"));
}

// Parameters for adding the hub to an SDU site. The site id comes back as the saved prefix and in
// the route table name table:sdu:site-9.
const app::Params kAddSdu = {{"site-id", "site-9"}, {"site-type", "sdu"}};
// Steps an SDU add to site-9 takes on backend 2 after writing the site data. Routes are removed
// and the site id set before the config is saved with backend 2, and only then does the cloud
// reconnect, subscribe and get the new table.
const std::vector<std::string> kAddPrelude = {"mex.RemoveAllRoutes",
                                              "mex.SetSiteId site-9",
                                              "config.Save prefix=site-9 backend=2 type=sdu",
                                              "config.ConfigureRoutes",
                                              "cloud.Reconnect 2",
                                              kCmdSubscribe,
                                              "mex.SetRoutes table:sdu:site-9",
                                              "mex.ActivateAllRoutes"};
// Log line of the unpairing path, expected in the two policy cases that end in RUNNING_UNPAIRED.
const char* const kUnpairing =
    "<sysStateH> ----- Changing CV state to UNPAIRED -------------------------------------. ";

TEST(MainApplicationFsmPairing, AddingToASite) {
  // Builds a setup that sets the fake exchange's activation result from an error status and
  // whether site topics and hub topics were accepted.
  auto activation = [](Status error, bool site, bool hub) {
    return [=](FsmBench& b) { b.exchange->activation = {error, site, hub}; };
  };
  // A missing or empty site-id skips pairing, only republishes MEX_STARTED and leaves the hub
  // RUNNING. An activation without the site topics unpairs the hub. The log says policy 1 when
  // only hub topics were accepted, and policy 2 when nothing was accepted or the activation
  // returned an error.
  const ActionCase cases[] = {
      {"backend 2: site data written, paired",
       st::kAddingToSite,
       kAddSdu,
       nullptr,
       Concat({{"files.WriteSiteData site-9"},
               kAddPrelude,
               {"mex.Status add_to_site ok", "event PAIRED"}}),
       {"<sysStateH> site-id = site-9"},
       st::kRunning},
      {"no parameters",
       st::kAddingToSite,
       std::nullopt,
       nullptr,
       {"event MEX_STARTED"},
       {"<sysStateH> Empty site-id params "},
       st::kRunning},
      {"empty site id",
       st::kAddingToSite,
       app::Params{{"site-id", ""}, {"site-type", "sdu"}},
       nullptr,
       {"event MEX_STARTED"},
       {"<sysStateH> Empty site-id params "},
       st::kRunning},
      {"site topics refused, hub topics accepted",
       st::kAddingToSite,
       kAddSdu,
       activation({}, false, true),
       Concat({{"files.WriteSiteData site-9"}, kAddPrelude, {"event RESET_TO_UNPAIRED"}}),
       {"<sysStateH> The gateway has incompatible AWS IoT security policy 1", kUnpairing},
       st::kRunningUnpaired},
      {"nothing accepted",
       st::kAddingToSite,
       kAddSdu,
       activation({}, false, false),
       Concat({{"files.WriteSiteData site-9"}, kAddPrelude, {"event RESET_TO_UNPAIRED"}}),
       {"<sysStateH> The gateway has incompatible AWS IoT security policy 2 ", kUnpairing},
       st::kRunningUnpaired},
      {"an activation error counts as nothing activated",
       st::kAddingToSite,
       kAddSdu,
       activation(Fail("cloud is down"), true, true),
       Concat({{"files.WriteSiteData site-9"}, kAddPrelude, {"event RESET_TO_UNPAIRED"}}),
       {"<sysStateH> The gateway has incompatible AWS IoT security policy 2 "},
       st::kRunningUnpaired},
      {"three failed reconnections: INCOMP_STATE",
       st::kAddingToSite,
       kAddSdu,
       [](FsmBench& b) { FailReconnects(b, 3); },
       Concat({{"files.WriteSiteData site-9", "mex.RemoveAllRoutes", "mex.SetSiteId site-9",
                "config.Save prefix=site-9 backend=2 type=sdu", "config.ConfigureRoutes"},
               kReconnectFailsThrice}),
       {},
       st::kTerminate},
      {"two failed reconnections are retried",
       st::kAddingToSite,
       kAddSdu,
       [](FsmBench& b) { FailReconnects(b, 2); },
       Concat({{"files.WriteSiteData site-9", "mex.RemoveAllRoutes", "mex.SetSiteId site-9",
                "config.Save prefix=site-9 backend=2 type=sdu", "config.ConfigureRoutes",
                "cloud.Reconnect 2 -> refused", "pause 5s", "cloud.Reconnect 2 -> refused",
                "pause 5s", "cloud.Reconnect 2", kCmdSubscribe, "mex.SetRoutes table:sdu:site-9",
                "mex.ActivateAllRoutes", "mex.Status add_to_site ok", "event PAIRED"}}),
       {},
       st::kRunning},
  };
  for (const auto& c : cases) CheckAction(c);
}

// A backend 1 hub with an old prefix and no site type writes no site data file. It saves prefix
// site-9 with backend 2 and type mdu, and afterwards the lifecycle reports backend 2, paired and
// RUNNING.
TEST(MainApplicationFsmPairing, Backend1HubPairedToAnMduSiteBecomesBackend2) {
  LogCapture cap;
  FsmBench b;
  // Both the lifecycle and the stored config start at backend 1 and unpaired, so the switch to
  // backend 2 can be checked in each.
  b.lifecycle.SetBackendVersion(1);
  b.lifecycle.SetPaired(false);
  b.config->data.BackendVersion = 1;
  b.config->data.CloudTopicPrefix = "site-old";
  b.config->data.SiteType.clear();
  b.Run(st::kAddingToSite, app::Params{{"site-id", "site-9"}, {"site-type", "mdu"}});

  // No site data file on backend 1; the MDU table built for the new prefix is the one activated.
  EXPECT_EQ(b.Entries(),
            (std::vector<std::string>{"mex.RemoveAllRoutes", "mex.SetSiteId site-9",
                                      "config.Save prefix=site-9 backend=2 type=mdu",
                                      "config.ConfigureRoutes", "cloud.Reconnect 2", kCmdSubscribe,
                                      "mex.SetRoutes table:mdu:site-9", "mex.ActivateAllRoutes",
                                      "mex.Status add_to_site ok", "event PAIRED"}));
  ASSERT_TRUE(b.config->saved);
  EXPECT_EQ(b.config->saved->SiteType, "mdu");
  EXPECT_EQ(b.lifecycle.BackendVersion(), 2);
  EXPECT_TRUE(b.lifecycle.IsPaired());
  EXPECT_EQ(b.lifecycle.CurrentState(), st::kRunning);
}

TEST(MainApplicationFsmPairing, RemovingFromASite) {
  // Gives the fake config a marked user route before the removal runs.
  auto withUserRoute = [](FsmBench& b) {
    b.config->routes.push_back(testing::FakeConfig::Marker("user/route"));
  };
  // Removal disables the site and writes the old site's table into the config before saving an
  // empty prefix. The reconnect that follows sets the table table:sdu: with nothing after it.
  const std::vector<std::string> prelude = {"site.Disable",
                                            "mex.RemoveAllRoutes",
                                            "config.SetRoutes table:sdu:site-1",
                                            "config.SaveUserRoutes",
                                            "config.Save prefix= backend=2 type=sdu",
                                            "config.ConfigureRoutes"};
  const std::vector<std::string> reactivate = {"cloud.Reconnect 2", kCmdSubscribe,
                                               "mex.SetRoutes table:sdu:", "mex.ActivateAllRoutes"};
  const std::vector<std::string> done = {"mex.Status remove_from_site ok",
                                         "event REMOVED_FROM_SITE"};
  // With factory reset, the command goes out on the local broker after the routes are reactivated
  // and before the status. With three refused reconnects the journal stops at INCOMP_STATE, so no
  // remove_from_site status is sent.
  const ActionCase cases[] = {
      {"remove, keeping the default routes only",
       st::kRemovingFromSite,
       app::Params{{"site-id", "site-1"}, {"mode", "remove"}},
       withUserRoute,
       Concat({prelude, reactivate, done}),
       {"<sysStateH> site-id = site-1 , mode = remove"},
       st::kRunningUnpaired},
      {"remove and factory reset: the reset goes out once the routes are back",
       st::kRemovingFromSite,
       app::Params{{"site-id", "site-1"}, {"mode", "remove_and_factory_reset"}},
       withUserRoute,
       Concat({prelude,
               reactivate,
               {"local.Publish pt:j1/mt:cmd/rt:app/rn:morvex/ad:1 1 wait"},
               done}),
       {"<msgex> Sending Morvex FACTORY RESET command",
        "<msgex> Morvex FACTORY RESET command was sent "},
       st::kRunningUnpaired},
      {"no parameters",
       st::kRemovingFromSite,
       std::nullopt,
       nullptr,
       {"event MEX_STARTED"},
       {"<sysStateH> Empty site-id params "},
       st::kRunning},
      {"three failed reconnections: INCOMP_STATE, no status",
       st::kRemovingFromSite,
       app::Params{{"site-id", "site-1"}, {"mode", "remove_and_factory_reset"}},
       [](FsmBench& b) { FailReconnects(b, 3); },
       Concat({prelude, kReconnectFailsThrice}),
       {},
       st::kTerminate},
  };
  for (const auto& c : cases) CheckAction(c);
}

// Parses the single message the factory reset publishes and checks its envelope field by field: a
// delete of the config component for the morvex service, answered on corvane's response topic. The
// hub ends unpaired.
TEST(MainApplicationFsmPairing, FactoryResetRequest) {
  FsmBench b;
  b.Run(st::kRemovingFromSite,
        app::Params{{"site-id", "site-1"}, {"mode", "remove_and_factory_reset"}});
  ASSERT_EQ(b.local->published.size(), 1u);
  const auto msg = nlohmann::json::parse(b.local->published[0]);
  EXPECT_EQ(msg["type"], "cmd.pd7.request");
  EXPECT_EQ(msg["serv"], "morvex");
  EXPECT_EQ(msg["val_t"], "object");
  // Compared as parsed JSON, so key order inside val does not matter.
  EXPECT_EQ(msg["val"],
            nlohmann::json::parse(
                R"({"cmd":"delete","component":"config","param":{},"requestId":1000})"));
  EXPECT_EQ(msg["src"], "corvane");
  EXPECT_EQ(msg["resp_to"], "pt:j1/mt:rsp/rt:app/rn:corvane/ad:1");
  EXPECT_FALSE(b.lifecycle.IsPaired());
}

TEST(MainApplicationFsmPairing, Migration) {
  // A backend 1 hub rewrites its URLs and saves the same prefix and type with backend 2, then
  // publishes MEX_STARTED. A hub already on backend 2 only logs that the migration was skipped.
  const ActionCase cases[] = {
      {"backend 1 hub",
       st::kMigratingBackendV1ToV2,
       std::nullopt,
       [](FsmBench& b) {
         b.lifecycle.SetBackendVersion(1);
         b.lifecycle.SetPaired(false);
         b.config->data.BackendVersion = 1;
       },
       {"config.ConfigureUrls", "config.Save prefix=site-1 backend=2 type=sdu",
        "event MEX_STARTED"},
       {},
       st::kRunning},
      {"already on backend 2",
       st::kMigratingBackendV1ToV2,
       std::nullopt,
       nullptr,
       {"event MEX_STARTED"},
       {"<sysStateH> Migration skipped , the hub is not on Backend V1"},
       st::kRunning},
  };
  for (const auto& c : cases) CheckAction(c);
}

}  // namespace
}  // namespace corvane::fsm
