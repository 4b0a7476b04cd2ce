// The state machine's actions over fakes of its ports: for each state, which ports are asked,
// which pauses are taken, which events are published and which exit is made, in that order.
// Pauses are the real lengths, taken on a manual clock.

#include "fsm/main_application_fsm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "fsm/fsm_fakes.hpp"
#include "support/log_capture.hpp"
#include "utils/task.hpp"

namespace corvane::fsm {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using testing::ActionCase;
using testing::CheckAction;
using testing::Concat;
using testing::FsmBench;
using testing::kCmdSubscribe;
namespace st = app::states;

// Drives the application state machine on an FsmBench of fakes, either one state at a time through
// CheckAction tables or end to end through StartApplicationFSM. Each test compares the journal of
// port calls, pauses, events and exits with an expected list. The constants are the journal
// entries that broker setup and exchange start-up write for the bench's default config.
// kExchangeUpList copies the exchange steps into a vector so Concat can join them with each case's
// tail.
constexpr const char* kLocalOptions = "local.SetOptions 127.0.0.1:1883 cv-local true";
constexpr const char* kLocalLogin = "local.SetUsernameAndPassword user secret";
constexpr const char* kCloudOptions = "cloud.SetOptions 127.0.0.1:8883 hub-1 false certs";
constexpr const char* kExchangeUp[] = {"mex.Configure site-1 hub-1", kCmdSubscribe,
                                       "mex.SetRoutes table:sdu:site-1", "mex.ActivateAllRoutes"};

const std::vector<std::string> kExchangeUpList(std::begin(kExchangeUp), std::end(kExchangeUp));

TEST(MainApplicationFsm, LoadingRegisteringAndConfiguringBrokers) {
  // A failed backend 1 load publishes nothing and stays in CONF_LOADING, and a stopped V1
  // registration publishes no event. V2 registration disconnects a connected local client, then
  // the cloud, pausing 3 s after each, before StartV2. In broker setup, a connected local client
  // gets no options or login, and a refused local option ends in INCOMP_STATE. An empty cloud host
  // pauses 10 s and exits with status 1 without any event. Any cloud option error sends the hub to
  // V2 registration, and the PEM error has its own reason.
  const ActionCase cases[] = {
      {"backend 2 load",
       st::kConfLoading,
       std::nullopt,
       nullptr,
       {"config.LoadV2", "event CONF_LOADED"},
       {},
       st::kConfBrokers},
      {"backend 1 load fails: nothing published",
       st::kConfLoading,
       std::nullopt,
       [](FsmBench& b) {
         b.lifecycle.SetBackendVersion(1);
         b.config->loadResult = Fail("no site id");
       },
       {"config.LoadV1 -> no site id"},
       {"<sysStateH> Failed to load config. Error : no site id"},
       st::kConfLoading},
      {"backend 1 registration",
       st::kRegV1,
       std::nullopt,
       nullptr,
       {"reg.RegisterV1", "event REGISTERED"},
       {"<sysStateH> Gateway is not registered . Starting RegistrationProcV1 ...."},
       st::kConfLoading},
      {"backend 1 registration stopped",
       st::kRegV1,
       std::nullopt,
       [](FsmBench& b) { b.registration->registerV1Result = false; },
       {"reg.RegisterV1 -> stopped"}},
      {"backend 2 registration drops both connections first",
       st::kRegV2,
       std::nullopt,
       [](FsmBench& b) { b.local->connected = b.cloud->connected = true; },
       {"local.Disconnect", "pause 3s", "cloud.Disconnect", "pause 3s", "reg.StartV2"},
       {"<sysStateH> Local MQTT client is connected , disconnecting"}},
      {"backend 2 registration, nothing connected",
       st::kRegV2,
       std::nullopt,
       nullptr,
       {"reg.StartV2"}},
      {"both brokers configured",
       st::kConfBrokers,
       std::nullopt,
       nullptr,
       {kLocalOptions, kLocalLogin, kCloudOptions, "event CONFIGURED"},
       {"Local broker is configured", "AwsIot broker is configured"},
       st::kConnecting},
      {"a connected local client is left alone",
       st::kConfBrokers,
       std::nullopt,
       [](FsmBench& b) { b.local->connected = true; },
       {kCloudOptions, "event CONFIGURED"},
       {},
       st::kConnecting},
      {"local options refused",
       st::kConfBrokers,
       std::nullopt,
       [](FsmBench& b) { b.local->setOptionsResult = Fail("bad uri"); },
       {std::string(kLocalOptions) + " -> bad uri", "event INCOMP_STATE (unknown error)"},
       {"Failed to load configs for broker = local . Error : bad uri"},
       st::kTerminate},
      {"empty cloud host exits after 10 s, before any connection",
       st::kConfBrokers,
       std::nullopt,
       [](FsmBench& b) { b.config->data.FindBroker("awsiot")->Host.clear(); },
       {kLocalOptions, kLocalLogin, "pause 10s", "exit 1"},
       {"AwsIot broker hostname is empty.Wrong configuration"}},
      {"certificate without PEM data",
       st::kConfBrokers,
       std::nullopt,
       [](FsmBench& b) {
         b.cloud->setOptionsResult = Fail("x509: failed to find any PEM data in certificate input");
       },
       {kLocalOptions, kLocalLogin,
        std::string(kCloudOptions) + " -> x509: failed to find any PEM data in certificate input",
        "event HUB_NOT_REGISTERED (failed to find any PEM data in certificate)"},
       {},
       st::kRegV2},
      {"other cloud option error",
       st::kConfBrokers,
       std::nullopt,
       [](FsmBench& b) { b.cloud->setOptionsResult = Fail("no key"); },
       {kLocalOptions, kLocalLogin, std::string(kCloudOptions) + " -> no key",
        "event HUB_NOT_REGISTERED (unknown error)"},
       {"Cloud broker is not configuredno key"},
       st::kRegV2},
  };
  for (const auto& c : cases) CheckAction(c);
}

TEST(MainApplicationFsm, ConnectingBacksOffUntilTheCloudAccepts) {
  // Each failed cloud connect pauses and retries until one succeeds, which publishes CONNECTED. An
  // unknown-certificate failure pauses 10 s without advancing the back-off, so the eof that
  // follows still gets the first step's 11 s. A refused local start ends the action with no event.
  const ActionCase cases[] = {
      {"three network failures: 11, 12 and 14 s",
       st::kConnecting,
       std::nullopt,
       [](FsmBench& b) {
         b.cloud->connectResults = {Fail("eof"), Fail("eof"), Fail("eof")};
       },
       {"local.Start", "cloud.Connect -> eof", "pause 11s", "cloud.Connect -> eof", "pause 12s",
        "cloud.Connect -> eof", "pause 14s", "cloud.Connect", "event CONNECTED"},
       {"<sysStateH> Failed to connect to AWS IoT Core . Error : eof",
        "<sysStateH> Retrying after 11s, attempt = 1.000000 ",
        "<sysStateH> Retrying after 12s, attempt = 2.000000 ",
        "<sysStateH> Retrying after 14s, attempt = 3.000000 "},
       st::kStartingMsgEx},
      {"an unknown certificate is retried at the first step's pace, without back-off",
       st::kConnecting,
       std::nullopt,
       [](FsmBench& b) {
         b.cloud->connectResults = {Fail("remote error: tls: unknown certificate"),
                                    Fail("remote error: tls: unknown certificate"), Fail("eof")};
       },
       {"local.Start", "cloud.Connect -> remote error: tls: unknown certificate", "pause 10s",
        "cloud.Connect -> remote error: tls: unknown certificate", "pause 10s",
        "cloud.Connect -> eof", "pause 11s", "cloud.Connect", "event CONNECTED"},
       {"Can't connect , unknown certificate. Retrying registration "}},
      {"local client given up",
       st::kConnecting,
       std::nullopt,
       [](FsmBench& b) { b.local->startResult = Fail("client destroyed"); },
       {"local.Start -> client destroyed"}},
  };
  for (const auto& c : cases) CheckAction(c);
}

// Eleven eof failures give eleven pauses. The expected lengths fit 10 s plus 2^(n-1) s for attempt
// n: attempt 9 gives 10 + 256 = 266 s. From attempt 10 on, the pause stays at the 300 s cap.
TEST(MainApplicationFsm, BackOffReachesItsCapAndStaysThere) {
  FsmBench b;
  for (int i = 0; i < 11; ++i) b.cloud->connectResults.push_back(Fail("eof"));
  b.Run(st::kConnecting);
  std::vector<std::chrono::nanoseconds> want;
  for (int s : {11, 12, 14, 18, 26, 42, 74, 138, 266, 300, 300}) want.push_back(s * 1s);
  EXPECT_EQ(b.clock->Pauses(), want);
}

TEST(MainApplicationFsm, StartingTheExchangeDecidesOnTheActivation) {
  // Sets the fake exchange's activation result from an error status and whether site and hub
  // topics were accepted.
  auto activation = [](Status error, bool site, bool hub) {
    return [=](FsmBench& b) { b.exchange->activation = {error, site, hub}; };
  };
  // Active site routes start the exchange. An activation error pauses 60 s and terminates, and hub
  // routes alone reset the hub to unpaired. With nothing subscribed, the action calls
  // WaitForConnection with 10. If connected it pauses 600 s, then a backend 1 hub goes back to V1
  // registration while backend 2 pauses another 1200 s and terminates. If not connected it pauses
  // 60 s and terminates.
  const ActionCase cases[] = {
      {"site routes active: the exchange starts",
       st::kStartingMsgEx,
       std::nullopt,
       activation({}, true, false),
       Concat({kExchangeUpList, {"mex.Start", "event MEX_STARTED"}}),
       {"<sysStateH> All routes activated successfully ",
        "<sysStateH> Message Exchange is started "},
       st::kRunning},
      {"cloud disconnected",
       st::kStartingMsgEx,
       std::nullopt,
       activation(Fail("cloud is down"), false, false),
       Concat({kExchangeUpList, {"pause 60s", "event INCOMP_STATE"}}),
       {"<sysStateH> Can't establish AWS connection . Changing to Incompatible State .Err:cloud "
        "is down"},
       st::kTerminate},
      {"only hub routes: the site is gone",
       st::kStartingMsgEx,
       std::nullopt,
       activation({}, false, true),
       Concat({kExchangeUpList, {"event RESET_TO_UNPAIRED"}}),
       {"<sysStateH> AWS Broker policy has changed . The site was deleted or unpaired from "
        "cloud. "},
       st::kRunningUnpaired},
      {"nothing subscribed, connected, backend 1",
       st::kStartingMsgEx,
       std::nullopt,
       [](FsmBench& b) {
         b.exchange->activation = {{}, false, false};
         b.cloud->waitForConnectionResult = true;
         b.lifecycle.SetBackendVersion(1);
       },
       Concat({kExchangeUpList,
               {"cloud.WaitForConnection 10", "pause 600s", "event HUB_NOT_REGISTERED"}}),
       {"<sysStateH> Connection is established but the system can't subscribe to any of "
        "topics.Most likely the hub was deleted from cloud broker "},
       st::kRegV1},
      {"nothing subscribed, connected, backend 2",
       st::kStartingMsgEx,
       std::nullopt,
       [](FsmBench& b) {
         b.exchange->activation = {{}, false, false};
         b.cloud->waitForConnectionResult = true;
       },
       Concat({kExchangeUpList,
               {"cloud.WaitForConnection 10", "pause 600s", "pause 1200s", "event INCOMP_STATE"}}),
       {},
       st::kTerminate},
      {"nothing subscribed, not connected",
       st::kStartingMsgEx,
       std::nullopt,
       activation({}, false, false),
       Concat({kExchangeUpList, {"cloud.WaitForConnection 10", "pause 60s", "event INCOMP_STATE"}}),
       {"<sysStateH> Can't establish AWS connection . Changing to Incompatible State "},
       st::kTerminate},
      {"terminate",
       st::kTerminate,
       std::nullopt,
       nullptr,
       {"pause 60s", "exit 1"},
       {"<sysStateH> The application will be terminated after 60 seconds"}},
      {"running unpaired only logs",
       st::kRunningUnpaired,
       std::nullopt,
       nullptr,
       {},
       {"<sysStateH> Hub is connected to AWS but is not paired to any site"}},
  };
  for (const auto& c : cases) CheckAction(c);
}

TEST(MainApplicationFsm, RunningFetchesTheTokenAndSyncsOnlyWhenNeeded) {
  // Expected Reconfigure entry up to the token: graph URL, hub id and site id. Each case appends
  // the token it expects.
  const std::string reconfigure = "site.Reconfigure https://127.0.0.1:1/graph/ hub-1 site-1 ";
  // Sets the two inputs of the boot-sync choice: the state the lifecycle came from and whether the
  // fixed site structure was synced.
  auto cameFrom = [](std::string_view previous, bool synced) {
    return [=](FsmBench& b) {
      b.lifecycle.SetCurrentState(previous);
      b.config->data.FixedSiteStructureSynced = synced;
    };
  };
  // Boot sync runs when the structure was never synced or when the hub came from ADDING_TO_SITE.
  // An empty stored token is fetched and stored before the site starts. If the fetch also comes
  // back empty it is tried twice and the site structure never starts. Backend 1 only gets the
  // token.
  const ActionCase cases[] = {
      {"boot of a synced hub: no boot sync",
       st::kRunning,
       std::nullopt,
       cameFrom(st::kStartedMsgEx, true),
       {"site.Start", reconfigure + "token-1"}},
      {"first boot: boot sync",
       st::kRunning,
       std::nullopt,
       cameFrom(st::kStartedMsgEx, false),
       {"site.Start", reconfigure + "token-1", "site.SiteSync boot"},
       {"<sysStateH> Site structure sync started."}},
      {"paired just now: boot sync although synced before",
       st::kRunning,
       std::nullopt,
       cameFrom(st::kAddingToSite, true),
       {"site.Start", reconfigure + "token-1", "site.SiteSync boot"}},
      {"no token yet: fetched once and stored",
       st::kRunning,
       std::nullopt,
       [](FsmBench& b) { b.config->data.AuthToken.clear(); },
       {"auth.GetHubAuthToken", "config.SetAuthToken token-1", "site.Start",
        reconfigure + "token-1", "site.SiteSync boot"}},
      {"no token to be had: site structure does not start",
       st::kRunning,
       std::nullopt,
       [](FsmBench& b) {
         b.config->data.AuthToken.clear();
         b.auth->token.clear();
       },
       {"auth.GetHubAuthToken", "config.SetAuthToken ", "auth.GetHubAuthToken",
        "config.SetAuthToken "},
       {"Site structure failed to start . Empty auth token."}},
      {"backend 1: token only",
       st::kRunning,
       std::nullopt,
       [](FsmBench& b) {
         b.config->data.AuthToken.clear();
         b.lifecycle.SetBackendVersion(1);
       },
       {"auth.GetHubAuthToken", "config.SetAuthToken token-1"}},
  };
  for (const auto& c : cases) CheckAction(c);
}

// Runs RESETTING_TO_UNPAIRED on one bench again and again. Runs 0 to 5 pause 60 s, drop both
// clients and restart config loading, keeping prefix and pairing. The seventh run, logged as
// attempt 6, first saves an empty prefix with backend 2 and pauses 600 s, leaving the hub unpaired
// in CONF_LOADING. An eighth run is counted from scratch again.
TEST(MainApplicationFsm, SeventhUnpairedResetInARowClearsThePairing) {
  LogCapture cap;
  FsmBench b;
  const std::vector<std::string> counted = {"pause 60s", "local.Disconnect", "cloud.Disconnect",
                                            "event START_CONF_LOADING"};
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE(attempt);
    // Clears the journal so each run's entries are compared on their own.
    b.journal.Clear();
    b.Run(st::kResettingToUnpaired);
    EXPECT_EQ(b.Entries(), counted);
    EXPECT_TRUE(cap.Contains(fmt::format("Backend V2.Attempt {}------", attempt)));
    EXPECT_EQ(b.config->data.CloudTopicPrefix, "site-1");
    EXPECT_TRUE(b.lifecycle.IsPaired());
  }
  EXPECT_FALSE(cap.Contains("Actually Resetting"));

  b.journal.Clear();
  b.Run(st::kResettingToUnpaired);
  EXPECT_EQ(b.Entries(),
            Concat({{"config.Save prefix= backend=2 type=sdu", "pause 600s"}, counted}));
  EXPECT_TRUE(cap.Contains("Backend V2.Attempt 6------"));
  EXPECT_TRUE(
      cap.Contains("<sysStateH> -----Actually Resetting hub to UNPAIRED state and Backend "
                   "V2------------------------------. "));
  EXPECT_FALSE(b.lifecycle.IsPaired());
  EXPECT_EQ(b.lifecycle.BackendVersion(), 2);
  EXPECT_EQ(b.lifecycle.CurrentState(), st::kConfLoading);

  // The count starts again.
  b.journal.Clear();
  b.Run(st::kResettingToUnpaired);
  EXPECT_EQ(b.Entries(), counted);
}

TEST(MainApplicationFsm, ABootWalksFromLoadingToRunning) {
  LogCapture cap;
  FsmBench b;
  auto states = b.lifecycle.Subscribe("walk", 64);
  // One eof makes the walk take a single retry, which shows up as the 11 s pause in the expected
  // journal.
  b.cloud->connectResults = {Fail("eof")};
  b.fsm->StartApplicationFSM();
  b.lifecycle.SetCurrentState(st::kConfLoading);

  std::vector<std::string> walk;
  // Keeps only state-type messages until RUNNING arrives. Each wait is capped at 5 s, so a stalled
  // machine fails with the walk so far instead of hanging.
  while (walk.empty() || walk.back() != st::kRunning) {
    auto m = states->recv_for(5s);
    ASSERT_TRUE(m) << "stopped after " << ::testing::PrintToString(walk);
    if (m->Type == app::kTypeState) walk.push_back(m->State);
  }
  std::vector<std::string> want;
  for (std::string_view state :
       {st::kConfLoading, st::kConfLoaded, st::kConfBrokers, st::kConfigured, st::kConnecting,
        st::kConnected, st::kStartingMsgEx, st::kStartedMsgEx, st::kRunning})
    want.emplace_back(state);
  EXPECT_EQ(walk, want);
  // The last line of RUNNING's action.
  ASSERT_TRUE(cap.WaitFor("<sysStateH> Site structure sync started."));
  // The journal is compared only after RUNNING's last log line has appeared, so it holds the whole
  // boot.
  EXPECT_EQ(b.Entries(),
            Concat({{"config.LoadV2", "event CONF_LOADED", kLocalOptions, kLocalLogin,
                     kCloudOptions, "event CONFIGURED", "local.Start", "cloud.Connect -> eof",
                     "pause 11s", "cloud.Connect", "event CONNECTED"},
                    kExchangeUpList,
                    {"mex.Start", "event MEX_STARTED", "site.Start",
                     "site.Reconfigure https://127.0.0.1:1/graph/ hub-1 site-1 token-1",
                     "site.SiteSync boot"}}));
}

// The site-structure integration failing in Start.
class ThrowingSiteStruct : public testing::FakeSiteStruct {
 public:
  using FakeSiteStruct::FakeSiteStruct;
  // Throws from the call RUNNING's action makes to start the site structure.
  void Start() override { throw std::runtime_error("site cache exploded"); }
};

// Builds the machine by hand so that a throwing site structure and a recording exit callback
// replace the bench's parts. The exception must be logged at error level as a crash of RUNNING's
// handler, and exit must be asked for with status 1.
TEST(MainApplicationFsm, FaultInAnActionIsLoggedAndRestartsTheBridge) {
  LogCapture cap;
  testing::FsmBench b;
  Event exited;
  int exitStatus = -1;
  MainApplicationFSM fsm(FsmParts{
      .lifecycle = b.lifecycle,
      .config = b.config,
      .cloud = b.cloud,
      .local = b.local,
      .exchange = b.exchange,
      .registration = b.registration,
      .files = b.files,
      .siteStruct = std::make_shared<ThrowingSiteStruct>(b.journal),
      .auth = b.auth,
      .clock = b.clock,
      .exit =
          [&](int status) {
            exitStatus = status;
            exited.Set();
          },
  });
  fsm.StartApplicationFSM();
  b.lifecycle.SetCurrentState(st::kRunning);

  // Waits at most 10 s for the exit callback, then stops the machine before the checks.
  ASSERT_TRUE(exited.WaitFor(10s));
  fsm.Stop();
  EXPECT_EQ(exitStatus, 1);
  const auto lines = cap.LinesWithLevel();
  // Each wanted line includes its level prefix, so both lines must be logged as errors.
  for (const char* want :
       {"error <sysStateH> State handler of RUNNING crashed with error: site cache exploded",
        "error <sysStateH> The application will be restarted"})
    EXPECT_NE(std::ranges::find(lines, want), lines.end()) << want;
}

}  // namespace
}  // namespace corvane::fsm
