// What the service manager hears of start-up: a status line as the states go by, and READY=1
// once, when the daemon has settled.
#include "app/readiness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/notify_socket.hpp"

namespace corvane::app {
namespace {

using testing::NotifySocket;

TEST(Readiness, ReadyOnceWhenTheDaemonSettles) {
  struct Case {
    const char* name;
    std::vector<std::string_view> walk;  // the last state is the one that settles
  } cases[] = {
      {"paired hub",
       {states::kConfLoading, states::kConfLoaded, states::kConnecting, states::kStartedMsgEx,
        states::kRunning}},
      {"unpaired hub", {states::kConfLoading, states::kConnecting, states::kRunningUnpaired}},
      {"unregistered hub", {states::kConfLoading, states::kRegV2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket manager;
    Lifecycle lifecycle;
    ReadinessReporter reporter(lifecycle,
                               sysd::Notifier({.socket = manager.Address()}, ::getpid()));
    for (size_t i = 0; i + 1 < c.walk.size(); ++i) {
      lifecycle.SetCurrentState(c.walk[i]);
      auto m = manager.NextContaining("STATUS=" + std::string(c.walk[i]));
      ASSERT_TRUE(m) << c.walk[i];
      EXPECT_EQ(m->find("READY"), std::string::npos) << *m;
    }
    lifecycle.SetCurrentState(c.walk.back());
    auto ready = manager.NextContaining("READY=1");
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "READY=1\nSTATUS=" + StatusText(c.walk.back()));

    // Later states only change the status line.
    lifecycle.SetCurrentState(states::kConnecting);
    lifecycle.SetCurrentState(states::kRunningUnpaired);
    auto later = manager.NextContaining("STATUS=" + StatusText(states::kRunningUnpaired));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->find("READY"), std::string::npos) << *later;
  }
}

// States set in a burst can reach the reporter as one change: a settled state that came and went
// within it still ends start-up.
TEST(Readiness, ASettledStateWithinABurstCounts) {
  NotifySocket manager;
  Lifecycle lifecycle;
  ReadinessReporter reporter(lifecycle, sysd::Notifier({.socket = manager.Address()}, ::getpid()));
  lifecycle.SetCurrentState(states::kRunningUnpaired);
  lifecycle.SetCurrentState(states::kAddingToSite);
  lifecycle.SetCurrentState(states::kConfLoading);
  EXPECT_TRUE(manager.NextContaining("READY=1"));
}

TEST(Readiness, SettledStates) {
  for (auto s : {states::kRunning, states::kRunningUnpaired, states::kRegV2})
    EXPECT_TRUE(IsSettledState(s)) << s;
  for (auto s : {states::kConfLoading, states::kConnecting, states::kRegV1, states::kConfError,
                 states::kTerminate, states::kStartingMsgEx})
    EXPECT_FALSE(IsSettledState(s)) << s;
  EXPECT_EQ(StatusText(states::kRegV2), "REG_V2: waiting for the registration command");
  EXPECT_EQ(StatusText(states::kConfLoaded), "CONF_LOADED");
}

}  // namespace
}  // namespace corvane::app
