#include "msgex/exchange.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "utils/task.hpp"

namespace corvane::msgex {

MessageExchange::MessageExchange(app::Lifecycle& lifecycle,
                                 std::shared_ptr<metrics::Diagnostics> diag,
                                 std::shared_ptr<HubAuthTokenSource> authClient,
                                 std::shared_ptr<HprControl> hprService, ExitFn exitFn,
                                 ExchangeTimings timings)
    : appLifecycle(lifecycle),
      diagnostics(diag ? std::move(diag) : std::make_shared<metrics::Diagnostics>()),
      hAuthClient(std::move(authClient)),
      exitFn_(exitFn ? std::move(exitFn) : DefaultExitFn()),
      timings_(timings),
      cloudInChan(std::make_shared<client::BrokerMessageChan>(
          app::ForwardingSettings::kDefaultQueueMessages,
          app::ForwardingSettings::kDefaultQueueBytes)),
      localInChan(std::make_shared<client::BrokerMessageChan>(
          app::ForwardingSettings::kDefaultQueueMessages,
          app::ForwardingSettings::kDefaultQueueBytes)),
      apiChan_(std::make_shared<Chan<ApiJob>>(kApiQueueCapacity)),
      loopPreventionList(timings.echoTtl),
      msgTracer(timings.tracer) {
  peers_.hpr = std::move(hprService);
  msgTracer.StartTransactionMonitor();
  auto ch = appLifecycle.Subscribe("diagnostics", 5);
  diagListener_ = std::jthread([this, ch](std::stop_token st) { diagnosticsListener(ch, st); });
}

MessageExchange::~MessageExchange() {
  Stop();
  stop_.request_stop();
  {
    std::lock_guard lk(threadsMu_);
    for (auto* t : {&localLoop_, &cloudLoop_, &apiWorker_, &systemEvents_, &diagListener_}) {
      t->request_stop();
      if (t->joinable()) t->join();
    }
  }
  appLifecycle.Unsubscribe("diagnostics");
  msgTracer.StopTransactionMonitor();
  std::jthread auth;
  {
    std::lock_guard lk(tasksMu_);
    hprSends_.clear();  // waits for report sends still running
    auth = std::move(authTask_);
  }
  if (auth.joinable()) auth.join();
  if (auto sm = SessionMan()) sm->Shutdown();
}

std::shared_ptr<client::ClientIntf> MessageExchange::cloudClient() const {
  std::lock_guard lk(mu_);
  return peers_.cloud;
}

std::shared_ptr<client::ClientIntf> MessageExchange::localClient() const {
  std::lock_guard lk(mu_);
  return peers_.local;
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
  std::lock_guard lk(mu_);
  peers_.siteStruct = std::move(integration);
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
  // The previous manager's subscriptions and monitor go before the new one exists.
  if (previous) previous->Shutdown();
  auto sessions = session::SessionManager::Create(localClient, cloudClient, siteId, diagnostics,
                                                  appLifecycle, timings_.session);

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
  {
    std::lock_guard lk(threadsMu_);
    if (!systemEvents_.joinable())
      systemEvents_ = std::jthread([this](std::stop_token st) { systemEventsHandler(st); });
  }
  isConfigured = true;
  applyForwardingSettings();
  localClient->SetOutChannel(localInChan);
  cloudClient->SetOutChannel(cloudInChan);
}

void MessageExchange::applyForwardingSettings() {
  Peers p = peers();
  app::ForwardingSettings f;
  if (p.config) f = p.config->Snapshot().Forwarding;
  const client::ForwardLimits limits{static_cast<size_t>(f.Window),
                                     static_cast<size_t>(f.QueueMessages),
                                     static_cast<size_t>(f.QueueBytes)};
  localInChan->set_limits(limits.maxMessages, limits.maxBytes);
  cloudInChan->set_limits(limits.maxMessages, limits.maxBytes);
  // The clients may outlive the exchange: the handlers hold what they use.
  auto diag = diagnostics;
  if (p.cloud) {
    p.cloud->SetDropCounters(diag);
    p.cloud->SetForwarding(limits, [diag](const std::string&, const Error& err) {
      spdlog::warn("<msgex> Cloud publish operation failed with error {}", err.text());
      diag->RegisterDroppedMessage();
    });
  }
  if (p.local) {
    p.local->SetDropCounters(diag);
    // A failed local publish is ignored, as it always was.
    p.local->SetForwarding(limits, [](const std::string& topic, const Error& err) {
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
    if (!apiWorker_.joinable()) apiWorker_ = std::jthread([this] { apiLoop(); });
    if (!localLoop_.joinable()) localLoop_ = std::jthread([this] { localToCloudLoop(); });
    if (!cloudLoop_.joinable()) cloudLoop_ = std::jthread([this] { cloudToLocalLoop(); });
  }
  SleepFor(stop_.get_token(), timings_.startSettle);
  app::SystemEvent ev;
  ev.Name = std::string(app::events::kMexStarted);
  appLifecycle.PublishEvent(std::move(ev), "msgex");
}

void MessageExchange::Stop() {
  localInChan->close();
  cloudInChan->close();
  apiChan_->close();
  std::shared_ptr<client::BrokerEventChan> events;
  {
    std::lock_guard lk(mu_);
    events = systemEventsChan_;
  }
  if (events) events->close();
  std::lock_guard lk(threadsMu_);
  systemEvents_.request_stop();
}

// ---- local to cloud ----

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

void MessageExchange::localToCloudLoop() {
  spdlog::info("<msgex> Starting local-to-cloud exchange");
  while (auto m = localInChan->recv())
    guarded("Local message handler", [&] { handleLocalMessage(*m); });
  spdlog::info("<msgex> Local-to-cloud exchange is STOPPED");
}

void MessageExchange::publishUp(client::ClientIntf& cloud, std::string cloudTopic,
                                std::string payload, uint8_t qos) {
  spdlog::debug("<msgex> Republishing to topic = {} , qos = {}", cloudTopic, qos);
  // Never waits: the client holds it until the window and the link let it go.
  if (auto st = cloud.Forward(std::move(cloudTopic), std::move(payload)); !st) {
    spdlog::warn("<msgex> Cloud publish operation failed with error {}", st.error().text());
    diagnostics->RegisterDroppedMessage();
  }
}

void MessageExchange::toApi(client::BrokerMessage m, bool fromLocal) {
  // The command API waits on the network (route activation, token fetch); it runs on a worker of
  // its own so that the loops never do.
  // A flood of commands costs one warning per interval, not one line each.
  if (!apiChan_->try_send(ApiJob{std::move(m), fromLocal})) {
    diagnostics->MsgQueueDropped += 1;
    apiDrops_.Dropped();
  }
}

void MessageExchange::apiLoop() {
  while (auto job = apiChan_->recv()) {
    const auto& m = job->msg;
    guarded("Api Handler",
            [&] { apiHandler(m.Topic, m.Payload, m.Qos, m.IsFromHPR, job->fromLocal); });
  }
}

void MessageExchange::handleLocalMessage(client::BrokerMessage& m) {
  spdlog::debug("<msgex> New local msg . topic = {} , size = {} KB ", m.Topic,
                m.Payload.size() / 1000);
  auto addr = zelk::NewAddressFromString(m.Topic);
  if (!addr) spdlog::info("<mgsex> unsupported topic format");
  if (loopPreventionList.Consume(m.Topic)) {
    spdlog::debug("<msgex> Loop detected , message is skipped");
    return;
  }
  if (m.Topic == kCommandTopic) {
    toApi(std::move(m), true);
    return;
  }
  auto cloud = cloudClient();
  if (!cloud) return;

  std::string topic = std::move(m.Topic);
  std::string payload;
  if (!addr) {
    // Not a bus address: nothing to parse or enrich, so it goes up as received.
    payload = std::move(m.Payload);
  } else {
    zelk::ParsedMessage parsed = addr->PayloadType == "j1c1"
                                     ? compressor.DecompressZelkMsg(m.Payload)
                                     : zelk::NewMessageFromBytes(m.Payload);
    if (!parsed.ok()) {
      Error err = parsed.error ? *parsed.error : Error("unsupported payload format");
      spdlog::error("<msgex> API parser . Unsupported payload format . Error: {}", err.text());
      diagnostics->RegisterDroppedMessage();
      return;
    }
    zelk::ZelkMessage& msg = *parsed.msg;
    (void)EnrichDeviceMessage(topic, *addr, msg);

    Result<std::string> out;
    // A "j1c1" topic carries gzip on the cloud side too, whatever its message type.
    if (addr->PayloadType == "j1c1") {
      out = compressor.CompressZelkMsg(msg);
    } else if (auto [rspTopic, rspType] = msgTracer.RegisterLocalToCloudMsg(topic, msg);
               !rspTopic.empty() && rspType == "j1c1") {
      out = compressor.CompressZelkMsg(msg);
      topic = std::move(rspTopic);
    } else {
      out = msg.SerializeToJson();
    }
    if (!out) {
      spdlog::error("<msgex> Can't serialize zelk message . Err :{}", out.error().text());
      return;
    }
    payload = std::move(*out);
  }

  auto cloudTopic = registry_.getRemoteTopic(topic);
  auto rules = registry_.getCloudRuleTopics(topic);
  // The payload moves into the last destination; only further ones copy it.
  size_t left = std::count_if(rules.begin(), rules.end(), [](auto& r) { return !r.empty(); });
  if (cloudTopic.empty()) {
    spdlog::debug("<msgex> No default matching destination");
  } else {
    // NOLINTNEXTLINE(bugprone-use-after-move): moved only into the last destination
    publishUp(*cloud, std::move(cloudTopic), left ? payload : std::move(payload), m.Qos);
  }
  for (auto& rule : rules) {
    if (rule.empty()) {
      spdlog::debug("<msgex> No matching cloud rule");
      continue;
    }
    // NOLINTNEXTLINE(bugprone-use-after-move): moved only into the last destination
    publishUp(*cloud, std::move(rule), --left ? payload : std::move(payload), m.Qos);
  }
}

// ---- cloud to local ----

void MessageExchange::cloudToLocalLoop() {
  spdlog::info("<msgex> Starting cloud-to-local exchange");
  while (auto m = cloudInChan->recv())
    guarded("Cloud message handler", [&] { handleCloudMessage(*m); });
  spdlog::info("<msgex> Cloud-to-local exchange is STOPPED");
}

void MessageExchange::handleCloudMessage(client::BrokerMessage& m) {
  spdlog::debug("<msgex> New message from remote broker on topic = {} ", m.Topic);
  std::string topic = m.IsFromHPR ? m.Topic : registry_.getLocalTopic(m.Topic);
  if (topic.empty()) return;
  const bool echoExpected = !registry_.getRemoteTopic(topic).empty();
  if (topic == kCommandTopic || topic == kAuthEventTopic) {
    // The command runs on the API worker; whether the message also goes down depends on its type
    // alone, so it keeps its place among the messages of this loop.
    auto parsed = zelk::NewMessageFromBytes(m.Payload);
    const bool alsoLocal = parsed.ok() && AlsoPublishedLocally(parsed.msg->Type);
    toApi(client::BrokerMessage{topic, alsoLocal ? m.Payload : std::move(m.Payload), m.Qos,
                                m.IsFromHPR},
          false);
    if (!alsoLocal) return;
  }
  auto local = localClient();
  if (!local) return;
  // Recorded only for messages really published, just before they are, so a consumed command
  // never swallows a genuine local message.
  if (echoExpected) loopPreventionList.Add(topic);

  spdlog::debug("<msgex> Republishing to topic = {} ", topic);
  std::string out = std::move(m.Payload);
  auto parsed = zelk::NewMessageFromBytes(out);
  if (!parsed.ok()) {
    Error err = parsed.error ? *parsed.error : Error("unsupported payload format");
    spdlog::debug("<msgex> API parser . Unsupported payload format from cloud . Error: {}",
                  err.text());
  } else {
    parsed.msg->Version = "1";
    if (msgTracer.RegisterCloudToLocalMsg(topic, *parsed.msg)) {
      if (auto bytes = parsed.msg->SerializeToJson()) {
        out = std::move(*bytes);
      } else {
        spdlog::error("<msgex> Can't serialize mutated message.Err:{}", bytes.error().text());
      }
    }
  }
  // A failed local publish is ignored; a lost local link holds the message until it is back.
  (void)local->Forward(std::move(topic), std::move(out));
}

// ---- system events and diagnostics ----

void MessageExchange::systemEventsHandler(std::stop_token st) {
  while (!st.stop_requested()) {
    auto cloud = cloudClient();
    auto ch = cloud ? cloud->GetSystemEventChannel() : nullptr;
    if (!ch) {
      if (!SleepFor(st, timings_.eventQueueCheck)) return;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      systemEventsChan_ = ch;
    }
    // Follow the client's current queue: Connect makes a new one (and closes the old one).
    while (!st.stop_requested()) {
      auto ev = ch->recv_for(st, timings_.eventQueueCheck);
      if (ev) {
        handleSystemEvent(*ev);
        continue;
      }
      auto now = cloudClient();
      if (now != cloud || now->GetSystemEventChannel() != ch) {
        while (auto rest = ch->try_recv()) handleSystemEvent(*rest);
        break;
      }
      if (ch->closed() && !SleepFor(st, timings_.eventQueueCheck)) return;
    }
  }
}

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
  if (auto local = localClient()) (void)local->Publish(std::string(kEventTopic), *bytes, 1, true);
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
  if (p.cloud) (void)p.cloud->Publish(topic, *bytes, 1, true);
}

// ---- device enrichment ----

Status MessageExchange::EnrichDeviceMessage(std::string_view topic, const zelk::Address& addr,
                                            zelk::ZelkMessage& msg) {
  try {
    if (addr.ResourceType != "dev") return {};
    std::string serviceAddress(topic);
    for (std::string_view cut : {"pt:j1/mt:evt", "pt:j1/mt:cmd"}) {
      if (auto pos = serviceAddress.find(cut); pos != std::string::npos)
        serviceAddress.erase(pos, cut.size());
    }
    std::shared_ptr<SiteStructure> site;
    {
      std::lock_guard lk(mu_);
      site = peers_.siteStruct;
    }
    if (!site) {
      spdlog::debug("<msgex> Site struct is not initialized , can't execute device lookup");
      return {};
    }
    const auto index = site->DeviceIndex();
    if (!index || index->SiteError()) {
      Error err = index ? *index->SiteError() : Error("site struct is empty");
      spdlog::error("<msgex> Can't get site-struct . Err:{}", err.text());
      return Fail(std::move(err));
    }
    const quorvel::DeviceIndex::Device* d = index->Find(serviceAddress);
    if (d == nullptr) {
      spdlog::debug("<msgex> Device doesn't exist in site-struct");
      return Fail("device doesn't exist in site-struct");
    }
    if (!msg.Properties) msg.Properties.emplace();
    auto& props = *msg.Properties;
    props["device_id"] = std::to_string(d->id);
    if (d->room) props["room_id"] = std::to_string(*d->room);
    if (d->thing) props["thing_id"] = std::to_string(*d->thing);
    if (auto role = d->ThingRole(msg.Service)) props["thing_role"] = std::string(*role);
    return {};
  } catch (const std::exception& e) {
    spdlog::error("<msgex> EnrichDeviceMessage operation crashed with error. {}", e.what());
    diagnostics->SiteStructureUpdated(
        Error(fmt::format("EnrichDeviceMessage crashed with error {}", e.what())));
  } catch (...) {
    spdlog::error("<msgex> EnrichDeviceMessage operation crashed with error. unknown fault");
    diagnostics->SiteStructureUpdated(Error("EnrichDeviceMessage crashed with error unknown"));
  }
  return {};
}

}  // namespace corvane::msgex
