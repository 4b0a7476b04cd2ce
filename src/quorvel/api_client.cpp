/*
 * Keeps a cached copy of the site structure from the morvex service and keeps it current from that
 * service's event stream. Requests go out through the synchronous client, and answers come back on
 * a response topic built in the constructor. Full fetches fill the cache through SetCache. The
 * router thread started by StartNotifyRouter reads events, applies each to the cache in UpdateSite
 * and then fans it out to named subscriber channels. The cache and its device index are immutable
 * snapshots swapped together under cacheMu, the subscriber maps use a shared lock, and Stop ends
 * the router and unregisters its queue.
 */
#include "quorvel/api_client.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <spdlog/spdlog.h>

#include "utils/task.hpp"
#include "zelk/address.hpp"

namespace corvane::quorvel {
namespace {

// The components kept when apps sync is off; UpdateSite skips all others.
bool IsCoreComponent(const std::string& c) {
  return c == "area" || c == "device" || c == "thing" || c == "room";
}

// A JSON number cut to a whole number; nullopt for anything else.
std::optional<int32_t> WholeId(const Json& id) {
  if (id.is_number_integer() || id.is_number_unsigned() || id.is_number_float()) {
    // Truncation is toward zero: 12.9 gives 12 and -3.7 gives -3, while a value beyond the int32
    // range, such as 3e9, gives nullopt.
    double v = std::trunc(id.get<double>());
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

// The cache starts as an empty Site with its index, so the snapshot accessors return a non-null
// pointer before any load.
ApiClient::ApiClient(std::string id, std::shared_ptr<zelk::MqttTransport> transport,
                     ApiClientOptions opts, ApiClientTimings t)
    : clientID(std::move(id)),
      mqttTransport(std::move(transport)),
      sClient(mqttTransport, t.sync),
      options(std::move(opts)),
      timings(t),
      siteCache(std::make_shared<const Site>()),
      cacheIndex(std::make_shared<const DeviceIndex>()) {
  zelk::Address a;
  a.PayloadType = responsePayloadType;
  a.MsgType = "rsp";
  // Without a cloud service the response topic addresses this client as an app instance; with one,
  // it addresses the backend-service cloud resource at that service's address.
  if (options.cloudService.empty()) {
    a.ResourceType = "app";
    a.ResourceName = clientID;
    a.ResourceAddress = "1";
  } else {
    a.ResourceType = "cloud";
    a.ResourceName = "backend-service";
    a.ResourceAddress = options.cloudService;
  }
  responseTopic = a.Serialize();
}

ApiClient::~ApiClient() {
  Stop();
}

std::vector<std::string> ApiClient::FullFetchComponents() const {
  // With apps sync enabled, a full fetch adds shortcut, house, mode and service to the four core
  // components.
  if (options.isMorvAppsSyncEnabled) {
    return {"thing", "device", "room", "area", "shortcut", "house", "mode", "service"};
  }
  return {"thing", "device", "room", "area"};
}

Result<zelk::ZelkMessage> ApiClient::sendGetRequest(const std::vector<std::string>& components) {
  Request req;
  req.Cmd = "get";
  req.Param.emplace().Components = components;
  auto msg =
      zelk::NewMessage("cmd.pd7.request", "morvex", "object", zelk::ObjectValue(Encode(req)));
  msg.ResponseToTopic = responseTopic;
  msg.Source = clientID;
  return sClient.SendZelkWithTopicResponse(kMorvexCmdTopic, msg, responseTopic, "", "", 5, true);
}

Result<Response> ApiClient::FetchResponse(const std::vector<std::string>& components) {
  auto answer = sendGetRequest(components);
  if (!answer) return std::unexpected(answer.error());
  return ZelkToResponse(*answer);
}

SiteSnapshot ApiClient::CacheSnapshot() const {
  // Returns a shared pointer to an immutable Site, so a caller keeps a consistent view even after
  // the cache is replaced.
  std::lock_guard lk(cacheMu);
  return siteCache;
}

std::shared_ptr<const DeviceIndex> ApiClient::CacheIndex() const {
  std::lock_guard lk(cacheMu);
  return cacheIndex;
}

void ApiClient::SetCache(SiteSnapshot s) {
  // The index is built outside the lock and swapped in together with its cache, so readers never
  // see a cache paired with another cache's index; the callback runs after unlocking.
  auto index = std::make_shared<const DeviceIndex>(*s);
  {
    std::lock_guard lk(cacheMu);
    siteCache = std::move(s);
    cacheIndex = std::move(index);
  }
  if (options.onCacheChange) options.onCacheChange();
}

Result<SiteSnapshot> ApiClient::GetSite(bool fromCache) {
  if (fromCache) {
    // Reads the cache whatever isCacheEnabled says; ValidateAndReloadSiteCache may fetch once when
    // the cache has no structure.
    if (ValidateAndReloadSiteCache()) return CacheSnapshot();
    return Fail("cache is empty");
  }
  auto resp = FetchResponse(FullFetchComponents());
  if (!resp) return std::unexpected(resp.error());
  auto site = std::make_shared<const Site>(SiteFromResponse(*resp));
  // A direct fetch refreshes the cache only while caching is enabled, which ReloadSiteToCache
  // decides.
  if (isCacheEnabled.load()) SetCache(site);
  return SiteSnapshot(site);
}

template <class T, class Getter, class Member>
static Result<std::vector<T>> GetList(ApiClient& c, bool fromCache, const char* component,
                                      Getter fetch, Member member) {
  if (fromCache) {
    // The cached vector is copied out of the snapshot through the member pointer; a disabled
    // cache, or one still empty after a reload, gives "cache is empty".
    if (c.IsCacheEnabled() && c.ValidateAndReloadSiteCache()) return (*c.CacheSnapshot()).*member;
    return Fail("cache is empty");
  }
  return fetch(component);
}

Result<std::vector<Room>> ApiClient::GetRooms(bool fromCache) {
  return GetList<Room>(
      *this, fromCache, "room",
      [this](const char* c) -> Result<std::vector<Room>> {
        // A direct fetch asks for this one component and leaves the cache as it is.
        auto r = FetchResponse({c});
        if (!r) return std::unexpected(r.error());
        return r->GetRooms();
      },
      &Site::Rooms);
}

Result<std::vector<Shortcut>> ApiClient::GetShortcuts(bool fromCache) {
  return GetList<Shortcut>(
      *this, fromCache, "shortcut",
      [this](const char* c) -> Result<std::vector<Shortcut>> {
        auto r = FetchResponse({c});
        if (!r) return std::unexpected(r.error());
        return r->GetShortcuts();
      },
      &Site::Shortcuts);
}

Result<std::vector<Mode>> ApiClient::GetModes(bool fromCache) {
  return GetList<Mode>(
      *this, fromCache, "mode",
      [this](const char* c) -> Result<std::vector<Mode>> {
        auto r = FetchResponse({c});
        if (!r) return std::unexpected(r.error());
        return r->GetModes();
      },
      &Site::Modes);
}

Result<std::vector<Timer>> ApiClient::GetTimers(bool fromCache) {
  return GetList<Timer>(
      *this, fromCache, "timer",
      [this](const char* c) -> Result<std::vector<Timer>> {
        auto r = FetchResponse({c});
        if (!r) return std::unexpected(r.error());
        return r->GetTimers();
      },
      &Site::Timers);
}

Status ApiClient::ReloadSiteToCache(int attempts) {
  std::optional<Error> lastErr;
  SiteSnapshot loaded;
  const auto st = stopFlag.get_token();
  for (int i = 1; i <= attempts; ++i) {
    spdlog::debug("<QV-API> Reloading site into the cache.Attempt {}", i);
    auto resp = FetchResponse(FullFetchComponents());
    if (resp) {
      loaded = std::make_shared<const Site>(SiteFromResponse(*resp));
      lastErr.reset();
      spdlog::debug("<QV-API> Site loaded successfully");
      break;
    }
    lastErr = resp.error();
    spdlog::error("<QV-API> site sync error :{}", resp.error().text());
    // Pauses grow with the attempt number: with a one-second unit, three failed attempts wait 1 s,
    // 2 s and 3 s, including a wait after the final attempt.
    if (!SleepFor(st, timings.reloadPauseUnit * i)) break;  // stopped
  }
  // Any failure, including a stop, turns caching off; attempts of zero or less never fetch and
  // report "stopped".
  if (lastErr || !loaded) {
    isCacheEnabled.store(false);
    Error e = lastErr.value_or(Error("stopped"));
    spdlog::error("<QV-API>: {}", e.text());
    return std::unexpected(e);
  }
  SetCache(std::move(loaded));
  isCacheEnabled.store(true);
  spdlog::debug("<QV-API> Site info successfully loaded to cache");
  return {};
}

bool ApiClient::ValidateAndReloadSiteCache() {
  // At most one reload attempt is made, and the answer is whether the cache has structure
  // afterwards, so a failed reload returns false.
  if (CacheSnapshot()->HasStructure()) return true;
  spdlog::debug("<QV-API> Empty site cache.Reloading...");
  if (auto r = ReloadSiteToCache(1); !r) {
    spdlog::error("<QV-API> Error reloading cache: {}", r.error().text());
  }
  return CacheSnapshot()->HasStructure();
}

void ApiClient::UpdateSite(const Notify& n) {
  spdlog::trace("Command: {} & Component:{}", n.Cmd, n.Component);
  if (!options.isMorvAppsSyncEnabled && !IsCoreComponent(n.Component)) {
    spdlog::debug("Component skipped");
    return;
  }
  const std::string& comp = n.Component;
  // The lock is held for the whole update so it cannot interleave with SetCache or another
  // notification; changes go into a copy, leaving snapshots already handed out untouched.
  std::unique_lock lk(cacheMu);
  auto next = std::make_shared<Site>(*siteCache);
  bool changed = false;

  auto unreadable = [&] {
    spdlog::error("<QV-API> Can't read {} from the notification, cache unchanged", comp);
  };
  // Adds when no element with the id exists; `update` replaces or appends.
  auto apply = [&](auto rec, auto update) {
    if (!rec) {
      unreadable();
      return;
    }
    // A duplicate add, whose id already exists in the component, is ignored and leaves the cache
    // unchanged.
    if (n.Cmd == "add" && next->FindIndex(comp, rec->ID) != -1) return;
    ((*next).*update)(*rec);
    changed = true;
  };

  if (n.Cmd == "add" || n.Cmd == "edit") {
    const bool add = n.Cmd == "add";
    if (comp == "area") {
      apply(n.GetArea(), &Site::UpdateArea);
    } else if (comp == "room") {
      apply(n.GetRoom(), &Site::UpdateRoom);
    } else if (comp == "thing") {
      apply(n.GetThing(), &Site::UpdateThing);
    } else if (comp == "timer") {
      apply(n.GetTimer(), &Site::UpdateTimer);
    } else if (comp == "device") {
      apply(n.GetDevice(), &Site::UpdateDevice);
    } else if (comp == "shortcut" && (!add || options.isMorvAppsSyncEnabled)) {
      apply(n.GetShortcut(), &Site::UpdateShortcut);
    } else if (add) {
      spdlog::error("Unknown Component:{} cannot be added.", comp);
    } else {
      spdlog::error("Unknown component update occured. Report this as issue please");
    }
  } else if (n.Cmd == "delete") {
    // An Id of 42.0 deletes element 42; a string or null id leaves the cache unchanged.
    auto id = WholeId(n.Id);
    if (!id) {
      spdlog::error("<QV-API> {} delete without a numeric id, cache unchanged", comp);
    } else if (auto r = next->RemoveWithID(comp, *id); !r) {
      spdlog::error("{}", r.error().text());
    } else {
      changed = true;
      spdlog::info("{} with ID:{} is deleted", comp, *id);
    }
  }
  // Commands other than add, edit and delete, and updates that changed nothing, keep the old cache
  // and fire no callback.
  if (!changed) return;
  // The index changes with its cache, under the same lock.
  cacheIndex = std::make_shared<const DeviceIndex>(*next);
  siteCache = std::move(next);
  lk.unlock();
  if (options.onCacheChange) options.onCacheChange();
}

void ApiClient::AddNotifySubscriber(const std::string& name, std::shared_ptr<Chan<Notify>> ch,
                                    std::optional<NotifyFilter> filter) {
  std::unique_lock lk(notifChMux);
  // Registering a name again replaces its channel; passing no filter removes any earlier one, so
  // that subscriber gets every notification.
  notifySubChannels[name] = std::move(ch);
  if (filter) {
    subFilters[name] = *filter;
  } else {
    subFilters.erase(name);
  }
}

void ApiClient::FanOut(const Notify& n) {
  std::shared_lock lk(notifChMux);
  for (const auto& [name, ch] : notifySubChannels) {
    auto f = subFilters.find(name);
    // A filter passes only notifications that match both its Cmd and its Component.
    if (f != subFilters.end() && (f->second.Cmd != n.Cmd || f->second.Component != n.Component)) {
      continue;
    }
    // try_send keeps one slow subscriber from holding up the router; a full channel loses this
    // notification.
    if (!ch->try_send(n)) spdlog::warn("<QV-API> Send channel {} is blocked ", name);
  }
}

void ApiClient::StartNotifyRouter() {
  std::lock_guard lk(routerMu);
  // A second call while the router runs, or any call after Stop, does nothing.
  if (router.joinable() || stopFlag.stop_requested()) return;
  router = std::jthread([this](std::stop_token st) { RouterLoop(st); });
}

void ApiClient::Stop() {
  stopFlag.request_stop();
  std::jthread t;
  {
    std::lock_guard lk(routerMu);
    // The thread is moved out and joined outside routerMu, since RouterRun takes that lock to
    // publish its queue.
    t = std::move(router);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
  // A queue left registered and unread would hold up every delivery of the transport.
  std::shared_ptr<zelk::MessageCh> ch;
  {
    std::lock_guard lk(routerMu);
    ch = std::move(inMsgChan);
  }
  if (ch && mqttTransport) mqttTransport->UnregisterChannel(clientID, ch);
}

void ApiClient::RouterLoop(std::stop_token st) {
  isNotifyRouterStarted.store(true);
  const auto stopped = [&] { return st.stop_requested() || stopFlag.stop_requested(); };
  // Each pass runs on a fresh queue; a pass that ended through a fault or a closed queue is
  // restarted until stop is requested.
  while (!stopped()) {
    RouterRun(st);
    if (!stopped()) spdlog::info("<QV-API> Restarting notify router");
  }
  spdlog::info("<QV-API> Notify router stopped ");
}

void ApiClient::RouterRun(std::stop_token st) {
  // Holds up to ten messages and kMessageQueueBytes; it is published in inMsgChan before
  // registration so that Stop can unregister it.
  auto ch = std::make_shared<zelk::MessageCh>(10, zelk::kMessageQueueBytes);
  if (mqttTransport) {
    {
      std::lock_guard lk(routerMu);
      inMsgChan = ch;
    }
    mqttTransport->RegisterChannel(clientID, ch);
    if (auto r = mqttTransport->Subscribe(kMorvexEvtTopic); !r) {
      spdlog::error("<QV-API> error subscribing to the morvex event topic: {}", r.error().text());
    }
  }
  try {
    for (;;) {
      auto m = ch->recv(st);
      // A closed queue or a requested stop ends this pass.
      if (!m || stopFlag.stop_requested()) return;
      const zelk::MessagePtr& msg = *m;
      if (!msg || msg->Topic != kMorvexEvtTopic) continue;
      if (!msg->Payload) {
        spdlog::debug("<QV-API> Can't cast to Notify. Err:{}", "payload did not parse");
        continue;
      }
      auto n = ZelkToNotify(*msg->Payload);
      if (!n) {
        spdlog::debug("<QV-API> Can't cast to Notify. Err:{}", n.error().text());
        continue;
      }
      // Where the notification changes anything, the cache already reflects it by the time
      // subscribers receive it.
      UpdateSite(*n);
      FanOut(*n);
    }
  } catch (const std::exception& e) {
    // Logged and swallowed so that RouterLoop can restart the router.
    spdlog::error("<QV-API> notify router CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<QV-API> notify router CRASHED with error :{}", "unknown fault");
  }
}

}  // namespace corvane::quorvel
