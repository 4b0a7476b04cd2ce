/*
 * Exercises the lifecycle state machine at two levels. The first is the transition table, which
 * maps an event, the current state, the pairing flag and the backend version to a list of steps
 * and a warning. The second is the Lifecycle object, which applies those steps and broadcasts
 * EVENT and STATE messages to named, bounded subscriber queues. Tests check message order, which
 * steps carry parameters, dropping on full queues, previous-state bookkeeping, and waits on the
 * current state or on any state since a mark that a stop token can end. The last test mixes
 * concurrent publishers and readers for a race detector.
 */
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/log_capture.hpp"

using namespace std::chrono_literals;

namespace corvane::app {
namespace {

namespace s = states;
namespace e = events;

// Flattens a transition into state names, adding "(P)" to steps marked withParams. One string then
// tells both which state is entered and whether publish parameters travel with it: a marked step
// to RUNNING reads "RUNNING(P)".
std::vector<std::string> StatesOf(const Transition& t) {
  std::vector<std::string> out;
  for (const auto& step : t.steps) out.push_back(step.state + (step.withParams ? "(P)" : ""));
  return out;
}

// Each case calls TransitionFor alone, without a Lifecycle. An empty want means no state change,
// and the warning field then tells whether the refusal is logged. Backend 0 for HUB_NOT_REGISTERED
// and unknown or empty event names give no steps and no warning.
TEST(Transitions, TableOfEvents) {
  struct Case {
    std::string_view event;
    std::string_view current;
    bool paired;
    // Backend version; only the HUB_NOT_REGISTERED and migration rows depend on it here.
    int backend;
    std::vector<std::string> want;
    std::string_view warning;  // expected warning text, empty for none
  } cases[] = {
      {e::kPaired, s::kAddingToSite, true, 2, {"RUNNING(P)"}, ""},
      {e::kConnected, s::kConnecting, false, 2, {"CONNECTED", "STARTING_MSG_EX"}, ""},
      {e::kConfigured, s::kConfBrokers, false, 2, {"CONFIGURED", "CONNECTING"}, ""},
      {e::kRegistered, s::kRegV2, false, 2, {"REGISTERED", "CONF_LOADING"}, ""},
      {e::kConfFailed, s::kConfLoading, false, 2, {"CONF_ERROR", "TERMINATE"}, ""},
      {e::kConfLoaded, s::kConfLoading, false, 2, {"CONF_LOADED", "CONF_BROKERS"}, ""},
      {e::kAddToSite, s::kRunningUnpaired, false, 2, {"ADDING_TO_SITE(P)"}, ""},
      {e::kAddToSite, s::kRunning, true, 2, {"ADDING_TO_SITE(P)"}, ""},
      {e::kAddToSite,
       s::kConnecting,
       false,
       2,
       {},
       "<sysEvt> Can't add the hub to the site , incompatible state . Current state = CONNECTING"},
      {e::kMexStarted, s::kStartingMsgEx, true, 2, {"STARTED_MSG_EX", "RUNNING"}, ""},
      {e::kMexStarted, s::kStartingMsgEx, false, 2, {"STARTED_MSG_EX", "RUNNING_UNPAIRED"}, ""},
      {e::kIncompState, s::kConnecting, false, 2, {"TERMINATE"}, ""},
      {e::kMigrateV1ToV2, s::kRunning, true, 1, {"MIGRATING_BACKEND_V1_TO_V2"}, ""},
      {e::kRemoveFromSite, s::kRunning, true, 2, {"REMOVING_FROM_SITE(P)"}, ""},
      {e::kRemoveFromSite,
       s::kRunningUnpaired,
       false,
       2,
       {},
       "<sysEvt> Can't the hub from the site , incompatible state . Current state = "
       "RUNNING_UNPAIRED"},
      {e::kRemovedFromSite, s::kRemovingFromSite, true, 2, {"RUNNING_UNPAIRED(P)"}, ""},
      {e::kRemovedFromSite,
       s::kRunning,
       true,
       2,
       {},
       "<sysEvt> Can't the hub from the site , incompatible state . Current state = RUNNING"},
      {e::kResetToUnpaired,
       s::kRunning,
       true,
       2,
       {"RESETTING_TO_UNPAIRED", "RUNNING_UNPAIRED"},
       ""},
      {e::kHubNotRegistered, s::kConfLoading, false, 1, {"REG_V1(P)"}, ""},
      {e::kHubNotRegistered, s::kConfLoading, false, 2, {"REG_V2(P)"}, ""},
      {e::kHubNotRegistered, s::kConfLoading, false, 0, {}, ""},
      {e::kStartConfLoading, s::kResettingToUnpaired, false, 2, {"CONF_LOADING"}, ""},
      {"SOMETHING_ELSE", s::kRunning, true, 2, {}, ""},
      {"", s::kRunning, true, 2, {}, ""},
  };
  // The streamed event and state name the failing row among the many cases.
  for (const auto& c : cases) {
    auto t = TransitionFor(c.event, c.current, c.paired, c.backend);
    EXPECT_EQ(StatesOf(t), c.want) << c.event << " in " << c.current;
    EXPECT_EQ(t.warning, c.warning) << c.event << " in " << c.current;
  }
}

// Empties the channel without blocking, keeping arrival order; it stops at the first empty
// try_recv, so it returns only what was queued when called.
std::vector<SystemEvent> Drain(SystemEventChan& ch) {
  std::vector<SystemEvent> out;
  while (auto m = ch.try_recv()) out.push_back(std::move(*m));
  return out;
}

// MEX_STARTED in STARTING_MSG_EX, unpaired, gives three messages. First comes the EVENT, stamped
// with the state it arrived in. Then each STATE step follows in order with Info "sys". A capacity
// of 5 holds all three, so nothing is dropped.
TEST(Lifecycle, EventComesBeforeTheStatesItCauses) {
  Lifecycle lc;
  lc.SetCurrentState(s::kStartingMsgEx);
  auto ch = lc.Subscribe("mainFSM", 5);
  SystemEvent ev;
  ev.Name = std::string(e::kMexStarted);
  lc.PublishEvent(ev, "msgex");

  auto got = Drain(*ch);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, "EVENT");
  EXPECT_EQ(got[0].Name, "MEX_STARTED");
  EXPECT_EQ(got[0].State, "STARTING_MSG_EX");
  EXPECT_EQ(got[1].Type, "STATE");
  EXPECT_EQ(got[1].State, "STARTED_MSG_EX");
  EXPECT_EQ(got[1].Info, "sys");
  EXPECT_EQ(got[2].State, "RUNNING_UNPAIRED");
  // After a two-step transition the current state is the last step and the previous state is the
  // middle step, not the state before the event.
  EXPECT_EQ(lc.CurrentState(), "RUNNING_UNPAIRED");
  EXPECT_EQ(lc.PreviousState(), "STARTED_MSG_EX");
}

// Params passed to PublishEvent always ride on the EVENT message. They reach a STATE message only
// when its step is marked in the table: ADDING_TO_SITE is marked, STARTED_MSG_EX and RUNNING are
// not.
TEST(Lifecycle, ParametersGoOnlyWithMarkedTransitions) {
  Lifecycle lc;
  lc.SetPaired(true);
  lc.SetCurrentState(s::kRunning);
  auto ch = lc.Subscribe("mainFSM", 5);
  Params p{{"site-id", "s-1"}, {"site-type", "mdu"}};
  SystemEvent ev;
  ev.Name = std::string(e::kAddToSite);
  ev.Info = "from command";
  lc.PublishEvent(ev, "cmd", p);
  auto got = Drain(*ch);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Info, "from command");
  EXPECT_EQ(got[0].Params, p);
  EXPECT_EQ(got[1].State, "ADDING_TO_SITE");
  EXPECT_EQ(got[1].Params, p);

  // SetCurrentState publishes a STATE message of its own, so the channel is drained first and only
  // the second publish's messages are counted.
  lc.SetCurrentState(s::kStartingMsgEx);
  Drain(*ch);
  ev.Name = std::string(e::kMexStarted);
  lc.PublishEvent(ev, "msgex", p);
  got = Drain(*ch);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Params, p);  // the event carries them
  EXPECT_FALSE(got[1].Params.has_value());
  EXPECT_FALSE(got[2].Params.has_value());
}

// ADD_TO_SITE in CONNECTING is refused. The state stays, subscribers still get the EVENT message,
// and the warning is logged exactly once.
TEST(Lifecycle, RefusedEventChangesNothingAndWarns) {
  testing::LogCapture cap;
  Lifecycle lc;
  lc.SetCurrentState(s::kConnecting);
  auto ch = lc.Subscribe("mainFSM", 5);
  SystemEvent ev;
  ev.Name = std::string(e::kAddToSite);
  lc.PublishEvent(ev, "cmd");
  EXPECT_EQ(lc.CurrentState(), "CONNECTING");
  EXPECT_EQ(Drain(*ch).size(), 1u);  // the event message only
  EXPECT_EQ(cap.Count("<sysEvt> Can't add the hub to the site , incompatible state . Current "
                      "state = CONNECTING"),
            1u);
}

// Three state changes against capacity 2: siteWatcher's third message is dropped with one "State
// listener" warning, while main (capacity 5) keeps all three. The "is busy" count of 1 shows main
// never warned. The later event meets the still-full slow queue and logs the "Event listener"
// wording instead.
TEST(Lifecycle, BusySubscriberLosesMessagesOthersDoNot) {
  testing::LogCapture cap;
  Lifecycle lc;
  auto slow = lc.Subscribe("siteWatcher", 2);
  auto fast = lc.Subscribe("main", 5);
  lc.SetCurrentState(s::kConfLoading);
  lc.SetCurrentState(s::kConfLoaded);
  lc.SetCurrentState(s::kConfBrokers);
  EXPECT_EQ(slow->size(), 2u);
  EXPECT_EQ(fast->size(), 3u);
  EXPECT_EQ(cap.Count("<sysEvt> State listener siteWatcher is busy , event dropped"), 1u);
  EXPECT_EQ(cap.Count("is busy"), 1u);

  SystemEvent ev;
  ev.Name = "NOTHING";
  lc.PublishEvent(ev, "test");
  EXPECT_EQ(cap.Count("<sysEvt> Event listener siteWatcher is busy , event dropped"), 1u);
  EXPECT_EQ(fast->size(), 4u);
}

// A second Subscribe under the same name replaces the first queue, so only the newer one receives
// RUNNING. Unsubscribe stops delivery but leaves the queue open, so a reader cannot learn of it
// through closure.
TEST(Lifecycle, SubscribeReplacesAndUnsubscribeLeavesQueueOpen) {
  Lifecycle lc;
  auto first = lc.Subscribe("x", 5);
  auto second = lc.Subscribe("x", 5);
  lc.SetCurrentState(s::kRunning);
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(second->size(), 1u);
  lc.Unsubscribe("x");
  lc.SetCurrentState(s::kConnecting);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_FALSE(second->closed());
}

// Entering the migration state records RUNNING as previous, as usual. After that the previous
// state stays at MIGRATING_BACKEND_V1_TO_V2 through CONF_LOADING, RUNNING and RUNNING_UNPAIRED.
TEST(Lifecycle, MigrationStaysThePreviousState) {
  Lifecycle lc;
  lc.SetCurrentState(s::kRunning);
  lc.SetCurrentState(s::kMigratingBackendV1ToV2);
  EXPECT_EQ(lc.PreviousState(), "RUNNING");
  lc.SetCurrentState(s::kConfLoading);
  EXPECT_EQ(lc.PreviousState(), "MIGRATING_BACKEND_V1_TO_V2");
  lc.SetCurrentState(s::kRunning);
  lc.SetCurrentState(s::kRunningUnpaired);
  EXPECT_EQ(lc.PreviousState(), "MIGRATING_BACKEND_V1_TO_V2");
}

// A fresh Lifecycle per version makes the backend version the only input. Version 1 leads to
// REG_V1, 2 to REG_V2, and 0 leaves CONF_LOADING, matching the table rows.
TEST(Lifecycle, HubNotRegisteredFollowsBackendVersion) {
  for (int version : {1, 2, 0}) {
    Lifecycle lc;
    lc.SetBackendVersion(version);
    lc.SetCurrentState(s::kConfLoading);
    SystemEvent ev;
    ev.Name = std::string(e::kHubNotRegistered);
    lc.PublishEvent(ev, "conf");
    EXPECT_EQ(lc.CurrentState(), version == 1   ? "REG_V1"
                                 : version == 2 ? "REG_V2"
                                                : "CONF_LOADING");
  }
}

// When the awaited state is already current, WaitForState returns true at once.
TEST(Lifecycle, WaitForStateReturnsAtOnceForTheCurrentState) {
  Lifecycle lc;
  lc.SetCurrentState(s::kConfigured);
  EXPECT_TRUE(lc.WaitForState("main", s::kConfigured));
  // No subscriber is left behind: a tiny queue under the same name would otherwise fill.
  testing::LogCapture cap;
  // Seven changes are meant to overflow any small queue still subscribed as "main". Zero busy
  // warnings shows the wait unsubscribed before returning.
  for (int i = 0; i < 7; ++i) lc.SetCurrentState(s::kRunning);
  EXPECT_EQ(cap.Count("is busy"), 0u);
}

// The waiter subscribes on its own thread at an unknown moment. Each round therefore republishes
// an event, RUNNING and CONNECTING, and the waiter must skip the EVENT and CONNECTING messages.
// The 2000-round limit bounds the loop, and the 5 s wait turns a hang into a failure.
TEST(Lifecycle, WaitForStateSkipsEventsAndOtherStates) {
  Lifecycle lc;
  lc.SetCurrentState(s::kConfLoading);
  auto waiting =
      std::async(std::launch::async, [&] { return lc.WaitForState("main", s::kRunning); });
  // Keep publishing until the waiter has seen RUNNING; it may subscribe after the first rounds.
  SystemEvent ev;
  ev.Name = std::string(e::kConfLoaded);
  for (int i = 0; i < 2000 && waiting.wait_for(1ms) != std::future_status::ready; ++i) {
    lc.PublishEvent(ev, "test");
    lc.SetCurrentState(s::kRunning);
    lc.SetCurrentState(s::kConnecting);
  }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// No state changes, so only the stop token can end this wait, and a stopped wait returns false.
TEST(Lifecycle, WaitForStateEndsWhenStopped) {
  Lifecycle lc;
  testing::LogCapture cap;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async,
                            [&] { return lc.WaitForState("main", s::kRunning, stop.get_token()); });
  // Logged under the lock the wait then releases: the stop finds the waiter waiting.
  ASSERT_TRUE(cap.WaitFor("<sysEvt> Waiting from event = RUNNING"));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

// Start-up marks the lifecycle before the state machine runs and waits afterwards: states that
// came and went in between, or that a burst of events surrounded, are still seen.
TEST(Lifecycle, WaitSinceAMarkSeesStatesThatAlreadyPassed) {
  Lifecycle lc;
  // The mark is taken before any change. WaitForStateSince asks whether the state was entered at
  // any point after the mark, not whether it is current.
  const uint64_t mark = lc.StateMark();
  SystemEvent ev;
  ev.Name = std::string(e::kConfLoaded);
  for (auto st : {s::kConfLoading, s::kConfLoaded, s::kConfBrokers, s::kConfigured, s::kConnecting,
                  s::kConnected, s::kStartingMsgEx, s::kStartedMsgEx, s::kRunningUnpaired,
                  s::kAddingToSite, s::kRunning}) {
    // Twenty events between changes bury each state among many non-state messages, yet both waits
    // must still find CONFIGURED and RUNNING.
    for (int i = 0; i < 20; ++i) lc.PublishEvent(ev, "test");
    lc.SetCurrentState(st);
  }
  lc.SetCurrentState(s::kRemovingFromSite);  // RUNNING is gone again before anyone waits
  EXPECT_TRUE(lc.WaitForStateSince(s::kConfigured, mark));
  EXPECT_TRUE(lc.WaitForStateSince(s::kRunning, mark));

  // A state not entered since the mark keeps the wait going until it comes or the wait stops.
  const uint64_t later = lc.StateMark();
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return lc.WaitForStateSince(s::kRunning, later, stop.get_token());
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  lc.SetCurrentState(s::kRunning);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  // TERMINATE was never entered since the first mark, and the stop source has not yet been
  // requested, so request_stop is what ends this wait with false.
  auto stopped = std::async(std::launch::async, [&] {
    return lc.WaitForStateSince(s::kTerminate, mark, stop.get_token());
  });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

// Publishers on several tasks, flags read outside broadcasts: run under TSan.
TEST(Lifecycle, ConcurrentPublishersAndReaders) {
  Lifecycle lc;
  lc.SetCurrentState(s::kConfLoading);
  auto ch = lc.Subscribe("mainFSM", 5);
  std::atomic<bool> done{false};
  // Polls the channel with 1 ms timeouts and reads the state and flags between broadcasts, so the
  // race detector sees reads running against the writers' updates.
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      (void)ch->recv_for(st, 1ms);
      (void)lc.CurrentState();
      (void)lc.IsPaired();
      (void)lc.CloudConnectivityState();
    }
  });
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    // From CONF_LOADING, CONF_LOADED and then CONFIGURED are table transitions, so real state
    // changes can interleave with the pairing, connectivity and backend writes.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        SystemEvent ev;
        ev.Name = std::string(w == 0 ? e::kConfLoaded : e::kConfigured);
        lc.PublishEvent(ev, "t");
        lc.SetPaired(i % 2 == 0);
        lc.SetCloudConnectivityState(i % 2 ? s::kCloudConnected : s::kCloudDisconnected);
        lc.SetBackendVersion(2);
      }
    });
  }
  // Clearing the vector joins every writer thread, so all writes finish before the reader is
  // stopped.
  writers.clear();
  done = true;
  reader.request_stop();
  // The only value check is that some state is set; the test's worth lies in running these
  // interleavings under the sanitizer.
  EXPECT_FALSE(lc.CurrentState().empty());
}

}  // namespace
}  // namespace corvane::app
