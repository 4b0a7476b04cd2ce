// The corvane binary's command line and start-up exits, run as the supervisor runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/notify_socket.hpp"
#include "support/tempdir.hpp"

extern char** environ;

using namespace std::chrono_literals;

namespace corvane {
namespace {

using testing::ReadFileText;
using testing::TempDir;

struct Child {
  pid_t pid = -1;
  std::string out, err;  // files with its stdout and stderr

  // Exit status, or 128 + signal.
  int Wait() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
  }
};

// Start-up pauses shortened 100 times: 5 s -> 50 ms, 30 s -> 300 ms. The hub's own files are
// looked for under dir/hub, never at the real hub paths. `extraEnv` ("NAME=value") is added.
void Spawn(Child& c, const TempDir& dir, std::vector<std::string> args,
           const std::vector<std::string>& extraEnv = {}) {
  c.out = dir.File("stdout");
  c.err = dir.File("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), CORVANE_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("CORVANE_TEST_TIMINGS_SCALE=") && !v.starts_with("CORVANE_TEST_HUB_ROOT=") &&
        !v.starts_with("JOURNAL_STREAM=") && !v.starts_with("NOTIFY_SOCKET=") &&
        !v.starts_with("WATCHDOG_"))
      env.emplace_back(*e);
  }
  env.emplace_back("CORVANE_TEST_TIMINGS_SCALE=0.01");
  std::filesystem::create_directories(dir.File("hub"));
  env.emplace_back("CORVANE_TEST_HUB_ROOT=" + dir.File("hub"));
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&c.pid, CORVANE_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
}

int RunToEnd(Child& c, const TempDir& dir, std::vector<std::string> args) {
  Spawn(c, dir, std::move(args));
  return c.Wait();
}

// Nothing goes to standard output bare: the daemon's lines go through the logger.
TEST(CommandLine, MissingOrEmptyConfigOption) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-c", ""}, {"-c="}, {"extra"}}) {
    TempDir dir;
    Child c;
    EXPECT_EQ(RunToEnd(c, dir, args), 0);
    EXPECT_EQ(ReadFileText(c.out), "");
    EXPECT_NE(
        ReadFileText(c.err).find("Config file is not set . Set config file using -c flag  : "),
        std::string::npos)
        << ReadFileText(c.err);
  }
}

TEST(CommandLine, UnknownOptionOrStrayCheckArgumentPrintsUsage) {
  for (auto args : std::vector<std::vector<std::string>>{{"-x"},
                                                         {"--config", "a"},
                                                         {"-c"},
                                                         {"-json"},
                                                         {"-pre-start"},
                                                         {"-check=maybe"},
                                                         {"--check", "extra"},
                                                         {"--check", "-c", "a", "--", "extra"}}) {
    TempDir dir;
    Child c;
    EXPECT_EQ(RunToEnd(c, dir, args), 2) << args[0];
    EXPECT_NE(ReadFileText(c.err).find("  -c string\n    \tConfig file"), std::string::npos);
    EXPECT_EQ(ReadFileText(c.out), "");
  }
}

// Asked-for output (usage, version) goes to standard output, for a pager or grep.
TEST(CommandLine, HelpAndVersionOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, "  -c string\n    \tConfig file"},
      {{"--help"}, "  -version\n"},
      {{"--version"}, "corvane 1.7.2\n"},
      {{"-version", "-c", "x"}, "corvane 1.7.2\n"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    Child c;
    EXPECT_EQ(RunToEnd(c, dir, tc.args), 0) << tc.args[0];
    EXPECT_NE(ReadFileText(c.out).find(tc.out), std::string::npos) << ReadFileText(c.out);
    EXPECT_EQ(ReadFileText(c.err), "");
  }
}

TEST(CommandLine, UnloadableConfigExitsWithOne) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* error;
  } cases[] = {
      {"missing", nullptr, "open "},
      {"not json", "{", "parse error"},
      {"wrong type", R"({"BackendVersion":"two"})", "BackendVersion"},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    auto path = dir.File("config.json");
    if (tc.content) dir.Write("config.json", tc.content);
    Child c;
    EXPECT_EQ(RunToEnd(c, dir, {"-c", path}), 1) << tc.name;
    EXPECT_EQ(ReadFileText(c.out), "");
    auto err = ReadFileText(c.err);
    EXPECT_NE(err.find("Loading configs from file :  " + path + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Can't load config file .Err : "), std::string::npos) << err;
    EXPECT_NE(err.find(tc.error), std::string::npos) << err;
  }
}

// The text of `file` once it holds `text` (waits up to 10 s).
std::string WaitForOutput(const std::string& file, const std::string& text) {
  std::string out;
  for (int i = 0; i < 1000; ++i) {
    out = ReadFileText(file);
    if (out.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

// The backend version of the start line comes from the hub's marks, found under the test hub
// root like every other hub file; a level text that names no level logs at debug.
TEST(CommandLine, StartLineFollowsTheHubRootAndAnUnknownLevelLogsDebug) {
  struct Case {
    const char* name;
    std::vector<std::string> marks;  // files in the hub root
    const char* level;
    int backend;
    bool debug;
  } cases[] = {
      {"no marks", {}, "verbose", 1, true},
      {"OS-version mark", {"os-version"}, "verbose", 2, true},
      {"hub-id mark", {"hub_id"}, "info", 2, false},
  };
  // The three start at once: each takes a few seconds to its first state change.
  std::vector<TempDir> dirs(std::size(cases));
  std::vector<Child> children(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    const TempDir& dir = dirs[i];
    std::filesystem::create_directories(dir.File("hub"));
    for (const auto& m : tc.marks) dir.Write("hub/" + m, "x");
    auto path = dir.Write(
        "config.json",
        fmt::format(
            R"({{"Brokers":[{{"Name":"local","Host":"127.0.0.1","Port":1}},{{"Name":"awsiot","Host":"127.0.0.1","Port":1,"CertDir":"{0}"}}],)"
            R"("LogFile":"","LogLevel":"{1}","BackendVersion":0,"SiteIdPath":"{0}/site.data",)"
            R"("PublicKeyStorePath":"{0}/keys.json",)"
            R"("HubRegistrationUrlV2":"https://127.0.0.1:1/r","SiteStructApiUrl":"https://127.0.0.1:1/s/",)"
            R"("HprEndpoint":"https://127.0.0.1:1/h",)"
            R"("InternetConnectionChecker":{{"Network":"tcp","Address":"127.0.0.1:1","Timeout":"1s"}}}})",
            dir.path(), tc.level));
    Spawn(children[i], dir, {"-c", path});
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // An info line logged after the first state change.
    auto text =
        WaitForOutput(children[i].err, "<sysStateH> Starting Application lifecycle state handler");
    EXPECT_NE(
        text.find(fmt::format(" , ver = 1.7.2 , backend version = {} -----------", tc.backend)),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("<sysEvt> New system state = CONF_LOADING") != std::string::npos, tc.debug)
        << text;
  }
}

TEST(CommandLine, StartsAndEndsOnSigtermBeforeRunning) {
  TempDir dir;
  dir.Write("hub_id", "hub-1");
  auto path = dir.Write(
      "config.json",
      fmt::format(
          R"({{"Brokers":[{{"Name":"local","Host":"127.0.0.1","Port":1}},{{"Name":"awsiot","Host":"127.0.0.1","Port":1,"CertDir":"{0}"}}],)"
          R"("LogFile":"","LogLevel":"verbose","HubIdPath":"{1}","BackendVersion":0,)"
          R"("HubRegistrationUrlV2":"https://127.0.0.1:1/r","SiteStructApiUrl":"https://127.0.0.1:1/s/",)"
          R"("HprEndpoint":"https://127.0.0.1:1/h",)"
          R"("InternetConnectionChecker":{{"Network":"tcp","Address":"127.0.0.1:1","Timeout":"1s"}}}})",
          dir.path(), dir.File("hub_id")));
  Child c;
  Spawn(c, dir, {"-c=" + path});
  const std::string startLine = "<main> -------- Corvane started at ";
  std::string text;
  for (int i = 0; i < 1000 && text.find(startLine) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = ReadFileText(c.err);
  }
  auto pos = text.find(startLine);
  ASSERT_NE(pos, std::string::npos) << text;
  auto line = text.substr(pos, text.find('\n', pos) - pos);
  EXPECT_TRUE(line.ends_with(" , ver = 1.7.2 , backend version = 2 -----------")) << line;
  EXPECT_EQ(ReadFileText(c.out), "");
  EXPECT_NE(text.find("Loading configs from file :  " + path + "\n"), std::string::npos) << text;

  // Until the lifecycle reaches RUNNING no signal wait is installed: a SIGTERM in that phase
  // keeps its default effect and ends the process at once.
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(), 128 + SIGTERM);
}

// Under systemd the journal reads standard error: the start-up lines carry their priority, with
// no colour codes, from the very first one.
TEST(CommandLine, StartUpLinesInTheJournalFormat) {
  TempDir dir;
  const std::string err = dir.Write("stderr", "");
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  auto path = dir.Write("config.json", R"({"BackendVersion":"two"})");
  Child c;
  Spawn(c, dir, {"-c", path}, {fmt::format("JOURNAL_STREAM={}:{}", st.st_dev, st.st_ino)});
  EXPECT_EQ(c.Wait(), 1);
  const std::string text = ReadFileText(c.err);
  EXPECT_TRUE(text.starts_with("<6>Loading configs from file :  " + path + "\n")) << text;
  EXPECT_NE(text.find("\n<3>Can't load config file .Err : "), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// With systemd's notification socket: watchdog pings from the start, a status line per state,
// and READY=1 once the daemon has settled, here waiting for the registration command (no hub
// id yet; no broker needed).
TEST(CommandLine, TellsTheServiceManagerWhenItHasSettled) {
  TempDir dir;
  testing::NotifySocket manager;
  auto path = dir.Write(
      "config.json",
      fmt::format(
          R"({{"Brokers":[{{"Name":"local","Host":"127.0.0.1","Port":1}},{{"Name":"awsiot","Host":"127.0.0.1","Port":1,"CertDir":"{0}"}}],)"
          R"("LogFile":"","LogLevel":"info","HubId":"","BackendVersion":2,)"
          R"("HubRegistrationUrlV2":"https://127.0.0.1:1/r","SiteStructApiUrl":"https://127.0.0.1:1/s/",)"
          R"("HprEndpoint":"https://127.0.0.1:1/h",)"
          R"("InternetConnectionChecker":{{"Network":"tcp","Address":"127.0.0.1:1","Timeout":"1s"}}}})",
          dir.path()));
  Child c;
  Spawn(c, dir, {"-c", path},
        {"NOTIFY_SOCKET=" + manager.Address(), "WATCHDOG_USEC=200000",
         "WATCHDOG_PID=" + std::to_string(::getpid())});
  // WATCHDOG_PID names another process (this test): no pings for it.
  std::vector<std::string> heard;
  while (auto m = manager.Next()) {
    heard.push_back(*m);
    if (m->starts_with("READY=1")) break;
  }
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), "READY=1\nSTATUS=REG_V2: waiting for the registration command");
  for (const auto& m : heard) EXPECT_TRUE(m.starts_with("STATUS=") || m == heard.back()) << m;
  ::kill(c.pid, SIGKILL);
  c.Wait();

  // Its own watchdog: pinged every half time-out.
  Child d;
  Spawn(d, dir, {"-c", path}, {"NOTIFY_SOCKET=" + manager.Address(), "WATCHDOG_USEC=200000"});
  EXPECT_TRUE(manager.NextContaining("WATCHDOG=1"));
  EXPECT_TRUE(manager.NextContaining("WATCHDOG=1"));
}

}  // namespace
}  // namespace corvane
