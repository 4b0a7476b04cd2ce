// The backend-1 site-id watcher against real file events; its time is a manual clock, so the
// 20 s debounce, the 1 s re-read and the 2 s exit delay pass without waiting.

#include "app/site_id_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/tempdir.hpp"
#include "utils/task.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using corvane::testing::ManualClock;
using corvane::testing::TempDir;

constexpr const char* kSkipped = "File was updated but siteId didn't change.Operation skipped.";
constexpr const char* kTooEarly = "Too many events within given time (20 sec), event is skipped";

class SiteIdWatcherTest : public ::testing::Test {
 protected:
  SiteIdWatcherTest() {
    std::filesystem::create_directories(dir.File("data"));
    std::filesystem::create_directories(dir.File("certs"));
    sitePath = dir.File("data") + "/site.data";
    certPath = dir.File("certs") + "/awsiot.crt";
    WriteFile(sitePath, "site-old\n");
    WriteFile(certPath, "certificate");
    lifecycle.SetBackendVersion(1);
  }

  static void WriteFile(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  // One file event with the whole text (a rewrite in place gives one for the truncation too).
  static void ReplaceFile(const std::string& path, std::string_view text) {
    WriteFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
  }

  // Real pauses and debounce unless `debounce` is given; the clock only moves when told.
  std::unique_ptr<SiteIdWatcher> StartWatcher(std::optional<std::chrono::seconds> debounce = {},
                                              ExitFn exit = nullptr) {
    SiteIdWatcherTimings t;
    if (debounce) t.debounce = *debounce;
    t.poll = 10ms;  // how soon Stop is noticed
    if (!exit) exit = [this](int status) { RecordExit(status); };
    auto w = std::make_unique<SiteIdWatcher>(lifecycle, std::move(exit), t, clock);
    w->Start(sitePath, "site-old", dir.File("certs"));
    EXPECT_TRUE(cap.WaitFor("Waiting for file-change event"));
    return w;
  }

  // Returns once the watcher has handled every file event so far: file events come in order, so
  // the event of a fresh marker file is handled last.
  void Settle() {
    const std::string marker = dir.File("data") + "/marker-" + std::to_string(++markers);
    WriteFile(marker, "x");
    ASSERT_TRUE(cap.WaitFor("event:\"" + marker + "\""));
  }

  void RecordExit(int status) {
    exitStatus = status;
    exited.Set();
  }

  LogCapture cap;
  TempDir dir{"corvane-watcher"};
  std::string sitePath;
  std::string certPath;
  Lifecycle lifecycle;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> exitStatus{-1};
  Event exited;
  int markers = 0;
};

TEST_F(SiteIdWatcherTest, NewSiteIdAfterQuietTimeDeletesCertificateAndExits) {
  auto w = StartWatcher();
  // Too soon after the start: skipped.
  clock->Advance(19s);
  ReplaceFile(sitePath, "site-new");
  Settle();
  EXPECT_TRUE(cap.Contains(kTooEarly));
  EXPECT_FALSE(exited.IsSet());
  EXPECT_TRUE(std::filesystem::exists(certPath));

  clock->Advance(2s);
  ReplaceFile(sitePath, "site-new2\n");
  ASSERT_TRUE(exited.WaitFor(5s));
  EXPECT_EQ(exitStatus, 1);
  EXPECT_EQ(clock->Pauses(), std::vector<std::chrono::nanoseconds>{2s});
  EXPECT_FALSE(std::filesystem::exists(certPath));
  EXPECT_TRUE(cap.Contains("Old Site-id :site-old"));
  EXPECT_TRUE(cap.Contains("REGISTERING new site in IoT Core "));
  EXPECT_TRUE(cap.Contains("Deleting certificate from location " + certPath));
  EXPECT_TRUE(cap.Contains("New Site-id :site-new2"));
}

TEST_F(SiteIdWatcherTest, SameIdOrBlankContentIsSkipped) {
  auto w = StartWatcher(0s);
  WriteFile(sitePath, "site-old\n\n");
  ASSERT_TRUE(cap.WaitFor(kSkipped));
  cap.Clear();
  WriteFile(sitePath, "   \n");
  ASSERT_TRUE(cap.WaitFor(kSkipped));
  Settle();
  EXPECT_FALSE(exited.IsSet());
  EXPECT_TRUE(std::filesystem::exists(certPath));
}

TEST_F(SiteIdWatcherTest, EmptyFileIsReadOnceMore) {
  // The refill lands while the watcher pauses before reading again.
  clock->OnPause([&](std::chrono::nanoseconds d) {
    if (d == 1s) WriteFile(sitePath, "site-refilled");
  });
  auto w = StartWatcher(0s);
  { std::ofstream trunc(sitePath, std::ios::trunc); }
  ASSERT_TRUE(exited.WaitFor(5s));
  EXPECT_TRUE(cap.Contains("Updated site-is empty , reading file one more time"));
  EXPECT_TRUE(cap.Contains("New Site-id :site-refilled"));
  EXPECT_EQ(clock->Pauses(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST_F(SiteIdWatcherTest, RemovingTheFileDoesNothing) {
  auto w = StartWatcher(0s);
  std::filesystem::remove(sitePath);
  Settle();
  EXPECT_TRUE(cap.Contains("event:\"" + sitePath + "\": REMOVE"));
  EXPECT_FALSE(cap.Contains("---->>>>>Site ID file has been modified<<<<<------- "));
  EXPECT_FALSE(exited.IsSet());
}

TEST_F(SiteIdWatcherTest, StopsOnMigrationOrOnceTheHubIsOnBackend2) {
  for (bool byPairing : {false, true}) {
    SCOPED_TRACE(byPairing ? "backend 2 by pairing" : "migration event");
    cap.Clear();
    auto w = StartWatcher(0s);
    if (byPairing) {
      lifecycle.SetBackendVersion(2);
      lifecycle.SetCurrentState(states::kRunning);
    } else {
      SystemEvent e;
      e.Name = std::string(events::kMigrateV1ToV2);
      lifecycle.PublishEvent(e, "test");
    }
    ASSERT_TRUE(cap.WaitFor("site-id listener is stooped "));
    EXPECT_TRUE(cap.Contains("Migrating to Backend V2.Stopping the site-id listener "));
    // The task has ended by itself; a later write finds nobody listening.
    w->Stop();
    WriteFile(sitePath, "site-other");
    EXPECT_FALSE(cap.Contains("---->>>>>Site ID file has been modified<<<<<------- "));
    EXPECT_FALSE(exited.IsSet());
    lifecycle.SetBackendVersion(1);
  }
}

TEST_F(SiteIdWatcherTest, ActsWhateverTheFileIsCalledAndHoweverItIsReplaced) {
  struct Case {
    const char* name;
    bool byRename;  // written beside it, then renamed over it
  } cases[] = {{"site.data", false}, {"site.data", true}, {"site_id", false}, {"site_id", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.byRename ? " replaced by a rename" : " rewritten"));
    cap.Clear();
    exited.Reset();
    exitStatus = -1;
    sitePath = dir.File("data") + "/" + c.name;
    WriteFile(sitePath, "site-old\n");
    WriteFile(certPath, "certificate");
    auto w = StartWatcher(0s);
    if (c.byRename) {
      ReplaceFile(sitePath, "site-new\n");
    } else {
      WriteFile(sitePath, "site-new\n");
    }
    ASSERT_TRUE(exited.WaitFor(3s));
    EXPECT_EQ(exitStatus, 1);
    EXPECT_FALSE(std::filesystem::exists(certPath));
    EXPECT_TRUE(cap.Contains("New Site-id :site-new"));
  }
}

TEST_F(SiteIdWatcherTest, AFaultCostsOneEventAndTheWatcherGoesOn) {
  std::atomic<int> calls{0};
  auto w = StartWatcher(0s, [&](int status) {
    if (calls++ == 0) throw std::runtime_error("exit refused");
    RecordExit(status);
  });
  WriteFile(sitePath, "site-new");
  ASSERT_TRUE(cap.WaitFor("Site Id watcher event handler crashed with error: exit refused"));
  // One write may give two events: the second may already be the one that exits.
  WriteFile(sitePath, "site-newer");
  ASSERT_TRUE(exited.WaitFor(3s));
  EXPECT_EQ(exitStatus, 1);
  EXPECT_GE(cap.Count("REGISTERING new site in IoT Core"), 2u);
}

TEST_F(SiteIdWatcherTest, MissingDirectoryIsLoggedAndHarmless) {
  SiteIdWatcher w(lifecycle, [](int) { FAIL() << "no exit expected"; });
  w.Start(dir.File("nowhere") + "/site.data", "site-old", dir.File("certs"));
  EXPECT_TRUE(cap.WaitFor("Can't start siteId watcher , failed to add file watcher  . Err:"));
  w.Stop();
}

}  // namespace
}  // namespace corvane::app
