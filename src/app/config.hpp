#pragma once
// The bridge's live configuration: the record of the configuration file, its loads for both
// backend generations, its save, and the active route table.
// Thread-safety: one internal lock guards the record; read several fields at once with
// Snapshot(), change them with Update(fn); the route table is handed out as an immutable
// snapshot (Routes()).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_file.hpp"
#include "app/endpoints.hpp"
#include "app/route_table.hpp"
#include "app/routes.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/hub_paths.hpp"
#include "utils/internet/connection_checker.hpp"
#include "utils/save_throttle.hpp"

namespace corvane::app {

class Lifecycle;

struct ConfigTimings {
  std::chrono::nanoseconds siteIdFilePoll = std::chrono::seconds(10);
  // Writes of each file that commands and report tasks ask for: at most one per interval.
  std::chrono::nanoseconds coalescedSaveEvery = std::chrono::seconds(30);
};

class Config {
 public:
  // The user-routes file lives beside the configuration file.
  Config(std::string configFilePath, Lifecycle& lifecycle, CloudEndpoints endpoints = {},
         HubPaths paths = {}, ConfigTimings timings = {},
         std::shared_ptr<Clock> clock = RealClock());
  // Writes what a coalesced save left waiting.
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::string& ConfigFilePath() const { return configFilePath_; }
  const std::string& UserRoutesFilePath() const { return routes_.UserRoutesFilePath(); }
  Lifecycle& AppLifecycle() const { return lifecycle_; }

  ConfigData Snapshot() const;
  void Update(const std::function<void(ConfigData&)>& change);

  // Single-field reads and writes for the common cases.
  std::string HubId() const;
  std::string CloudTopicPrefix() const;
  std::string SiteType() const;
  std::string EnvName() const;
  int BackendVersion() const;
  std::string AuthToken() const;
  void SetAuthToken(std::string token);
  std::optional<BrokerConfig> Broker(std::string_view name) const;

  // Start-up load: CONF_FAILED and the error when the file can't be read or decoded.
  Status LoadFile();
  // Loads of the CONF_LOADING state. LoadV1 waits for the site-id file (false stop: error).
  Status LoadV1(std::stop_token st = {});
  Status LoadV2();
  void ConfigureUrls();
  // Writes the file atomically, owner-only (it holds the broker password); skipped when the
  // record is what this object last wrote (ConfiguredBy/ConfiguredAt aside) since the file was
  // read.
  Status Save();
  // Save for changes that peers ask for (commands, report tasks): at once after a quiet interval,
  // else joined with the others of the interval into one write at its end (the result is then
  // ok; a failure is logged). No peer can make the daemon rewrite the file faster.
  Status SaveCoalesced();
  // Writes what coalesced saves of both files left waiting (before the process ends on purpose).
  Status FlushSaves();
  // A configuration update from a command or a report task: copies the set fields (non-empty
  // texts, non-zero version, positive interval); CloudTopicPrefix "reset" clears the prefix and
  // drops the user routes (saved at once). An unusable site id or interval refuses the whole
  // update and changes nothing. Does not save the configuration.
  Status ApplyUpdate(const ConfigData& update);
  internet::ConnectionCheckerConfig InternetConnectionCheckerCfg() const;

  // Route table.
  void ConfigureRoutes();
  Status ConfigureSingleRoute(Route& route) const;
  Status LoadUserRoutes() { return routes_.LoadUserRoutes(); }
  // Refused (nothing changes) when the table already holds kMaxUserRoutes user routes.
  Status AddUserRoute(Route route) { return routes_.AddUserRoute(std::move(route)); }
  // The error AddUserRoute would give now, so that a route is refused before it is activated.
  Status UserRouteRoom() const { return routes_.UserRouteRoom(); }
  void RemoveUserRoute(const Route& route) { routes_.RemoveUserRoute(route); }
  // Routes of an unknown type are never written; skipped when the file would not change.
  Status SaveUserRoutes();
  // SaveUserRoutes for changes that peers ask for, coalesced as SaveCoalesced.
  Status SaveUserRoutesCoalesced() { return routeSaves_.Request(); }
  std::shared_ptr<const std::vector<Route>> Routes() const { return routes_.Routes(); }
  void SetRoutes(std::vector<Route> routes) { routes_.SetRoutes(std::move(routes)); }

 private:
  // Reads and decodes the file over the record.
  Status ReadFile();
  Status WriteFile();
  void PublishFailure(std::string_view event, std::string_view info);

  const std::string configFilePath_;
  Lifecycle& lifecycle_;
  const CloudEndpoints endpoints_;
  const HubPaths paths_;
  const ConfigTimings timings_;

  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  ConfigData data_;
  RouteTable routes_;
  std::mutex saveMu_;  // one writer of the file at a time
  // What the last write put in the file, stamps left out; none after a read of the file.
  std::optional<std::string> written_;  // guarded by saveMu_
  // Last: they write through the members above until they are gone.
  SaveThrottle configSaves_;
  SaveThrottle routeSaves_;
};

}  // namespace corvane::app
