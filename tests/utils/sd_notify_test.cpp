/*
 * Tests the notifier that sends state messages over a Unix datagram socket. Each test builds a
 * Notifier from a settings struct and the pid it acts for. A NotifySocket fixture receives the
 * datagrams and hands them back one at a time through Next(). The cases cover delivery to path and
 * abstract addresses, the quiet no-op when no socket is set, errors for unreachable or invalid
 * addresses, and how the watchdog interval comes from the timeout and pid settings.
 */
#include "utils/sd_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/notify_socket.hpp"

namespace corvane::sysd {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;

TEST(SdNotify, SendsEachStateAsOneDatagramToPathAndAbstractSockets) {
  // Both address kinds run the same sequence, and SCOPED_TRACE labels any failure with the kind.
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifySocket manager(abstract);
    Notifier n({.socket = manager.Address()}, ::getpid());
    ASSERT_TRUE(n.Enabled());
    ASSERT_TRUE(n.Ready());
    // The embedded newline must arrive as a space, as the STATUS expectation below shows, so the
    // status stays on one line.
    ASSERT_TRUE(n.SetStatus("CONNECTING\nsecond line"));
    ASSERT_TRUE(n.Watchdog());
    ASSERT_TRUE(n.Stopping());
    // Next() returns datagrams in send order, so each call must match one state in the order it
    // was sent.
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "STATUS=CONNECTING second line");
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");
    EXPECT_EQ(manager.Next(), "STOPPING=1");
  }
}

TEST(SdNotify, OutsideSystemdNothingIsSentAndNothingFails) {
  // An empty settings struct means there is no socket. Calls then report success without sending,
  // and no watchdog interval is given.
  Notifier n({}, ::getpid());
  EXPECT_FALSE(n.Enabled());
  EXPECT_TRUE(n.Ready());
  EXPECT_TRUE(n.Watchdog());
  EXPECT_FALSE(n.WatchdogInterval());
}

TEST(SdNotify, AManagerThatIsGoneOrABadAddressIsAnErrorNotACrash) {
  // The address outlives the fixture, so the notifier is pointed at a socket that is already gone.
  std::string gone;
  {
    NotifySocket manager;
    gone = manager.Address();
  }
  for (const std::string& address :
       {gone, std::string("relative/notify"), std::string("/") + std::string(200, 'x')}) {
    SCOPED_TRACE(address);
    Notifier n({.socket = address}, ::getpid());
    auto st = n.Ready();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("notify socket"), std::string::npos) << st.error().text();
  }
}

TEST(SdNotify, WatchdogIntervalIsHalfTheTimeoutForThisProcessOnly) {
  // A fixed pid lets the cases compare it with watchdogPid without depending on the real process
  // id.
  const pid_t self = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"30000000", "", 15s},
      {"30000000", "4242", 15s},
      {"30000000", "4243", std::nullopt},  // meant for another process
      {"30000000", "x", std::nullopt},
      {"", "4242", std::nullopt},
      {"0", "", std::nullopt},
      {"-5", "", std::nullopt},
      {"12s", "", std::nullopt},
      {"1", "", 1ms},  // never a busy loop
  };
  // The interval is half the timeout in microseconds, so 30000000 gives 15 s. An empty pid matches
  // any process, while a different or non-numeric pid gives nothing. Zero, negative, empty and
  // suffixed timeouts give nothing, and a 1 us timeout is raised to 1 ms.
  for (const auto& c : cases) {
    // A socket is set because without one WatchdogInterval() is empty, as the earlier test shows.
    // Nothing is sent here.
    Notifier n({.socket = "@x", .watchdogUsec = c.usec, .watchdogPid = c.pid}, self);
    EXPECT_EQ(n.WatchdogInterval(), c.want) << c.usec << " " << c.pid;
  }
}

}  // namespace
}  // namespace corvane::sysd
