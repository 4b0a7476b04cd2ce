#pragma once
// SiteStructIntegration keeps the cloud site-structure service a mirror of the hub's site:
// change notifications of the core service become single mutations, a full-sync answer
// replaces the cloud's devices, rooms, areas and things, and a quiet second after a burst of
// updates an "evt.site.sync_report" goes out on the local bus. It also owns the site API
// client, and publishes a DeviceIndex of its cache for the exchange's device look-ups.
//
// For the state machine: Start(), Reconfigure(...), Disable(), SiteSync("boot"), and
// SetBootSyncDoneHandler (called once a "boot" full sync has finished its four sync steps
// without error). For the exchange: DeviceIndex() and SiteSync.
// Thread-safety: every public member is safe from any thread. HandleMessage and the full sync
// run on the integration's message loop, one message at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/diagnostics.hpp"
#include "quorvel/api_client.hpp"
#include "quorvel/envelope.hpp"
#include "tarsel/client.hpp"
#include "utils/error.hpp"
#include "utils/shared_snapshot.hpp"
#include "zelk/transport.hpp"

namespace corvane::integration {

inline constexpr const char* kFullSyncResponseTopic = "pt:j1/mt:rsp/rt:app/rn:tarsel/ad:1";
inline constexpr const char* kSyncReportTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";
inline constexpr const char* kSiteStructClientId = "cv-site-struct";
inline constexpr const char* kSiteStructQueue = "site-struct";
inline constexpr size_t kSiteStructQueueSize = 50;

struct SiteStructTimings {
  // Quiet time after the last update before the sync report.
  std::chrono::milliseconds batchingTime{1000};
  // How often the batch monitor looks.
  std::chrono::milliseconds monitorTick{1000};
  // Overall limit of one request to the cloud service.
  std::chrono::milliseconds httpTimeout{30000};
  quorvel::ApiClientTimings api{};
};

class SiteStructIntegration {
 public:
  SiteStructIntegration(std::string baseUrl, std::shared_ptr<zelk::MqttTransport> mqt,
                        std::string hubId, std::string siteId,
                        std::shared_ptr<metrics::Diagnostics> diagnostics,
                        SiteStructTimings timings = {});
  ~SiteStructIntegration();
  SiteStructIntegration(const SiteStructIntegration&) = delete;
  SiteStructIntegration& operator=(const SiteStructIntegration&) = delete;

  void Start();
  void Disable();
  // Empty values leave the old setting; the token is never logged.
  void Reconfigure(const std::string& baseUrl, const std::string& hubId, const std::string& siteId,
                   const std::string& token);
  // Asks the core service for the whole site; the answer drives the full sync. Never fails.
  Status SiteSync(const std::string& mode);
  // The current device index, for the exchange's enrichment: a copy of the published pointer,
  // which never waits on a load or a rebuild. While there is no site to look in, a snapshot
  // with its SiteError: "quorvel api not initialized" before Start, "another cache loading proc
  // already running" while the cache loads, "empty cache,reloading" when the cache is empty
  // (the call then has the loader reload it, at most 11 times from a Start or Disable on), and
  // "site can't be loaded to cache,op skipped" once those reloads are spent. Never null.
  std::shared_ptr<const quorvel::DeviceIndex> DeviceIndex();
  // Changes whenever a new index is published: a reader keeps its copy while it stays the same.
  uint64_t DeviceIndexVersion() const { return publishedVersion.load(std::memory_order_acquire); }

  void SetBootSyncDoneHandler(std::function<void()> fn);

  // Called by the message loop; exposed for tests.
  void HandleMessage(const std::string& topic, const zelk::ZelkMessage* payload);
  // Which lists of a full-sync answer can be trusted.
  struct Present {
    bool devices = false, rooms = false, areas = false, things = false;
    bool modes = false, shortcuts = false, timers = false;
  };
  // Writes the site to the cloud; true when the four sync steps all succeeded.
  bool SendUpdate(const quorvel::Site& site, const Present& present);

 private:
  class Tasks;

  void MessageLoop(std::stop_token st, std::shared_ptr<zelk::MessageCh> ch);
  void HandleFullSyncAnswer(const zelk::ZelkMessage* payload);
  void HandleNotify(const zelk::ZelkMessage* payload);
  void UpdateApplication(const std::string& component);
  void updateAllMorvexApps();
  void updateMorvexTriggers();
  void updateRooms();
  void registerUpdate(const std::optional<Error>& err);
  void MarkStart();
  void BatchMonitor(std::stop_token st);
  // Stores what DeviceIndex() returns from now on, after any change of what it depends on.
  void PublishIndex();
  void LoaderLoop(std::stop_token st);
  void ReloadOnDemand();
  std::shared_ptr<tarsel::Client> Tarsel() const;
  std::shared_ptr<quorvel::ApiClient> Api() const;
  // The client, or null after logging that an update cannot go ahead without one.
  std::shared_ptr<quorvel::ApiClient> ApiForUpdate() const;

  const std::shared_ptr<zelk::MqttTransport> mqt;
  const std::shared_ptr<metrics::Diagnostics> diagnostics;
  const SiteStructTimings timings;
  const std::string clientId = kSiteStructClientId;

  mutable std::mutex refMu;  // guards the references below
  std::string baseUrl;
  std::string siteId;
  std::string hubId;
  std::shared_ptr<tarsel::Client> tarsel;
  std::shared_ptr<quorvel::ApiClient> morvApi;
  std::function<void()> bootSyncDone;

  std::mutex tokenMux;  // serialises Reconfigure
  tarsel::Option tarselOpts;

  std::atomic<bool> isRunning{false};
  std::atomic<bool> syncOngoing{false};
  std::atomic<bool> isConfirmationMonitorRunning{false};
  std::atomic<bool> isQuorvelApiLoadingSite{false};
  std::atomic<int> quorvelSiteReloadCounter{0};

  // The snapshots of "no site" that need no building.
  const std::shared_ptr<const quorvel::DeviceIndex> noApiIndex;
  const std::shared_ptr<const quorvel::DeviceIndex> loadingIndex;
  const std::shared_ptr<const quorvel::DeviceIndex> emptyCacheIndex;  // a reader wakes the loader
  const std::shared_ptr<const quorvel::DeviceIndex> reloadsSpentIndex;
  std::mutex publishMu;  // orders PublishIndex calls
  SharedSnapshot<quorvel::DeviceIndex> published;
  std::atomic<uint64_t> publishedVersion{1};
  std::atomic<uint32_t> loadWanted{0};  // set by a reader, taken by the loader
  std::atomic<int64_t> lastUpdate{0};   // steady clock, ns

  std::mutex pendingMu;
  std::map<std::string, std::string> pendingSyncs;  // request uid -> mode

  std::mutex loopMu;
  std::shared_ptr<zelk::MessageCh> msgStream;
  std::jthread loop;
  std::mutex monitorMu;
  std::jthread monitor;
  std::jthread loader;  // started with the message loop, under loopMu
  std::unique_ptr<Tasks> tasks;
};

}  // namespace corvane::integration
