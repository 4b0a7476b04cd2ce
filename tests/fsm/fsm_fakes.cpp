/*
 * Implements the journaling fakes and the test bench. Most fake port methods write one line into
 * the shared Journal, often with an outcome suffix, and return a result field the test scripted
 * beforehand. Journal pulls pending lifecycle events in under its mutex before every write, read
 * or clear, so published events interleave with port calls in order. FsmBench seeds a backend-2
 * paired hub, sends clock pauses and exit requests to the journal, and builds the machine over the
 * fakes. CheckAction builds a fresh bench for each case, applies its setup, runs one state and
 * checks the journal, the captured logs and the end state.
 */
#include "fsm/fsm_fakes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvane::fsm::testing {
namespace {

// Success yields an empty string, so a successful call is journaled by its name alone; a failure
// adds " -> " and the error text, e.g. "cloud.Connect -> refused" when the error text is
// "refused".
std::string Outcome(const Status& s) {
  return s ? std::string() : " -> " + s.error().text();
}

}  // namespace

// The subscription is taken at construction, so only events published after the journal exists can
// reach it.
Journal::Journal(app::Lifecycle& lifecycle) : events_(lifecycle.Subscribe("journal", 64)) {}

// The caller must hold mu_. Non-event messages are skipped, and Info is added in parentheses only
// when it is non-empty.
void Journal::DrainLocked() {
  while (auto m = events_->try_recv()) {
    if (m->Type != app::kTypeEvent) continue;
    entries_.push_back("event " + m->Name + (m->Info.empty() ? "" : " (" + m->Info + ")"));
  }
}

void Journal::Note(std::string entry) {
  std::lock_guard lk(mu_);
  // Draining before the push puts any event published before this call ahead of the new entry.
  DrainLocked();
  entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::Entries() {
  std::lock_guard lk(mu_);
  DrainLocked();
  return entries_;
}

void Journal::Clear() {
  std::lock_guard lk(mu_);
  DrainLocked();
  // Draining first discards events already published, so they cannot appear after the clear.
  entries_.clear();
}

std::string PauseEntry(std::chrono::nanoseconds d) {
  // 600s is a whole number of seconds and gives "pause 600s"; 1500ms gives "pause 1500ms"; a
  // sub-millisecond remainder is truncated, so 250us gives "pause 0ms".
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds(0))
    return fmt::format("pause {}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("pause {}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Status FakeCloud::Disconnect() {
  j_.Note("cloud.Disconnect");
  connected = false;
  return {};
}

Status FakeCloud::SetOptions(const app::BrokerConfig& b) {
  j_.Note(fmt::format("cloud.SetOptions {}:{} {} {} {}", b.Host, b.Port, b.ClientId, b.CleanSession,
                      b.CertDir) +
          Outcome(setOptionsResult));
  return setOptionsResult;
}

Status FakeCloud::Connect() {
  Status r;
  // Each call takes the front scripted result; once the queue is empty, the default-constructed
  // Status is returned.
  if (!connectResults.empty()) {
    r = connectResults.front();
    connectResults.pop_front();
  }
  j_.Note("cloud.Connect" + Outcome(r));
  // connected follows the latest result, so IsConnected reports false after a failed attempt.
  connected = r.has_value();
  return r;
}

bool FakeCloud::WaitForConnection(int polls) {
  j_.Note(fmt::format("cloud.WaitForConnection {}", polls));
  return waitForConnectionResult;
}

Status FakeCloud::Reconnect(int64_t pauseSeconds) {
  Status r;
  if (!reconnectResults.empty()) {
    r = reconnectResults.front();
    reconnectResults.pop_front();
  }
  j_.Note(fmt::format("cloud.Reconnect {}", pauseSeconds) + Outcome(r));
  connected = r.has_value();
  return r;
}

Status FakeLocal::Disconnect() {
  j_.Note("local.Disconnect");
  connected = false;
  return {};
}

Status FakeLocal::SetOptions(const app::BrokerConfig& b) {
  j_.Note(fmt::format("local.SetOptions {}:{} {} {}", b.Host, b.Port, b.ClientId, b.CleanSession) +
          Outcome(setOptionsResult));
  return setOptionsResult;
}

void FakeLocal::SetUsernameAndPassword(const std::string& user, const std::string& password) {
  // The credentials go into the journal verbatim so a test can check what was passed; the bench's
  // local broker gives "user secret".
  j_.Note("local.SetUsernameAndPassword " + user + " " + password);
}

Status FakeLocal::Start() {
  j_.Note("local.Start" + Outcome(startResult));
  connected = startResult.has_value();
  return startResult;
}

Status FakeLocal::Subscribe(const std::string& topic, uint8_t qos) {
  j_.Note(fmt::format("local.Subscribe {} {}", topic, qos));
  return {};
}

Status FakeLocal::Publish(const std::string& topic, const std::string& payload, uint8_t qos,
                          bool wait) {
  j_.Note(fmt::format("local.Publish {} {}{}", topic, qos, wait ? " wait" : ""));
  // Only the payload is kept here; topic, qos and wait appear only in the journal entry.
  published.push_back(payload);
  return {};
}

void FakeExchange::Configure(const std::string& cloudTopicPrefix, const std::string& hubId) {
  j_.Note("mex.Configure " + cloudTopicPrefix + " " + hubId);
}

void FakeExchange::SetRoutes(std::vector<app::Route> routes) {
  std::string topics;
  for (const auto& r : routes) topics += " " + r.Topic;
  j_.Note("mex.SetRoutes" + topics);
}

RouteActivation FakeExchange::ActivateAllRoutes() {
  j_.Note("mex.ActivateAllRoutes");
  return activation;
}

void FakeExchange::Start() {
  j_.Note("mex.Start");
  app::SystemEvent e;
  e.Name = std::string(app::events::kMexStarted);
  // The event reaches the Journal's own subscription and shows up as an event entry after
  // "mex.Start" at the next drain.
  lifecycle_.PublishEvent(std::move(e), "mex");
}

void FakeExchange::RemoveAllRoutes() {
  j_.Note("mex.RemoveAllRoutes");
}

void FakeExchange::SetSiteId(const std::string& siteId) {
  j_.Note("mex.SetSiteId " + siteId);
}

void FakeExchange::PublishBridgeConfigurationStatus(const std::string& op,
                                                    const std::string& status) {
  j_.Note("mex.Status " + op + " " + status);
}

Status FakeConfig::LoadV1(std::stop_token) {
  j_.Note("config.LoadV1" + Outcome(loadResult));
  return loadResult;
}

Status FakeConfig::LoadV2() {
  j_.Note("config.LoadV2" + Outcome(loadResult));
  return loadResult;
}

app::ConfigData FakeConfig::Snapshot() const {
  return data;
}

void FakeConfig::Update(const std::function<void(app::ConfigData&)>& change) {
  // Update changes data without journaling; only Save records it, and saved keeps a copy of what
  // was persisted at that moment.
  change(data);
}

Status FakeConfig::Save() {
  j_.Note(fmt::format("config.Save prefix={} backend={} type={}", data.CloudTopicPrefix,
                      data.BackendVersion, data.SiteType));
  saved = data;
  return {};
}

std::string FakeConfig::AuthToken() const {
  return data.AuthToken;
}

void FakeConfig::SetAuthToken(std::string token) {
  j_.Note("config.SetAuthToken " + token);
  data.AuthToken = std::move(token);
}

void FakeConfig::ConfigureUrls() {
  j_.Note("config.ConfigureUrls");
}

void FakeConfig::ConfigureRoutes() {
  j_.Note("config.ConfigureRoutes");
  // Replaces the table with one default marker built from the current site type and prefix; with
  // the bench defaults this is "table:sdu:site-1", the same as the seeded table.
  routes = {Marker("table:" + data.SiteType + ":" + data.CloudTopicPrefix, true)};
}

std::vector<app::Route> FakeConfig::Routes() const {
  return routes;
}

void FakeConfig::SetRoutes(std::vector<app::Route> r) {
  std::string topics;
  for (const auto& route : r) topics += " " + route.Topic;
  j_.Note("config.SetRoutes" + topics);
  routes = std::move(r);
}

Status FakeConfig::SaveUserRoutes() {
  j_.Note("config.SaveUserRoutes");
  return {};
}

app::Route FakeConfig::Marker(const std::string& topic, bool isDefault) {
  app::Route r;
  r.Topic = topic;
  r.IsDefault = isDefault;
  return r;
}

bool FakeRegistration::RegisterV1(std::stop_token) {
  // A false result is journaled as stopped.
  j_.Note(registerV1Result ? "reg.RegisterV1" : "reg.RegisterV1 -> stopped");
  return registerV1Result;
}

FsmBench::FsmBench() {
  app::BrokerConfig localEntry;
  localEntry.Name = "local";
  localEntry.Host = "127.0.0.1";
  localEntry.Port = 1883;
  localEntry.ClientId = "cv-local";
  localEntry.Username = "user";
  localEntry.Password = "secret";
  localEntry.CleanSession = true;
  app::BrokerConfig cloudEntry;
  cloudEntry.Name = "awsiot";
  cloudEntry.Host = "127.0.0.1";
  cloudEntry.Port = 8883;
  cloudEntry.ClientId = "hub-1";
  cloudEntry.CertDir = "certs";
  // The local broker entry comes first, then the cloud entry.
  config->data.Brokers = {localEntry, cloudEntry};
  config->data.HubId = "hub-1";
  config->data.CloudTopicPrefix = "site-1";
  config->data.BackendVersion = 2;
  config->data.SiteType = "sdu";
  config->data.SiteStructApiUrl = "https://127.0.0.1:1/graph/";
  config->data.AuthToken = "token-1";
  config->routes = {FakeConfig::Marker("table:sdu:site-1", true)};
  // The lifecycle is set to match the seeded config: backend 2, paired.
  lifecycle.SetBackendVersion(2);
  lifecycle.SetPaired(true);
  // Every pause on the manual clock becomes a journal entry in call order.
  clock->OnPause([this](std::chrono::nanoseconds d) { journal.Note(PauseEntry(d)); });
  // Exit requests are journaled as "exit <status>" instead of ending the process.
  fsm = std::make_unique<MainApplicationFSM>(FsmParts{
      .lifecycle = lifecycle,
      .config = config,
      .cloud = cloud,
      .local = this->local,
      .exchange = exchange,
      .registration = registration,
      .files = files,
      .siteStruct = siteStruct,
      .auth = auth,
      .clock = clock,
      .exit = [this](int status) { journal.Note(fmt::format("exit {}", status)); },
  });
}

FsmBench::~FsmBench() {
  // Destroys the machine inside the destructor body, before any of the fakes, the journal or the
  // lifecycle it refers to.
  fsm.reset();
}

void FsmBench::Run(std::string_view state, std::optional<app::Params> params) {
  // The lifecycle moves first, so the action sees itself as the current state.
  lifecycle.SetCurrentState(state, params);
  app::SystemEvent msg;
  msg.Type = std::string(app::kTypeState);
  msg.State = std::string(state);
  msg.Info = "sys";
  msg.Params = std::move(params);
  // The action runs to completion on this thread before Run returns.
  fsm->HandleState(msg, {});
}

void CheckAction(const ActionCase& c) {
  SCOPED_TRACE(c.name);
  // Capture starts before the bench is built, so logs from construction and setup are included
  // too.
  corvane::testing::LogCapture cap;
  FsmBench b;
  if (c.setup) c.setup(b);
  b.Run(c.state, c.params);
  // The comparison is exact and order-sensitive, covering port calls, pauses, exits and events.
  EXPECT_EQ(b.Entries(), c.journal);
  for (const auto& line : c.logs) EXPECT_TRUE(cap.Contains(line)) << line;
  if (!c.endState.empty()) {
    EXPECT_EQ(b.lifecycle.CurrentState(), c.endState);
  }
}

}  // namespace corvane::fsm::testing
