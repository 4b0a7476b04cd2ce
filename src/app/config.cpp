/*
 * Holds the bridge's live configuration record behind mu_ and writes it to disk. Readers copy
 * fields out under the lock; changes go through Update or ApplyUpdate, and neither one saves.
 * Direct saves (Save, SaveUserRoutes) call Superseded on their SaveThrottle before writing.
 * Coalesced saves go through the same two throttles, which call WriteFile and
 * routes_.SaveUserRoutes. Route configuration copies the prefix, site type and hub id under mu_
 * and works on the routes outside the lock.
 */
#include "app/config.hpp"
#include "utils/clock.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/host.hpp"
#include "utils/timefmt.hpp"

namespace corvane::app {

// The user-routes path comes from the config path's folder, so "/data/config.json" gives
// "/data/user_routes.json". A null clock falls back to RealClock. The throttles are declared last,
// so they are built after, and destroyed before, the members their callbacks use.
Config::Config(std::string configFilePath, Lifecycle& lifecycle, CloudEndpoints endpoints,
               HubPaths paths, ConfigTimings timings, std::shared_ptr<Clock> clock)
    : configFilePath_(std::move(configFilePath)),
      lifecycle_(lifecycle),
      endpoints_(std::move(endpoints)),
      paths_(std::move(paths)),
      timings_(timings),
      clock_(clock ? std::move(clock) : RealClock()),
      routes_((std::filesystem::path(configFilePath_).parent_path() / "user_routes.json").string(),
              clock_),
      configSaves_([this] { return WriteFile(); }, timings.coalescedSaveEvery, clock_),
      routeSaves_([this] { return routes_.SaveUserRoutes(); }, timings.coalescedSaveEvery, clock_) {
}

// The flush status is dropped because a destructor cannot return it.
Config::~Config() {
  (void)FlushSaves();
}

ConfigData Config::Snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

// change runs while mu_ is held, so it must not call Config methods that lock mu_ again;
// std::mutex is not recursive.
void Config::Update(const std::function<void(ConfigData&)>& change) {
  std::lock_guard lk(mu_);
  change(data_);
}

std::string Config::HubId() const {
  std::lock_guard lk(mu_);
  return data_.HubId;
}
std::string Config::CloudTopicPrefix() const {
  std::lock_guard lk(mu_);
  return data_.CloudTopicPrefix;
}
std::string Config::SiteType() const {
  std::lock_guard lk(mu_);
  return data_.SiteType;
}
std::string Config::EnvName() const {
  std::lock_guard lk(mu_);
  return data_.EnvName;
}
int Config::BackendVersion() const {
  std::lock_guard lk(mu_);
  return data_.BackendVersion;
}
std::string Config::AuthToken() const {
  std::lock_guard lk(mu_);
  return data_.AuthToken;
}
void Config::SetAuthToken(std::string token) {
  std::lock_guard lk(mu_);
  data_.AuthToken = std::move(token);
}
// Returns a copy so the caller holds nothing that points into data_ once the lock is released.
std::optional<BrokerConfig> Config::Broker(std::string_view name) const {
  std::lock_guard lk(mu_);
  if (const auto* b = data_.FindBroker(name)) return *b;
  return std::nullopt;
}

void Config::ConfigureUrls() {
  std::lock_guard lk(mu_);
  ApplyEndpointDefaults(data_, endpoints_, paths_);
}

Status Config::Save() {
  configSaves_.Superseded();
  return WriteFile();
}

Status Config::SaveCoalesced() {
  return configSaves_.Request();
}

Status Config::FlushSaves() {
  Status config = configSaves_.Flush();
  Status routes = routeSaves_.Flush();
  // Both flushes always run; the config error wins, and the routes status is returned only when
  // the config flush succeeded.
  return config ? routes : config;
}

Status Config::SaveUserRoutes() {
  routeSaves_.Superseded();
  return routes_.SaveUserRoutes();
}

// Locks saveMu_ before mu_. mu_ is released before the disk write, so readers are not blocked
// during I/O. The comparison leaves out ConfiguredBy and ConfiguredAt, so a save whose only change
// would be a new timestamp is skipped.
Status Config::WriteFile() {
  std::lock_guard saving(saveMu_);
  Result<std::string> text;
  Result<std::string> content;
  {
    std::lock_guard lk(mu_);
    ConfigData unstamped = data_;
    unstamped.ConfiguredBy.clear();
    unstamped.ConfiguredAt.clear();
    content = EncodeConfig(unstamped);
    if (content && written_ == *content) {
      spdlog::debug("<conf> Configs unchanged , {} is not rewritten", configFilePath_);
      return {};
    }
    // The stamps go into data_ itself, so the live record also carries them after a write.
    data_.ConfiguredBy = "auto";
    data_.ConfiguredAt = FormatRfc3339(clock_->WallNow());
    text = EncodeConfig(data_);
  }
  spdlog::info("<conf> Saving configs to file {} ", configFilePath_);
  // An encoding error becomes the returned status, and no file is touched.
  Status st =
      text ? WriteFileAtomic(configFilePath_, *text, 0600) : Status(std::unexpected(text.error()));
  if (!st) {
    spdlog::error("Can't save configs to file . Error : {}", st.error());
    // Clearing written_ means the next save cannot be skipped as unchanged after a failed write.
    written_.reset();
  } else if (content) {
    written_ = std::move(*content);
  }
  return st;
}

// Both checks run before Update, so a refused update leaves data_ untouched. An HprInterval of 0
// or below counts as unset and is neither checked nor copied.
Status Config::ApplyUpdate(const ConfigData& u) {
  if (u.HprInterval > 0 && !UsableHprInterval(u.HprInterval))
    return Fail(
        fmt::format("HprInterval {} is out of range (1 to {} s)", u.HprInterval, kMaxHprInterval));
  if (!u.CloudTopicPrefix.empty() && u.CloudTopicPrefix != "reset" &&
      !IsValidSiteId(u.CloudTopicPrefix))
    return Fail(
        "CloudTopicPrefix is not a usable site id (wildcards, \"/\", blanks or control "
        "characters)");
  bool reset = false;
  Update([&](ConfigData& d) {
    if (!u.LogLevel.empty()) d.LogLevel = u.LogLevel;
    if (u.BackendVersion != 0) d.BackendVersion = u.BackendVersion;
    if (!u.HubRegistrationUrlV2.empty()) d.HubRegistrationUrlV2 = u.HubRegistrationUrlV2;
    if (!u.SiteStructApiUrl.empty()) d.SiteStructApiUrl = u.SiteStructApiUrl;
    if (u.CloudTopicPrefix == "reset") {
      d.CloudTopicPrefix.clear();
      reset = true;
    } else if (!u.CloudTopicPrefix.empty()) {
      d.CloudTopicPrefix = u.CloudTopicPrefix;
    }
    if (!u.EnvName.empty()) d.EnvName = u.EnvName;
    if (!u.SiteType.empty()) d.SiteType = u.SiteType;
    if (u.HprInterval > 0) d.HprInterval = u.HprInterval;
    if (!u.HprEndpoint.empty()) d.HprEndpoint = u.HprEndpoint;
  });
  // The dropped routes are saved after Update returns, outside mu_.
  if (reset) {
    routes_.DropUserRoutes();
    (void)SaveUserRoutes();
  }
  return {};
}

internet::ConnectionCheckerConfig Config::InternetConnectionCheckerCfg() const {
  InternetConnectionCheckerSettings s;
  {
    std::lock_guard lk(mu_);
    s = data_.InternetConnectionChecker;
  }
  return ConnectionCheckerFrom(s);
}

// Copies prefix and hub id under mu_ and configures the route without holding the lock.
Status Config::ConfigureSingleRoute(Route& route) const {
  std::string prefix, hubId;
  {
    std::lock_guard lk(mu_);
    prefix = data_.CloudTopicPrefix;
    hubId = data_.HubId;
  }
  return app::ConfigureSingleRoute(route, prefix, hubId);
}

void Config::ConfigureRoutes() {
  std::string prefix, siteType, hubId;
  {
    std::lock_guard lk(mu_);
    prefix = data_.CloudTopicPrefix;
    siteType = data_.SiteType;
    hubId = data_.HubId;
  }
  routes_.Configure(prefix, siteType, hubId);
}

}  // namespace corvane::app
