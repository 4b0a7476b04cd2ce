#include "msgex/exchange.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "utils/log.hpp"
#include "utils/task.hpp"

namespace corvane::msgex {

namespace {
// Commands waiting for the worker, per origin (local, cloud): a command may be a megabyte.
constexpr size_t kApiQueueCommands = 100;
constexpr size_t kApiQueueBytes = size_t{2} << 20;
}  // namespace

MessageExchange::MessageExchange(EventLoop& loop, app::Lifecycle& lifecycle,
                                 std::shared_ptr<metrics::Diagnostics> diag,
                                 std::shared_ptr<HubAuthTokenSource> authClient,
                                 std::shared_ptr<HprControl> hprService, ExitFn exitFn,
                                 ExchangeTimings timings)
    : loop_(loop),
      appLifecycle(lifecycle),
      diagnostics(diag ? std::move(diag) : std::make_shared<metrics::Diagnostics>()),
      hAuthClient(std::move(authClient)),
      exitFn_(exitFn ? std::move(exitFn) : DefaultExitFn()),
      timings_(timings),
      forwarder_(std::make_unique<Forwarder>(loop, diagnostics, registry_, timings.echoTtl,
                                             timings.tracer)),
      commands_(kApiQueueCommands, kApiQueueBytes),
      apiDrops_("<msgex> Command queue is full, the command is dropped", timings.dropWarningEvery) {
  peers_.hpr = std::move(hprService);
  auto ch = appLifecycle.Subscribe("diagnostics", 5);
  diagListener_ = std::jthread([this, ch](std::stop_token st) { diagnosticsListener(ch, st); });
}

MessageExchange::~MessageExchange() {
  Stop();
  stop_.request_stop();
  {
    std::lock_guard lk(threadsMu_);
    for (auto* t : {&apiWorker_, &diagListener_}) {
      t->request_stop();
      if (t->joinable()) t->join();
    }
  }
  appLifecycle.Unsubscribe("diagnostics");
  std::jthread auth;
  {
    std::lock_guard lk(tasksMu_);
    hprSends_.clear();  // waits for report sends still running
    auth = std::move(authTask_);
  }
  if (auth.joinable()) auth.join();
  if (auto sm = SessionMan()) sm->Shutdown();
  forwarder_.reset();
}

MessageExchange::Peers MessageExchange::peers() const {
  std::lock_guard lk(mu_);
  return peers_;
}

std::shared_ptr<session::SessionManager> MessageExchange::SessionMan() const {
  std::lock_guard lk(mu_);
  return peers_.sessions;
}

std::shared_ptr<session::CvKeyStore> MessageExchange::PublicKeyStore() const {
  std::lock_guard lk(mu_);
  return peers_.keys;
}

void MessageExchange::SetConfigs(std::shared_ptr<app::Config> config) {
  std::lock_guard lk(mu_);
  peers_.config = std::move(config);
}

void MessageExchange::SetSiteStructIntegration(std::shared_ptr<SiteStructure> integration) {
  {
    std::lock_guard lk(mu_);
    peers_.siteStruct = integration;
  }
  forwarder_->SetSiteStructure(std::move(integration));
}

void MessageExchange::SetHprService(std::shared_ptr<HprControl> hpr) {
  std::lock_guard lk(mu_);
  peers_.hpr = std::move(hpr);
}

void MessageExchange::SetSiteId(std::string siteId) {
  std::shared_ptr<session::SessionManager> sm;
  {
    std::lock_guard lk(mu_);
    peers_.siteId = siteId;
    sm = peers_.sessions;
  }
  if (sm) sm->SetSiteId(std::move(siteId));
}

void MessageExchange::Configure(std::shared_ptr<client::ClientIntf> localClient,
                                std::shared_ptr<client::ClientIntf> cloudClient, std::string siteId,
                                std::string hubId) {
  cloudClient->SetDiagnostics(diagnostics);
  diagnostics->SetBackendVersion(appLifecycle.BackendVersion());

  std::shared_ptr<session::SessionManager> previous;
  {
    std::lock_guard lk(mu_);
    previous = std::move(peers_.sessions);
  }
  // The previous manager's subscriptions and timers go before the new one exists.
  if (previous) previous->Shutdown();
  auto sessions = session::SessionManager::Create(loop_, localClient, cloudClient, siteId,
                                                  diagnostics, appLifecycle, timings_.session);

  std::string storePath;
  Peers current = peers();
  if (current.config) storePath = current.config->Snapshot().PublicKeyStorePath;
  std::shared_ptr<session::CvKeyStore> keys = std::move(current.keys);
  // Keep the store (and the challenges in flight) unless its file changed.
  std::string wanted =
      storePath.empty() ? std::string(zelk::security::kDefaultKeyStorePath) : storePath;
  if (!keys || keys->Path() != wanted) keys = std::make_shared<session::CvKeyStore>(storePath);

  {
    std::lock_guard lk(mu_);
    peers_.local = localClient;
    peers_.cloud = cloudClient;
    peers_.sessions = std::move(sessions);
    peers_.keys = std::move(keys);
    peers_.siteId = std::move(siteId);
    peers_.hubId = std::move(hubId);
  }
  isConfigured = true;
  running_ = true;
  applyForwardingSettings();
  // From here on both directions run on the loop.
  Forwarder* fwd = forwarder_.get();
  fwd->Bind(localClient, cloudClient, [this](ApiJob job) { toApi(std::move(job)); });
  localClient->SetWatchHandler(
      [fwd](client::WatchEvent ev, std::string_view topic) { fwd->OnLocalWatch(ev, topic); });
  localClient->SetMessageSink([fwd](const client::MessageView& m) { fwd->OnLocal(m); });
  cloudClient->SetMessageSink([fwd](const client::MessageView& m) { fwd->OnCloud(m, false); });
  cloudClient->SetEventHandler([this](const client::BrokerEvent& e) { handleSystemEvent(e); });
}

void MessageExchange::applyForwardingSettings() {
  Peers p = peers();
  app::ForwardingSettings f;
  if (p.config) f = p.config->Snapshot().Forwarding;
  const client::ForwardLimits limits{
      static_cast<size_t>(f.Window), static_cast<size_t>(f.QueueMessages),
      static_cast<size_t>(f.QueueBytes), std::chrono::seconds(f.MessageTtl)};
  forwarder_->SetPriorityFilters(f.HighPriority);
  // The clients may outlive the exchange: the handlers hold what they use.
  auto diag = diagnostics;
  if (p.cloud) {
    p.cloud->SetDropCounters(diag);
    p.cloud->SetForwarding(limits, [diag](const std::string&, const Error& err) {
      spdlog::warn("<msgex> Cloud publish operation failed with error {}", err.text());
      diag->RegisterDroppedMessage();
    });
    // Held messages outlive the process once the hub belongs to a site: what is spooled carries
    // that site's topics.
    if (!f.SpoolDir.empty() && !p.siteId.empty())
      p.cloud->SetSpool(client::SpoolSettings{f.SpoolDir, static_cast<uint64_t>(f.SpoolBytes),
                                              p.hubId + "/" + p.siteId});
    else
      p.cloud->SetSpool(std::nullopt);
  }
  if (p.local) {
    p.local->SetDropCounters(diag);
    // A failed local publish is ignored, as it always was; nothing down here expires.
    client::ForwardLimits down = limits;
    down.ttl = std::chrono::seconds(0);
    p.local->SetForwarding(down, [](const std::string& topic, const Error& err) {
      spdlog::debug("<msgex> Local publish to {} failed: {}", topic, err.text());
    });
  }
}

void MessageExchange::Start() {
  if (!isConfigured) {
    spdlog::error("Message exchange is not configured , terminating");
    return;
  }
  {
    std::lock_guard lk(threadsMu_);
    if (!apiWorker_.joinable()) {
      commands_.Reopen();
      apiWorker_ = std::jthread([this](std::stop_token st) { apiLoop(st); });
    }
  }
  loop_.clock().Pause(stop_.get_token(), timings_.startSettle);
  app::SystemEvent ev;
  ev.Name = std::string(app::events::kMexStarted);
  appLifecycle.PublishEvent(std::move(ev), "msgex");
}

void MessageExchange::Stop() {
  running_ = false;
  commands_.Close();
  Peers p = peers();
  // A stop may end the process (SIGTERM): what commands changed is written now.
  if (p.config) (void)p.config->FlushSaves();
  // Nothing more is forwarded; what is held stays with the clients, which may outlive the
  // forwarder its watch reports go to.
  if (p.local) {
    p.local->SetMessageSink(nullptr);
    p.local->SetWatchHandler(nullptr);
  }
  if (p.cloud) {
    p.cloud->SetMessageSink(nullptr);
    p.cloud->SetEventHandler(nullptr);
  }
}

bool MessageExchange::InjectTask(client::BrokerMessage m) {
  if (!running_) return false;
  Forwarder* fwd = forwarder_.get();
  return loop_.Post([fwd, m = std::move(m)] {
    fwd->OnCloud(client::MessageView{m.Topic, m.Payload}, true);
  });
}

void MessageExchange::guarded(std::string_view what, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    try {
      spdlog::error("<msgex> {} CRASHED with error : {}", what, CurrentExceptionText());
    } catch (...) {
    }
  }
}

void MessageExchange::toApi(ApiJob job) {
  // The command API waits on the network (route activation, token fetch); it runs on a worker of
  // its own so that the loop never does. A flood of commands costs one warning per interval.
  if (commands_.Push(job)) return;
  diagnostics->MsgQueueDropped += 1;
  apiDrops_.Dropped(1, loop_.Now());
  // A local asker that named its reply topic is told, so that it never takes a later answer for
  // proof that this command ran. The report goes to the broker the command came from, which
  // paces both. Cloud askers are not told: the cloud link is the scarce one, and reports there
  // would push forwarded messages out of its queue.
  if (!job.fromLocal || job.msg.ResponseToTopic.empty()) return;
  auto local = peers().local;
  if (!local) return;
  auto rsp = ErrorReport(job.msg, logging::Printable(job.msg.Type, 128),
                         "the command queue is full, the command is dropped");
  if (auto bytes = rsp.SerializeToJson())
    (void)local->Publish(job.msg.ResponseToTopic, *bytes, 1, false);
}

void MessageExchange::apiLoop(std::stop_token st) {
  while (auto job = commands_.Pop(st)) guarded("Api Handler", [&] { runCommand(*job); });
}

// ---- system events and diagnostics ----

void MessageExchange::handleSystemEvent(const client::BrokerEvent& e) {
  spdlog::info("<msgex> New system event {} {} {}", e.Event, e.Code, e.Source);
  if (e.Source != "awsiot") return;
  if (e.Event == "disconnected") {
    diagnostics->RegisterDisconnect();
    appLifecycle.SetCloudConnectivityState(app::states::kCloudDisconnected);
  } else if (e.Event == "connected") {
    diagnostics->RegisterConnect();
    appLifecycle.SetCloudConnectivityState(app::states::kCloudConnected);
  }
  auto msg = zelk::NewStringMessage("evt.cloud.conn_report", "corvane", e.Event);
  auto bytes = msg.SerializeToJson();
  if (!bytes) return;
  // On the loop: held in order with the rest while the local broker is away.
  if (auto local = peers().local) (void)local->Forward(kEventTopic, *bytes);
}

void MessageExchange::diagnosticsListener(std::shared_ptr<app::SystemEventChan> ch,
                                          std::stop_token st) {
  while (auto ev = ch->recv(st)) {
    if (ev->Type == app::kTypeState) diagnostics->SetAppState(ev->State);
  }
}

void MessageExchange::PublishBridgeConfigurationStatus(const std::string& op,
                                                       const std::string& status) {
  Peers p = peers();
  auto msg = zelk::NewStrMapMessage(
      "evt.hub.bridge_configured", "corvane",
      {{"op", op}, {"op_status", status}, {"hub-id", p.hubId}, {"site-id", p.siteId}});
  auto bytes = msg.SerializeToJson();
  if (!bytes) return;
  std::string topic = fmt::format("{}/{}", p.hubId, kEventTopic);
  spdlog::info("<msgex> Sending bridge configuration confirmation msg . Topic = {} , val = {}",
               topic, zelk::FormatValue(msg.Value));
  if (p.cloud) (void)p.cloud->Publish(topic, *bytes, 1, !loop_.InLoop());
}

}  // namespace corvane::msgex
