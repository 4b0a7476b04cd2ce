// corvane: the hub's cloud bridge daemon. Start-up, logging and shutdown.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include "app/readiness.hpp"
#include "app/site_id_watcher.hpp"
#include "check/config_check.hpp"
#include "client/aws_client.hpp"
#include "client/local_client.hpp"
#include "fsm/adapters.hpp"
#include "fsm/main_application_fsm.hpp"
#include "integration/auth_client.hpp"
#include "integration/hpr_service.hpp"
#include "integration/site_struct.hpp"
#include "metrics/diagnostics.hpp"
#include "msgex/exchange.hpp"
#include "utils/clock.hpp"
#include "utils/event_loop.hpp"
#include "utils/exit.hpp"
#include "utils/host.hpp"
#include "utils/hub_paths.hpp"
#include "utils/internet/connection_checker.hpp"
#include "utils/log.hpp"
#include "utils/sd_notify.hpp"
#include "utils/task.hpp"
#include "utils/timefmt.hpp"
#include "zelk/message.hpp"
#include "zelk/transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;

constexpr std::string_view kVersion = metrics::kVersion;

// Months on a small hub: a burst of large payloads must not leave the heap grown for good.
// glibc raises its mmap threshold after the first large free, so later megabyte buffers land
// in the arenas and stay there; a fixed threshold keeps them mapped and returns them on free.
// Two arenas bound the per-thread free lists the bus threads would otherwise each keep.
void TuneAllocator() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 2);
#endif
}

// The pauses before the start-up exits give the supervisor's restart some breathing room.
struct StartupTimings {
  std::chrono::milliseconds noConfigExit = 5s;
  std::chrono::milliseconds loadFailureExit = 30s;
};

// CORVANE_TEST_TIMINGS_SCALE (a factor in (0, 1]) shortens the daemon's fixed pauses for the
// binary's tests; it can only shorten them, and it is unset on a hub.
std::optional<double> TestTimingsScale() {
  const char* scale = std::getenv("CORVANE_TEST_TIMINGS_SCALE");
  if (scale == nullptr) return std::nullopt;
  char* end = nullptr;
  double f = std::strtod(scale, &end);
  if (end == scale || *end != '\0' || !(f > 0.0 && f <= 1.0)) return std::nullopt;
  return f;
}

// d * f, but never below `floor` (waits that poll for a peer must still give it a chance).
template <class Rep, class Per>
void Scale(std::chrono::duration<Rep, Per>& d, double f,
           std::chrono::milliseconds floor = std::chrono::milliseconds(1)) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  auto scaled =
      std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(ns.count()) * f));
  if (scaled < floor) scaled = floor;
  d = std::chrono::duration_cast<std::chrono::duration<Rep, Per>>(scaled);
}

StartupTimings LoadStartupTimings() {
  StartupTimings t;
  if (auto f = TestTimingsScale()) {
    Scale(t.noConfigExit, *f);
    Scale(t.loadFailureExit, *f);
  }
  return t;
}

// Pauses and back-offs of the long-lived parts. Time-outs that wait for a peer's answer keep
// their values.
struct DaemonTimings {
  fsm::FsmTimings fsm;
  process::RegistrationTimings registration;
  client::Timings clients;
  zelk::TransportTimings transport;
  msgex::ExchangeTimings exchange;
  integration::HprTimings hpr;
  integration::AuthTimings auth;
  app::SiteIdWatcherTimings watcher;
};

DaemonTimings LoadDaemonTimings() {
  DaemonTimings t;
  auto scale = TestTimingsScale();
  if (!scale) return t;
  const double f = *scale;
  auto& m = t.fsm;
  for (auto* d :
       {&m.regV2DisconnectPause, &m.connectBackoffUnit, &m.unknownCertificatePause,
        &m.incompatiblePause, &m.hubDeletedPause, &m.hubDeletedV2Pause, &m.terminateDelay,
        &m.emptyCloudHostExitDelay, &m.actualResetPause, &m.unpairedResetPause, &m.reconnectPause,
        &m.reconnectRetryPause, &t.registration.retryPause, &t.registration.gatewayRetryPause})
    Scale(*d, f);
  Scale(t.registration.transport.startRetryUnit, f);
  Scale(t.transport.startRetryUnit, f);
  for (auto* d : {&t.clients.backoffShort, &t.clients.backoffLong, &t.clients.localStartRetry,
                  &t.clients.restartDelay})
    Scale(*d, f);
  Scale(t.exchange.cloudWaitPoll, f, 200ms);
  Scale(t.exchange.startSettle, f);
  Scale(t.exchange.restartDelay, f);
  // Tests run without the auth service: its request would hold RUNNING for 15 s.
  t.auth.requestTimeoutSec = 1;
  for (auto* d : {&t.watcher.debounce, &t.watcher.emptyReread, &t.watcher.exitDelay}) Scale(*d, f);
  return t;
}

// The exchange's view of the auth client and of the report service.
class AuthTokenSource : public msgex::HubAuthTokenSource {
 public:
  explicit AuthTokenSource(std::shared_ptr<integration::SkerrinAuthClient> c) : c_(std::move(c)) {}
  Result<std::string> GetHubAuthToken() override { return c_->GetHubAuthToken(); }

 private:
  std::shared_ptr<integration::SkerrinAuthClient> c_;
};

class HprControl : public msgex::HprControl {
 public:
  explicit HprControl(std::shared_ptr<integration::hprService> s) : s_(std::move(s)) {}
  void UpdateHprInterval(int64_t seconds) override { s_->UpdateHprInterval(seconds); }
  Status SendHprToCloud() override { return s_->SendHprToCloud(); }

 private:
  std::shared_ptr<integration::hprService> s_;
};

// The state machine's and the exchange's views of the site-structure integration. The exchange
// asks whether it runs: it does from the state machine's Start until Disable.
class SiteStructPorts {
 public:
  explicit SiteStructPorts(std::shared_ptr<integration::SiteStructIntegration> s)
      : s_(std::move(s)), running_(std::make_shared<std::atomic<bool>>(false)) {}

  class Fsm : public fsm::SiteStructPort {
   public:
    Fsm(std::shared_ptr<integration::SiteStructIntegration> s,
        std::shared_ptr<std::atomic<bool>> running)
        : s_(std::move(s)), running_(std::move(running)) {}
    void Start() override {
      s_->Start();
      *running_ = true;
    }
    void Reconfigure(const std::string& baseUrl, const std::string& hubId,
                     const std::string& siteId, const std::string& token) override {
      s_->Reconfigure(baseUrl, hubId, siteId, token);
    }
    Status SiteSync(const std::string& mode) override { return s_->SiteSync(mode); }
    void Disable() override {
      *running_ = false;
      s_->Disable();
    }

   private:
    std::shared_ptr<integration::SiteStructIntegration> s_;
    std::shared_ptr<std::atomic<bool>> running_;
  };

  class Exchange : public msgex::SiteStructure {
   public:
    Exchange(std::shared_ptr<integration::SiteStructIntegration> s,
             std::shared_ptr<std::atomic<bool>> running)
        : s_(std::move(s)), running_(std::move(running)) {}
    bool IsRunning() const override { return *running_; }
    void SiteSync(const std::string& value) override { (void)s_->SiteSync(value); }
    std::shared_ptr<const quorvel::DeviceIndex> DeviceIndex() const override {
      return s_->DeviceIndex();
    }
    uint64_t DeviceIndexVersion() const override { return s_->DeviceIndexVersion(); }

   private:
    std::shared_ptr<integration::SiteStructIntegration> s_;
    std::shared_ptr<std::atomic<bool>> running_;
  };

  std::shared_ptr<fsm::SiteStructPort> ForFsm() const {
    return std::make_shared<Fsm>(s_, running_);
  }
  std::shared_ptr<msgex::SiteStructure> ForExchange() const {
    return std::make_shared<Exchange>(s_, running_);
  }

 private:
  std::shared_ptr<integration::SiteStructIntegration> s_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// CORVANE_TEST_HUB_ROOT puts every fixed file of the hub (site data, OS-version mark, hub id,
// model, cpuinfo, key store) into one folder for the end-to-end tests and the simulated hub, so
// they never touch the real ones; it is unset on a hub.
HubPaths LoadHubPaths() {
  HubPaths p;
  const char* root = std::getenv("CORVANE_TEST_HUB_ROOT");
  if (root == nullptr || *root == '\0') return p;
  const std::string r(root);
  auto under = [&](std::string& path) { path = r + "/" + path.substr(path.rfind('/') + 1); };
  for (auto* f :
       {&p.siteDataFile, &p.osVersionFile, &p.hubIdFile, &p.modelFile, &p.cpuInfo, &p.keyStore})
    under(*f);
  return p;
}

void PrintUsage(std::FILE* out, const char* prog) {
  std::fprintf(out,
               "Usage of %s:\n"
               "  -c string\n"
               "    \tConfig file\n"
               "  -check\n"
               "    \tCheck the configuration and the certificates, print the result and exit\n"
               "  -json\n"
               "    \tWith -check: print the result as one JSON object\n"
               "  -pre-start\n"
               "    \tWith -check: print only the problems, and fail only on those that keep the\n"
               "    \tdaemon from starting (the unit's ExecStartPre)\n"
               "  -t\tSame as -check\n"
               "  -version\n"
               "    \tPrint the version and exit\n",
               prog);
}

enum class ParseOutcome { Ok, Help, Version, Bad };

struct CommandLine {
  std::string configFile;
  bool check = false;     // -t, -check: check the configuration and exit
  bool json = false;      // -json: the check's result as JSON
  bool preStart = false;  // -pre-start: the unit's check before each start
};

// Options as "-name", "--name", "-name=value" or "--name=value"; "-c" takes a value (also as
// the next argument), the others are switches. Parsing stops at the first argument that is not
// an option, or after "--". The daemon ignores what follows; a check refuses it, since an
// operator who typed it meant something by it.
ParseOutcome ParseCommandLine(int argc, char** argv, CommandLine& cl) {
  auto bad = [&](std::string_view what, std::string_view name) {
    std::fprintf(stderr, "%.*s -%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(name.size()), name.data());
    PrintUsage(stderr, argv[0]);
    return ParseOutcome::Bad;
  };
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      PrintUsage(stdout, argv[0]);
      return ParseOutcome::Help;
    }
    if (name == "version" && !value) return ParseOutcome::Version;
    if (name == "t" || name == "check" || name == "json" || name == "pre-start") {
      bool on = true;
      if (value && *value != "true" && *value != "1") {
        if (*value != "false" && *value != "0") return bad("invalid boolean value for flag", name);
        on = false;
      }
      (name == "json" ? cl.json : name == "pre-start" ? cl.preStart : cl.check) = on;
      continue;
    }
    if (name != "c") return bad("flag provided but not defined:", name);
    if (!value) {
      if (i + 1 >= argc) return bad("flag needs an argument:", "c");
      value = argv[++i];
    }
    cl.configFile = std::string(*value);
  }
  if (cl.json && !cl.check) return bad("flag needs -check:", "json");
  if (cl.preStart && !cl.check) return bad("flag needs -check:", "pre-start");
  if (cl.check && i < argc) {
    std::fprintf(stderr, "unexpected argument: %s\n", argv[i]);
    PrintUsage(stderr, argv[0]);
    return ParseOutcome::Bad;
  }
  return ParseOutcome::Ok;
}

constexpr const char* kPackagedConfig = "/etc/corvane/config.json";

// `corvane --check`: the report is the whole output, so the loader's own log lines stay silent.
int RunCheck(const CommandLine& cl) {
  spdlog::set_level(spdlog::level::off);
  auto report = check::CheckConfiguration(cl.configFile.empty() ? kPackagedConfig : cl.configFile);
  if (cl.json) {
    auto json = check::FormatJson(report);
    if (!json) {
      std::fprintf(stderr, "corvane: can't encode the check result: %s\n", json.error().what());
      return 1;
    }
    std::printf("%s\n", json->c_str());
  } else {
    std::fputs(check::FormatText(report, cl.preStart).c_str(), stdout);
  }
  return (cl.preStart ? report.Startable() : report.Passed()) ? 0 : 1;
}

// Pings the service manager's watchdog every `every` from `loop`; a loop that hangs stops pinging.
void PingWatchdog(EventLoop& loop, std::chrono::microseconds every) {
  loop.Post([&loop, every] {
    (void)sysd::NotifyWatchdog();
    loop.After(every, [&loop, every] { PingWatchdog(loop, every); });
  });
}

int signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

// The exits the daemon takes by design (a stop, the restarts after commands, the connection
// guard) come mostly while the cloud is away, which is when messages are held: they go to the
// spool first. The loop must keep running for that, so an exit asked on the loop's own thread
// is taken from another one.
struct HeldMessages {
  EventLoop* loop = nullptr;
  std::weak_ptr<client::ClientIntf> cloud;
};
HeldMessages heldMessages;
constexpr auto kStowTimeout = 3s;

void StowAndExit(int status) {
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) return;
  auto run = [status] {
    if (auto cloud = heldMessages.cloud.lock()) cloud->StowHeld(kStowTimeout);
    ExitProcess(status);
  };
  if (heldMessages.loop != nullptr && heldMessages.loop->InLoop())
    std::thread(run).detach();
  else
    run();
}

// Blocks until SIGTERM or SIGINT, then runs the shutdown steps.
void waitForSignal(client::LocalClient& localClient, msgex::MessageExchange& mex) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    spdlog::error("<main> can't wait for signals: {}", std::strerror(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  spdlog::debug("<main> Waiting for SIGTERM or SIGINT");
  unsigned char b = 0;
  while (::read(signalPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  (void)sysd::ProcessNotifier().Stopping();
  spdlog::info(
      "<main> ---------- Received SIGTERM signal, stopping message exchange ------------------");
  auto msg = zelk::NewStringMessage("evt.cloud.conn_report", "corvane", "disconnected");
  if (auto bytes = msg.SerializeToJson(); !bytes) {
    spdlog::error("<main> Error serializing message: {}", bytes.error());
  } else if (auto st = localClient.Publish(std::string(msgex::kEventTopic), *bytes, 1, true); !st) {
    spdlog::error("<main> ---------- Error publishing disconnect event: {}", st.error());
  }
  mex.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets a connection must cost that connection, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  TuneAllocator();
  const StartupTimings timings = LoadStartupTimings();

  app::Lifecycle lifecycle;
  auto diagnostics = std::make_shared<metrics::Diagnostics>();
  diagnostics->SetStartTime(RealClock()->WallNow());
  diagnostics->SetVersion(kVersion);

  CommandLine cl;
  switch (ParseCommandLine(argc, argv, cl)) {
    case ParseOutcome::Ok:
      break;
    case ParseOutcome::Help:
      return 0;
    case ParseOutcome::Version:
      std::printf("corvane %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    case ParseOutcome::Bad:
      return 2;
  }
  if (cl.check) return RunCheck(cl);

  // Every MQTT connection of the daemon lives on this one loop: a forwarded message goes from
  // socket to socket on its thread. The service manager's watchdog is pinged from a timer of the
  // same loop, so it vouches for the path that forwards, not just for a live process; started
  // first, so that the start-up pauses are covered too.
  static EventLoop loop("loop");
  loop.Start();
  if (auto every = sysd::WatchdogInterval()) PingWatchdog(loop, *every);

  const std::string& configFile = cl.configFile;
  if (configFile.empty()) {
    spdlog::error("Config file is not set . Set config file using -c flag  : ");
    spdlog::default_logger()->flush();
    std::this_thread::sleep_for(timings.noConfigExit);
    return 0;
  }

  logging::SetupLog("", "");
  spdlog::info("Loading configs from file :  {}", configFile);

  const HubPaths hubPaths = LoadHubPaths();
  auto configPtr =
      std::make_shared<app::Config>(configFile, lifecycle, app::CloudEndpoints{}, hubPaths);
  app::Config& config = *configPtr;
  if (auto st = config.LoadFile(); !st) {
    spdlog::error("Can't load config file .Err : {}", st.error().text());
    spdlog::default_logger()->flush();
    std::this_thread::sleep_for(timings.loadFailureExit);
    return 1;
  }
  const app::ConfigData conf = config.Snapshot();
  logging::SetupLog(conf.LogFile, conf.LogLevel);

  int backendVersion = conf.BackendVersion;
  if (backendVersion == 0)
    backendVersion = GetBackendVersion(
        hubPaths.osVersionFile, conf.HubIdPath.empty() ? hubPaths.hubIdFile : conf.HubIdPath);
  spdlog::info(
      "<main> -------- Corvane started at {} , ver = {} , backend version = {} -----------",
      FormatRfc3339(RealClock()->WallNow()), kVersion, backendVersion);
  lifecycle.SetBackendVersion(backendVersion);

  const DaemonTimings dt = LoadDaemonTimings();
  const app::BrokerConfig* local = conf.FindBroker(app::kLocalBroker);
  const app::BrokerConfig* cloudEntry = conf.FindBroker(app::kAwsIotBroker);
  if (local == nullptr || cloudEntry == nullptr) {
    // Nothing works without both connections: let the supervisor retry with a fixed file.
    spdlog::error("<main> The configuration has no broker named \"{}\". Exiting",
                  local == nullptr ? app::kLocalBroker : app::kAwsIotBroker);
    std::this_thread::sleep_for(timings.loadFailureExit);
    ExitProcess(1);
  }

  auto checker =
      std::make_shared<const internet::ConnectionChecker>(config.InternetConnectionCheckerCfg());
  auto awsClient = std::make_shared<client::AwsClient>(loop, "AWS IoT Core Client", checker,
                                                       dt.clients, &StowAndExit);
  heldMessages = {&loop, awsClient};
  auto localClient = std::make_shared<client::LocalClient>(loop, "Local MQTT Client", dt.clients);

  const std::string localUri = fmt::format("tcp://{}:{}", local->Host, local->Port);
  auto siteStructTransport = std::make_shared<zelk::MqttTransport>(
      loop, localUri, "cv-site-struct", local->Username, local->Password, true, 1, 1, dt.transport);
  (void)siteStructTransport->Start();  // keeps trying on its own
  auto authClient = std::make_shared<integration::SkerrinAuthClient>(siteStructTransport, dt.auth);

  auto siteStruct = std::make_shared<integration::SiteStructIntegration>(
      conf.SiteStructApiUrl, siteStructTransport, conf.HubId, conf.CloudTopicPrefix, diagnostics);
  // The boot full sync is remembered only once it has really gone through.
  siteStruct->SetBootSyncDoneHandler([&config] {
    config.Update([](app::ConfigData& d) { d.FixedSiteStructureSynced = true; });
    (void)config.Save();
  });
  SiteStructPorts siteStructPorts(siteStruct);

  auto hpr = std::make_shared<integration::hprService>(loop, localUri, local->Username,
                                                       local->Password, *diagnostics, config,
                                                       &StowAndExit, dt.hpr, hubPaths);

  auto mex = std::make_shared<msgex::MessageExchange>(
      loop, lifecycle, diagnostics, std::make_shared<AuthTokenSource>(authClient),
      std::make_shared<HprControl>(hpr), &StowAndExit, dt.exchange);
  mex->SetConfigs(configPtr);
  hpr->SetTaskSink([mex](client::BrokerMessage m) { return mex->InjectTask(std::move(m)); });

  fsm::MainApplicationFSM stateMachine(
      fsm::FsmParts{
          .lifecycle = lifecycle,
          .config = std::make_shared<fsm::ConfigAdapter>(config),
          .cloud = std::make_shared<fsm::CloudBrokerAdapter>(awsClient),
          .local = std::make_shared<fsm::LocalBrokerAdapter>(localClient),
          .exchange = std::make_shared<fsm::ExchangeAdapter>(mex, localClient, awsClient),
          .registration =
              std::make_shared<fsm::RegistrationAdapter>(loop, config, lifecycle, dt.registration),
          .files = std::make_shared<fsm::HubFilesAdapter>(hubPaths),
          .siteStruct = siteStructPorts.ForFsm(),
          .auth = std::make_shared<fsm::AuthTokenAdapter>(authClient),
          .exit = &StowAndExit,
      },
      dt.fsm);

  // STATUS= for each state and READY=1 once settled, when systemd runs the daemon.
  app::ReadinessReporter readiness(lifecycle, sysd::ProcessNotifier());
  // Marked before the state machine can move: CONFIGURED and RUNNING may pass before main gets
  // to wait for them.
  const uint64_t bootMark = lifecycle.StateMark();
  lifecycle.SetCurrentState(app::states::kConfLoading);
  stateMachine.StartApplicationFSM();

  lifecycle.WaitForStateSince(app::states::kConfigured, bootMark);
  spdlog::info(
      "<main> ---------- Configuration finished, starting message exchange ------------------");
  lifecycle.WaitForStateSince(app::states::kRunning, bootMark);
  (void)hpr->Start();
  mex->SetSiteStructIntegration(siteStructPorts.ForExchange());

  app::SiteIdWatcher watcher(lifecycle, &StowAndExit, dt.watcher);
  if (lifecycle.BackendVersion() == 1) {
    const app::ConfigData now = config.Snapshot();
    const app::BrokerConfig* aws = now.FindBroker(app::kAwsIotBroker);
    watcher.Start(now.SiteIdPath, now.CloudTopicPrefix, aws ? aws->CertDir : std::string());
  }

  waitForSignal(*localClient, *mex);
  // The long-lived tasks may sit in broker waits: end the process here rather than unwind them.
  StowAndExit(0);
  return 0;
}
