/*
 * Mirrors the hub's site into the cloud service and publishes a device index of the local cache.
 * Start registers a message channel, starts the message-loop and loader threads, swaps in a new
 * API client and spawns an asynchronous site load. Notifications from the loop become single cloud
 * calls. Each outcome goes through registerUpdate, which starts a batch monitor that sends one
 * sync report once updates go quiet. PublishIndex recomputes the index after every change of the
 * client, the loading flag or the reload counter, and a reader that sees the empty-cache index
 * wakes the loader.
 */
#include "integration/site_struct.hpp"
#include "utils/clock.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "integration/site_struct_tasks.hpp"
#include "utils/http_client.hpp"
#include "utils/task.hpp"

namespace corvane::integration {
namespace {

// Only differences of these values are used, between lastUpdate and the batch monitor.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(RealClock()->Now().time_since_epoch())
      .count();
}

// The id of a delete: a number's whole part, a text as is, anything else empty.
std::string IdText(const quorvel::Json& id) {
  // The float case truncates toward zero: 42.9 gives "42" and -3.7 gives "-3". A bool, null or
  // object gives "", and that empty text is still passed to the delete call.
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_float()) return fmt::format("{:.0f}", std::trunc(id.get<double>()));
  if (id.is_string()) return id.get<std::string>();
  return {};
}

// Each of these is built once in the constructor; DeviceIndex and PublishIndex compare and hand
// out these exact pointers.
std::shared_ptr<const quorvel::DeviceIndex> NoSite(const char* why) {
  return std::make_shared<const quorvel::DeviceIndex>(Error(why));
}

// Non-null ids print as JSON text, so a string id keeps its quotes in the log.
std::string IdValue(const quorvel::Json& id) {
  return id.is_null() ? "<nil>" : id.dump();
}

template <class T>
std::string ListText(const std::vector<T>& list) {
  // If the array cannot be turned into text, "[]" is logged in its place.
  auto j = quorvel::OJson::array();
  for (const auto& e : list) j.push_back(quorvel::Encode(e));
  return quorvel::JsonText(j).value_or("[]");
}

}  // namespace

// published starts at noApiIndex, so DeviceIndex is never null before Start. The first tarsel
// client is built here without a token; Reconfigure sets one and rebuilds the client.
SiteStructIntegration::SiteStructIntegration(std::string baseUrlIn,
                                             std::shared_ptr<zelk::MqttTransport> mqtIn,
                                             std::string hubIdIn, std::string siteIdIn,
                                             std::shared_ptr<metrics::Diagnostics> diag,
                                             SiteStructTimings t)
    : mqt(std::move(mqtIn)),
      diagnostics(std::move(diag)),
      timings(t),
      baseUrl(std::move(baseUrlIn)),
      siteId(std::move(siteIdIn)),
      hubId(std::move(hubIdIn)),
      noApiIndex(NoSite("quorvel api not initialized")),
      loadingIndex(NoSite("another cache loading proc already running")),
      emptyCacheIndex(NoSite("empty cache,reloading")),
      reloadsSpentIndex(NoSite("site can't be loaded to cache,op skipped")),
      published(noApiIndex),
      tasks(std::make_unique<Tasks>()) {
  spdlog::debug("Site structure hub id = {}", hubId);
  tarselOpts.SetLogger(spdlog::default_logger());
  tarselOpts.SetBaseURL(baseUrl);
  tarselOpts.SetHTTPClient(NewCurlHttpClient(timings.httpTimeout));
  tarselOpts.SetHubID(hubId);
  tarselOpts.SetSiteID(siteId);
  tarsel = tarsel::NewClient({&tarselOpts});
}

// The threads are moved out under loopMu and joined after it is released, so the lock is not held
// while waiting. The loop and loader stop first, then the channel is unregistered, the monitor
// joined, the tasks stopped and the API client stopped.
SiteStructIntegration::~SiteStructIntegration() {
  std::jthread l, ld;
  {
    std::lock_guard lk(loopMu);
    l = std::move(loop);
    ld = std::move(loader);
  }
  l = {};  // stops and joins
  ld = {};
  if (mqt) mqt->UnregisterChannel(kSiteStructQueue);
  {
    std::lock_guard lk(monitorMu);
    monitor = {};
  }
  tasks->StopAll();
  if (auto api = Api()) api->Stop();
}

std::shared_ptr<tarsel::Client> SiteStructIntegration::Tarsel() const {
  std::lock_guard lk(refMu);
  return tarsel;
}

std::shared_ptr<quorvel::ApiClient> SiteStructIntegration::Api() const {
  std::lock_guard lk(refMu);
  return morvApi;
}

std::shared_ptr<quorvel::ApiClient> SiteStructIntegration::ApiForUpdate() const {
  auto api = Api();
  if (!api) spdlog::error("<site-struct> can't update component . morvApi is empty");
  return api;
}

void SiteStructIntegration::SetBootSyncDoneHandler(std::function<void()> fn) {
  std::lock_guard lk(refMu);
  bootSyncDone = std::move(fn);
}

void SiteStructIntegration::Start() {
  spdlog::info("<site-struct> Starting the process");
  {
    // One loop for the life of the object: a second Start keeps the running one.
    std::lock_guard lk(loopMu);
    // Without a transport only the loader starts. A repeated Start keeps the threads, but it still
    // builds a new API client and resets the counters below.
    if (!loop.joinable() && mqt) {
      msgStream = std::make_shared<zelk::MessageCh>(kSiteStructQueueSize, zelk::kMessageQueueBytes);
      mqt->RegisterChannel(kSiteStructQueue, msgStream);
      loop = std::jthread([this, ch = msgStream](std::stop_token st) { MessageLoop(st, ch); });
    }
    if (!loader.joinable()) {
      loader = std::jthread([this](std::stop_token st) { LoaderLoop(st); });
    }
  }
  // Resetting the counter to 0 gives the on-demand loader 11 more tries (it stops once the counter
  // exceeds 10).
  isRunning.store(true);
  quorvelSiteReloadCounter.store(0);
  isQuorvelApiLoadingSite.store(false);

  quorvel::ApiClientOptions options;
  // A stopped client's load may still finish and call back: PublishIndex reads the current
  // client, so that costs a needless publish only.
  options.onCacheChange = [this] { PublishIndex(); };
  auto api = std::make_shared<quorvel::ApiClient>(clientId, mqt, std::move(options), timings.api);
  std::shared_ptr<quorvel::ApiClient> old;
  {
    std::lock_guard lk(refMu);
    // The swap happens under refMu and the old client is stopped outside it. The publish after the
    // swap lets readers see the new client's state.
    old = std::exchange(morvApi, api);
  }
  if (old) old->Stop();
  PublishIndex();

  if (mqt) {
    if (auto r = mqt->Subscribe(kFullSyncResponseTopic); !r) {
      spdlog::error("<site-struct> subscribe error: {}", r.error().text());
    }
    if (auto r = mqt->Subscribe(quorvel::kMorvexEvtTopic); !r) {
      spdlog::error("<site-struct> subscribe error: {}", r.error().text());
    }
  } else {
    spdlog::error("<site-struct> mqtt client is not initialized");
  }

  // The task uses the client captured here, not whichever is current later. The exchange makes it
  // skip when another load already holds the flag. "Site loaded" is logged even when the reload
  // failed.
  tasks->Spawn([this, api](std::stop_token) {
    if (isQuorvelApiLoadingSite.exchange(true)) {
      spdlog::info("<site-struct> Site-to-cache loading operation skipped.");
      return;
    }
    spdlog::info("<site-struct> Loading site to cache. Async operation");
    PublishIndex();
    if (auto r = api->ReloadSiteToCache(5); !r) {
      spdlog::error("<site-struct> Error reloading cache: {}", r.error().text());
    }
    spdlog::info("<site-struct> Site loaded to cache");
    isQuorvelApiLoadingSite.store(false);
    PublishIndex();
  });
  api->StartNotifyRouter();
}

// The threads and the stopped client stay in place. The index then comes from that client's cache
// or falls to the empty-cache index, and Start later replaces the client.
void SiteStructIntegration::Disable() {
  spdlog::info("<site-struct> Disable - unsubscribing");
  if (mqt) {
    (void)mqt->Unsubscribe(kFullSyncResponseTopic);
    (void)mqt->Unsubscribe(quorvel::kMorvexEvtTopic);
  }
  quorvelSiteReloadCounter.store(0);
  isQuorvelApiLoadingSite.store(false);
  if (auto api = Api()) api->Stop();
  PublishIndex();
  spdlog::info("<site-struct> Disabled");
}

// tokenMux serialises the option edits. The client is built before refMu is taken, so readers wait
// only for the swap. baseUrl and hubId are read back from the options, while siteId is stored as
// passed.
void SiteStructIntegration::Reconfigure(const std::string& newBaseUrl, const std::string& newHubId,
                                        const std::string& newSiteId, const std::string& token) {
  std::lock_guard lk(tokenMux);
  spdlog::debug("<site-struct> Updating auth token and site settings");
  tarselOpts.SetToken(token);
  tarselOpts.SetBaseURL(newBaseUrl);
  tarselOpts.SetHubID(newHubId);
  tarselOpts.SetSiteID(newSiteId);
  auto next = tarsel::NewClient({&tarselOpts});
  std::lock_guard rk(refMu);
  baseUrl = tarselOpts.GetBaseURL();
  hubId = tarselOpts.GetHubID();
  siteId = newSiteId;
  tarsel = std::move(next);
}

std::shared_ptr<const quorvel::DeviceIndex> SiteStructIntegration::DeviceIndex() {
  auto index = published.load();
  // Wanting a site while the cache is empty reloads it, as a look-up always has; the reload runs
  // on the loader, so the reader only flips a flag.
  if (index == emptyCacheIndex && loadWanted.exchange(1) == 0) loadWanted.notify_one();
  return index;
}

void SiteStructIntegration::PublishIndex() {
  std::lock_guard lk(publishMu);
  std::shared_ptr<const quorvel::DeviceIndex> next;
  auto api = Api();
  // The order decides the index: no client, then loading, then a cache with structure, then spent
  // reloads, then empty. With no structure and a counter of 11, readers get reloadsSpentIndex.
  if (!api) {
    next = noApiIndex;
  } else if (isQuorvelApiLoadingSite.load()) {
    next = loadingIndex;
  } else if (auto index = api->CacheIndex(); index->HasStructure()) {
    next = std::move(index);
  } else if (quorvelSiteReloadCounter.load() > 10) {
    next = reloadsSpentIndex;
  } else {
    next = emptyCacheIndex;
  }
  published.store(std::move(next));
  // The version is bumped after the store with release order, so a reader that sees the new
  // version with acquire also sees the new pointer.
  publishedVersion.fetch_add(1, std::memory_order_release);
}

void SiteStructIntegration::LoaderLoop(std::stop_token st) {
  // The stop callback sets the flag and notifies so the wait below returns. The stop check after
  // the wait tells that wake-up apart from a load request.
  std::stop_callback wake(st, [this] {
    loadWanted.store(1);
    loadWanted.notify_one();
  });
  for (;;) {
    if (st.stop_requested()) return;
    loadWanted.wait(0);
    if (st.stop_requested()) return;
    // The flag is cleared before the reload, so a reader asking during the reload causes one more
    // pass.
    loadWanted.store(0);
    ReloadOnDemand();
  }
}

void SiteStructIntegration::ReloadOnDemand() {
  auto api = Api();
  if (!api || api->CacheIndex()->HasStructure()) return;
  // Counter values 0 through 10 pass, so at most 11 reloads run between resets. The counter grows
  // even when the reload fails.
  if (quorvelSiteReloadCounter.load() > 10) return;
  if (isQuorvelApiLoadingSite.exchange(true)) return;
  PublishIndex();
  (void)RunGuarded("<site-struct> Cache reload", [&] {
    if (auto r = api->ReloadSiteToCache(1); !r) {
      spdlog::error("<site-struct> Error reloading cache: {}", r.error().text());
    }
  });
  quorvelSiteReloadCounter.fetch_add(1);
  isQuorvelApiLoadingSite.store(false);
  PublishIndex();
}

void SiteStructIntegration::MessageLoop(std::stop_token st, std::shared_ptr<zelk::MessageCh> ch) {
  for (;;) {
    // recv gives nothing once a stop is requested, which ends the loop. Null messages are skipped.
    auto m = ch->recv(st);
    if (!m) return;
    if (size_t n = ch->size(); n > 25) spdlog::info("<site-struct> queue size = {} ", n);
    const zelk::MessagePtr& msg = *m;
    if (!msg) continue;
    HandleMessage(msg->Topic, msg->Payload.get());
  }
}

void SiteStructIntegration::MarkStart() {
  if (diagnostics) diagnostics->StartSiteStructureUpdate();
}

void SiteStructIntegration::HandleMessage(const std::string& topic,
                                          const zelk::ZelkMessage* payload) {
  if (!isRunning.load()) {
    spdlog::debug("<site-struct> Site struct is not initialized , msg skipped");
    return;
  }
  // syncOngoing holds the batch monitor back while a message is being handled. Exceptions go to
  // diagnostics and the loop carries on; other topics are ignored.
  syncOngoing.store(true);
  try {
    if (topic == kFullSyncResponseTopic) {
      HandleFullSyncAnswer(payload);
    } else if (topic == quorvel::kMorvexEvtTopic) {
      HandleNotify(payload);
    }
  } catch (const std::exception& e) {
    spdlog::error("<site-struct> HandleMessage update operation crashed with error.{}", e.what());
    if (diagnostics) {
      diagnostics->SiteStructureUpdated(
          Error(fmt::format("Update crashed with error {}", e.what())));
    }
  } catch (...) {
    spdlog::error("<site-struct> HandleMessage update operation crashed with error.{}", "unknown");
    if (diagnostics) diagnostics->SiteStructureUpdated(Error("Update crashed with error unknown"));
  }
  syncOngoing.store(false);
}

void SiteStructIntegration::HandleNotify(const zelk::ZelkMessage* payload) {
  auto parsed = payload ? quorvel::ZelkToNotify(*payload)
                        : Result<quorvel::Notify>(Fail("payload did not parse"));
  if (!parsed) {
    spdlog::error("error converting zelk to notify: {}", parsed.error().text());
    return;
  }
  const quorvel::Notify& n = *parsed;
  const std::string& cmd = n.Cmd;
  const std::string& comp = n.Component;
  if (cmd == "add" || cmd == "delete" || cmd == "edit") {
    spdlog::debug("<site-struct> Morvex cmd = {} , comp = {} , id = {}", cmd, comp, IdValue(n.Id));
  }
  // One client snapshot serves the whole notification, so a Reconfigure meanwhile does not split
  // its calls across clients.
  auto t = Tarsel();

  // Runs one cloud call of the table and registers its outcome.
  auto call = [&](const std::function<Status()>& fn) {
    MarkStart();
    auto r = fn();
    if (!r) spdlog::error("<site-struct> tarsel error: {}", r.error().text());
    registerUpdate(r ? std::nullopt : std::optional<Error>(r.error()));
  };
  auto unreadable = [&] {
    spdlog::error("<site-struct> {} record of the notification does not read, message dropped",
                  comp);
    registerUpdate(Error(fmt::format("{} record of the notification does not read", comp)));
  };
  // Reads the record, then calls `fn` with it.
  auto with = [&](auto rec, auto fn) {
    if (!rec) {
      unreadable();
      return false;
    }
    call([&] { return fn(*rec); });
    return true;
  };

  if (cmd == "add") {
    if (comp == "area") {
      with(n.GetArea(), [&](const auto& a) { return t->AddArea(a); });
    } else if (comp == "room") {
      with(n.GetRoom(), [&](const auto& r) { return t->AddRoom(r); });
    } else if (comp == "thing") {
      with(n.GetThing(), [&](const auto& th) { return t->AddThing(th); });
    } else if (comp == "device") {
      with(n.GetDevice(), [&](const auto& d) { return t->AddDevice(d); });
    }
  } else if (cmd == "edit") {
    if (comp == "area") {
      with(n.GetArea(), [&](const auto& a) { return t->EditArea(a); });
    } else if (comp == "room") {
      auto room = n.GetRoom();
      bool triggers = false;
      // A room edit whose changes name "triggers" refreshes the trigger application instead of
      // editing the room.
      if (n.ChangesRaw && n.ChangesRaw->is_object()) triggers = n.ChangesRaw->contains("triggers");
      if (!room) {
        unreadable();
      } else if (triggers) {
        updateMorvexTriggers();
      } else {
        spdlog::debug("<site-struct> Updating room ");
        call([&] { return t->EditRoom(*room); });
      }
    } else if (comp == "thing") {
      with(n.GetThing(), [&](const auto& th) { return t->EditThing(th); });
    } else if (comp == "device") {
      if (with(n.GetDevice(), [&](const auto& d) { return t->UpdateDevice(d); })) {
        updateAllMorvexApps();
      }
    }
  } else if (cmd == "delete") {
    // Each delete is registered and then followed by a wider refresh: all rooms after an area, a
    // full site sync after a room, all applications after a thing.
    const std::string id = IdText(n.Id);
    if (comp == "area") {
      call([&] { return t->DeleteArea(id); });
      updateRooms();
    } else if (comp == "room") {
      call([&] { return t->DeleteRoom(id); });
      (void)SiteSync("full");
    } else if (comp == "thing") {
      call([&] { return t->DeleteThing(id); });
      updateAllMorvexApps();
    } else if (comp == "device") {
      call([&] { return t->DeleteDevice(id); });
    }
  }

  // This runs for any cmd value, not only add, edit or delete.
  if (comp == "timer" || comp == "shortcut" || comp == "mode") UpdateApplication(comp);
}

void SiteStructIntegration::UpdateApplication(const std::string& component) {
  auto api = ApiForUpdate();
  if (!api) return;
  auto t = Tarsel();
  MarkStart();
  std::optional<Error> fetchErr;
  auto send = [&](const tarsel::ApplicationContent& content) {
    if (auto r = t->EditApplication(content); !r) {
      spdlog::error("<site-struct> tarsel error: {}", r.error().text());
    }
  };
  // One kind of application: fetched, logged and sent; an empty list of modes is not sent.
  auto update = [&](const char* what, const auto& list, bool skipEmpty) {
    // Only a fetch error is registered; a failed EditApplication is logged, yet the update counts
    // as a success.
    if (!list) {
      fetchErr = list.error();
      spdlog::error("<site-struct> error getting {}: {}", what, list.error().text());
    } else if (skipEmpty && list->empty()) {
      spdlog::warn("<site-struct> No {} to update, skipped", what);
    } else {
      spdlog::info("<site-struct>Updating {}{}", what, ListText(*list));
      spdlog::trace("<site-struct> {}", ListText(*list));
      send(*list);
    }
  };
  if (component == "timer") {
    update("timers", api->GetTimers(false), false);
  } else if (component == "shortcut") {
    update("shortcuts", api->GetShortcuts(false), false);
  } else {
    update("modes", api->GetModes(false), true);
  }
  registerUpdate(fetchErr);
}

void SiteStructIntegration::updateAllMorvexApps() {
  spdlog::info("<site-struct> Morvex apps full sync ");
  auto api = ApiForUpdate();
  if (!api) return;
  auto t = Tarsel();
  auto edit = [&](const tarsel::ApplicationContent& content) {
    MarkStart();
    auto r = t->EditApplication(content);
    if (!r) spdlog::error("<site-struct> tarsel error: {}", r.error().text());
    registerUpdate(r ? std::nullopt : std::optional<Error>(r.error()));
  };
  // Shortcuts, modes and timers are fetched in turn, and each successful fetch is one registered
  // edit. Fetch failures are logged but not registered. The trigger update runs in every case.
  if (auto s = api->GetShortcuts(false); !s) {
    spdlog::error("<site-struct> error getting shortcuts: {}", s.error().text());
  } else {
    edit(*s);
  }
  if (auto m = api->GetModes(false); !m) {
    spdlog::error("<site-struct> error getting modes: {}", m.error().text());
  } else if (m->empty()) {
    spdlog::warn("<site-struct> No modes to update, skipped");
  } else {
    edit(*m);
  }
  if (auto tm = api->GetTimers(false); !tm) {
    spdlog::error("<site-struct> error getting timers: {}", tm.error().text());
  } else {
    edit(*tm);
  }
  updateMorvexTriggers();
  spdlog::info("<site-struct> Morvex apps full sync Done");
}

void SiteStructIntegration::updateMorvexTriggers() {
  auto api = ApiForUpdate();
  if (!api) return;
  auto rooms = api->GetRooms(false);
  if (!rooms) {
    spdlog::error("<site-struct> TriggerUpdate can't failed to fetch rooms.Err: {}",
                  rooms.error().text());
    return;
  }
  MarkStart();
  spdlog::debug("<site-struct> Updating triggers ");
  // The room list itself is sent as the application content for triggers.
  auto r = Tarsel()->EditApplication(*rooms);
  if (!r) spdlog::error("<site-struct> Edit application error .Err: {}", r.error().text());
  registerUpdate(r ? std::nullopt : std::optional<Error>(r.error()));
}

void SiteStructIntegration::updateRooms() {
  auto api = ApiForUpdate();
  if (!api) return;
  auto rooms = api->GetRooms(false);
  if (!rooms) {
    spdlog::error("<site-struct> error getting rooms: {}", rooms.error().text());
    return;
  }
  auto t = Tarsel();
  // Every room is its own call and its own registered update.
  for (const auto& room : *rooms) {
    spdlog::debug("<site-struct> Updating room id = {} , name = {}", room.ID, room.Alias);
    MarkStart();
    auto r = t->EditRoom(room);
    if (!r) spdlog::error("<site-struct> tarsel error: {}", r.error().text());
    registerUpdate(r ? std::nullopt : std::optional<Error>(r.error()));
  }
}

void SiteStructIntegration::registerUpdate(const std::optional<Error>& err) {
  if (diagnostics) diagnostics->SiteStructureUpdated(err);
  lastUpdate.store(NowNs());
  // Only a caller that turns the flag from false to true starts a monitor. Assigning {} first
  // joins the previous thread, which has already cleared the flag.
  if (!isConfirmationMonitorRunning.exchange(true)) {
    std::lock_guard lk(monitorMu);
    monitor = {};  // the previous monitor has ended (its flag was cleared): join it
    monitor = std::jthread([this](std::stop_token st) { BatchMonitor(st); });
  }
}

void SiteStructIntegration::BatchMonitor(std::stop_token st) {
  spdlog::debug("<site-struct> starting batch monitor ");
  // For example, with batchingTime 1000 ms and monitorTick 1000 ms, the report goes out at the
  // first check more than 1 s after the last update, up to about 2 s after it.
  const int64_t quiet = std::chrono::nanoseconds(timings.batchingTime).count();
  for (;;) {
    int64_t seen = 0;
    for (;;) {
      seen = lastUpdate.load();
      if (NowNs() - seen > quiet && !syncOngoing.load()) break;
      // A stop during the wait clears the flag and returns without sending a report.
      if (!SleepFor(st, timings.monitorTick)) {
        isConfirmationMonitorRunning.store(false);
        return;
      }
    }
    spdlog::debug("<site-struct> sending confirmation ");
    // The report always says status "ok" with an empty error, whatever outcomes were registered.
    auto msg = zelk::NewStrMapMessage("evt.site.sync_report", "corvane",
                                      zelk::StrMap{{"status", "ok"}, {"error", ""}});
    if (mqt) (void)mqt->PublishToTopic(kSyncReportTopic, msg);
    isConfirmationMonitorRunning.store(false);
    // An update registered after the check above found this monitor still running and started
    // none: it gets its own report, from here unless a new monitor has taken over.
    if (lastUpdate.load() == seen || isConfirmationMonitorRunning.exchange(true)) return;
  }
}

}  // namespace corvane::integration
