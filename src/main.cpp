// corvane: the hub's cloud bridge daemon. Start-up, logging and shutdown.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/host.hpp"
#include "utils/log.hpp"
#include "utils/timefmt.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;

constexpr std::string_view kVersion = metrics::kVersion;

// The pauses before the start-up exits give the supervisor's restart some breathing room.
struct StartupTimings {
  std::chrono::milliseconds noConfigExit = 5s;
  std::chrono::milliseconds loadFailureExit = 30s;
};

// CORVANE_TEST_TIMINGS_SCALE (a factor in (0, 1]) shortens those pauses for the binary's tests;
// it can only shorten them, and it is unset on a hub.
StartupTimings LoadStartupTimings() {
  StartupTimings t;
  const char* scale = std::getenv("CORVANE_TEST_TIMINGS_SCALE");
  if (scale == nullptr) return t;
  char* end = nullptr;
  double f = std::strtod(scale, &end);
  if (end == scale || *end != '\0' || !(f > 0.0 && f <= 1.0)) return t;
  auto scaled = [f](std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * f));
  };
  t.noConfigExit = scaled(t.noConfigExit);
  t.loadFailureExit = scaled(t.loadFailureExit);
  return t;
}

void PrintUsage(std::FILE* out, const char* prog) {
  std::fprintf(out, "Usage of %s:\n  -c string\n    \tConfig file\n", prog);
}

enum class ParseOutcome { Ok, Help, Bad };

// One string option, "-c path", "-c=path", "--c path" or "--c=path"; parsing stops at the
// first argument that is not an option, or after "--".
ParseOutcome ParseCommandLine(int argc, char** argv, std::string& configFile) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return ParseOutcome::Ok;
    if (arg.size() < 2 || arg[0] != '-') return ParseOutcome::Ok;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      PrintUsage(stderr, argv[0]);
      return ParseOutcome::Help;
    }
    if (name != "c") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      PrintUsage(stderr, argv[0]);
      return ParseOutcome::Bad;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -c\n");
        PrintUsage(stderr, argv[0]);
        return ParseOutcome::Bad;
      }
      value = argv[++i];
    }
    configFile = std::string(*value);
  }
  return ParseOutcome::Ok;
}

int signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

// Blocks until SIGTERM or SIGINT, then runs the shutdown steps.
void waitForSignal() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    spdlog::error("<main> can't wait for signals: {}", std::strerror(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  unsigned char b = 0;
  while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  spdlog::info(
      "<main> ---------- Received SIGTERM signal, stopping message exchange ------------------");
  // ==== SHUTDOWN: later steps go here (disconnect event on the local bus, exchange Stop). ====
}

}  // namespace

int main(int argc, char** argv) {
  const StartupTimings timings = LoadStartupTimings();

  app::Lifecycle lifecycle;
  metrics::Diagnostics diagnostics;
  diagnostics.SetStartTime(std::chrono::system_clock::now());
  diagnostics.SetVersion(kVersion);

  std::string configFile;
  switch (ParseCommandLine(argc, argv, configFile)) {
    case ParseOutcome::Ok:
      break;
    case ParseOutcome::Help:
      return 0;
    case ParseOutcome::Bad:
      return 2;
  }
  if (configFile.empty()) {
    std::fputs("Config file is not set . Set config file using -c flag  : \n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(timings.noConfigExit);
    return 0;
  }

  std::printf("Loading configs from file :  %s\n", configFile.c_str());
  std::fflush(stdout);
  logging::SetupLog("", "");

  app::Config config(configFile, lifecycle);
  if (auto st = config.LoadFile(); !st) {
    std::printf("Can't load config file .Err : %s\n", st.error().text().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(timings.loadFailureExit);
    return 1;
  }
  const app::ConfigData conf = config.Snapshot();
  logging::SetupLog(conf.LogFile, conf.LogLevel);
  InstallMqttLibraryLogging();

  int backendVersion = conf.BackendVersion;
  if (backendVersion == 0) backendVersion = GetBackendVersion("", conf.HubIdPath);
  spdlog::info(
      "<main> -------- Corvane started at {} , ver = {} , backend version = {} -----------",
      FormatRfc3339(std::chrono::system_clock::now()), kVersion, backendVersion);
  lifecycle.SetBackendVersion(backendVersion);

  // ==== START-UP: the objects of later steps are built and wired here, in this order:
  //   connection checker, AwsClient + LocalClient, site-structure MqttTransport, auth client,
  //   site-structure integration, hub report service, MessageExchange, MainApplicationFSM;
  //   then CONF_LOADING, the state machine's task, WaitForState("main", CONFIGURED / RUNNING),
  //   the hub report start and (backend 1) the site-id watcher. ====

  waitForSignal();
  return 0;
}
