#pragma once
// Client of the core service's site API: fetches site components with "cmd.pd7.request",
// keeps a cached Site, and keeps the cache current from the service's change notifications
// (the notify router).
// Thread-safety: every public member is safe from any thread. The cache is replaced as a whole
// (copy, change, swap) so a reader's snapshot never shows a half-applied change; each new cache
// comes with a new DeviceIndex of it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/device_index.hpp"
#include "quorvel/envelope.hpp"
#include "quorvel/site.hpp"
#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "zelk/sync_client.hpp"
#include "zelk/transport.hpp"

namespace corvane::quorvel {

inline constexpr const char* kMorvexCmdTopic = "pt:j1/mt:cmd/rt:app/rn:morvex/ad:1";
inline constexpr const char* kMorvexEvtTopic = "pt:j1/mt:evt/rt:app/rn:morvex/ad:1";

struct ApiClientTimings {
  // A failed reload attempt i is followed by a pause of i units.
  std::chrono::milliseconds reloadPauseUnit{5000};
  // Answers are awaited 5 of the request client's seconds.
  zelk::SyncClientTimings sync{};
};

struct ApiClientOptions {
  // When set, answers are asked for on "rt:cloud/rn:backend-service/ad:<cloudService>".
  std::string cloudService;
  // Widens the cache to shortcuts, house, modes and services.
  bool isMorvAppsSyncEnabled = false;
  // Called after every change of the cache (and of its index), outside the cache's lock.
  std::function<void()> onCacheChange = nullptr;
};

using SiteSnapshot = std::shared_ptr<const Site>;

class ApiClient {
 public:
  ApiClient(std::string clientID, std::shared_ptr<zelk::MqttTransport> transport,
            ApiClientOptions options = {}, ApiClientTimings timings = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // From the cache: the cached site (reloaded once when empty), or "cache is empty".
  // Fresh: asks the core service; replaces the cache when the cache is enabled.
  Result<SiteSnapshot> GetSite(bool fromCache);
  Result<std::vector<Room>> GetRooms(bool fromCache);
  Result<std::vector<Shortcut>> GetShortcuts(bool fromCache);
  Result<std::vector<Mode>> GetModes(bool fromCache);
  Result<std::vector<Timer>> GetTimers(bool fromCache);

  Status ReloadSiteToCache(int attempts);
  bool ValidateAndReloadSiteCache();

  // Starts the notify router and returns at once; Stop ends it (the client is not restarted).
  void StartNotifyRouter();
  void Stop();

  // Applies one notification to the cache.
  void UpdateSite(const Notify& n);

  // Registers a subscriber queue for notifications, with an optional filter.
  void AddNotifySubscriber(const std::string& name, std::shared_ptr<Chan<Notify>> ch,
                           std::optional<NotifyFilter> filter = std::nullopt);

  // The current cache, whatever its state (never null).
  SiteSnapshot CacheSnapshot() const;
  // The device index of the current cache (never null, never a "no site" one).
  std::shared_ptr<const DeviceIndex> CacheIndex() const;
  bool IsCacheEnabled() const { return isCacheEnabled.load(); }
  const std::string& ResponseTopic() const { return responseTopic; }

 private:
  Result<zelk::ZelkMessage> sendGetRequest(const std::vector<std::string>& components);
  Result<Response> FetchResponse(const std::vector<std::string>& components);
  std::vector<std::string> FullFetchComponents() const;
  void SetCache(SiteSnapshot s);
  void RouterLoop(std::stop_token st);
  void RouterRun(std::stop_token st);
  void FanOut(const Notify& n);

  const std::string clientID;
  const std::shared_ptr<zelk::MqttTransport> mqttTransport;
  zelk::SyncClient sClient;
  const ApiClientOptions options;
  const ApiClientTimings timings;
  const std::string responsePayloadType = "j1";
  std::string responseTopic;

  mutable std::mutex cacheMu;
  SiteSnapshot siteCache;                         // guarded by cacheMu
  std::shared_ptr<const DeviceIndex> cacheIndex;  // of siteCache; guarded by cacheMu
  std::atomic<bool> isCacheEnabled{false};

  std::shared_mutex notifChMux;  // guards the two subscriber maps
  std::map<std::string, std::shared_ptr<Chan<Notify>>> notifySubChannels;
  std::map<std::string, NotifyFilter> subFilters;

  std::stop_source stopFlag;  // also cuts reload pauses short
  std::atomic<bool> isNotifyRouterStarted{false};
  std::mutex routerMu;
  std::jthread router;
  // The router's queue on the transport. Every client of one integration registers under the
  // same name, so Stop removes only this very queue: a client stopped late (its reload still
  // running) must not take away its successor's.
  std::shared_ptr<zelk::MessageCh> inMsgChan;  // guarded by routerMu
};

}  // namespace corvane::quorvel
