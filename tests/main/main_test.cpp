// The corvane binary's command line and start-up exits, run as the supervisor runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
// looked for under dir/hub, never at the real hub paths.
void Spawn(Child& c, const TempDir& dir, std::vector<std::string> args) {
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
    if (!v.starts_with("CORVANE_TEST_TIMINGS_SCALE=") && !v.starts_with("CORVANE_TEST_HUB_ROOT="))
      env.emplace_back(*e);
  }
  env.emplace_back("CORVANE_TEST_TIMINGS_SCALE=0.01");
  std::filesystem::create_directories(dir.File("hub"));
  env.emplace_back("CORVANE_TEST_HUB_ROOT=" + dir.File("hub"));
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

TEST(CommandLine, MissingOrEmptyConfigOption) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-c", ""}, {"-c="}, {"extra"}}) {
    TempDir dir;
    Child c;
    EXPECT_EQ(RunToEnd(c, dir, args), 0);
    EXPECT_EQ(ReadFileText(c.out), "Config file is not set . Set config file using -c flag  : \n");
  }
}

TEST(CommandLine, UnknownOptionPrintsUsage) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-x"}, {"--config", "a"}, {"-c"}, {"-json"}, {"-check=maybe"}}) {
    TempDir dir;
    Child c;
    EXPECT_EQ(RunToEnd(c, dir, args), 2) << args[0];
    EXPECT_NE(ReadFileText(c.err).find("  -c string\n    \tConfig file"), std::string::npos);
    EXPECT_EQ(ReadFileText(c.out), "");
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
    auto out = ReadFileText(c.out);
    EXPECT_TRUE(out.starts_with("Loading configs from file :  " + path + "\n")) << out;
    EXPECT_NE(out.find("Can't load config file .Err : "), std::string::npos) << out;
    EXPECT_NE(out.find(tc.error), std::string::npos) << out;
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
  EXPECT_EQ(ReadFileText(c.out), "Loading configs from file :  " + path + "\n");

  // Until the lifecycle reaches RUNNING no signal wait is installed: a SIGTERM in that phase
  // keeps its default effect and ends the process at once.
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(c.Wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace corvane
