#pragma once
// The bridge's configuration record, its loads for both backend generations, its save, and the
// active route table.
// Thread-safety: one internal lock guards the record; read several fields at once with
// Snapshot(), change them with Update(fn); the route table is handed out as an immutable
// snapshot (Routes()).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.hpp"
#include "utils/duration.hpp"
#include "utils/error.hpp"
#include "utils/hub_paths.hpp"
#include "utils/internet/connection_checker.hpp"

namespace corvane::app {

class Lifecycle;

inline constexpr std::string_view kLocalBroker = "local";
inline constexpr std::string_view kAwsIotBroker = "awsiot";

struct BrokerConfig {
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string ClientId;
  std::string Username;
  std::string Password;
  std::string CertDir;
  bool CleanSession = false;
  std::string RegistrationApiUrl;
  std::string WellKnownRegistrationUrl;

  friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

// Settings of the internet connection checker as the file holds them (all texts).
struct InternetConnectionCheckerSettings {
  std::string Network;
  std::string Address;
  std::string Timeout;  // duration text, "5s"

  friend bool operator==(const InternetConnectionCheckerSettings&,
                         const InternetConnectionCheckerSettings&) = default;
};

// How the exchange forwards, per direction: QoS 1 publishes in flight at once, and the bounds
// of its queues (messages waiting while the link is slow or down; the oldest go first).
struct ForwardingSettings {
  static constexpr int kDefaultWindow = 32;
  static constexpr int kDefaultQueueMessages = 2000;
  static constexpr int64_t kDefaultQueueBytes = int64_t{4} << 20;
  static constexpr int kMaxWindow = 1000;
  static constexpr int kMaxQueueMessages = 100000;
  static constexpr int64_t kMinQueueBytes = int64_t{64} << 10;
  static constexpr int64_t kMaxQueueBytes = int64_t{256} << 20;

  int Window = kDefaultWindow;
  int QueueMessages = kDefaultQueueMessages;
  int64_t QueueBytes = kDefaultQueueBytes;

  friend bool operator==(const ForwardingSettings&, const ForwardingSettings&) = default;
};

// The stored fields, in file order, plus AuthToken which is never stored.
struct ConfigData {
  std::vector<BrokerConfig> Brokers;
  std::string LogFile;
  std::string LogLevel;
  std::string CloudTopicPrefix;  // site id; empty: not paired
  std::string SiteIdPath;
  std::string HubIdPath;
  std::string CpuInfoPath;
  std::string ConfiguredBy;
  std::string ConfiguredAt;
  std::string HubId;
  int BackendVersion = 0;  // 0: detect at start
  std::string HubRegistrationUrlV2;
  std::string SiteStructApiUrl;
  std::string EnvName;  // "beta" or "prod"
  std::string SiteType;
  std::string PublicKeyStorePath;
  int64_t HprInterval = 0;  // seconds
  std::string HprEndpoint;
  bool FixedSiteStructureSynced = false;
  InternetConnectionCheckerSettings InternetConnectionChecker;
  ForwardingSettings Forwarding;  // stored only when it differs from the defaults
  std::string AuthToken;          // not stored

  // The entry named `name` ("local", "awsiot"), or null.
  const BrokerConfig* FindBroker(std::string_view name) const;
  BrokerConfig* FindBroker(std::string_view name);
};

// Cloud endpoints per environment (settings of the build, overridable for tests).
struct CloudEndpoints {
  std::string registryBeta = "https://hub-registry.beta.corvane-cloud.net";
  std::string registryProd = "https://hub-registry.corvane-cloud.net";
  std::string siteStructBeta = "https://site-struct.beta.corvane-cloud.net/";
  std::string siteStructProd = "https://site-struct.corvane-cloud.net/";
  // Host name of the beta environment's cloud broker; only used to tell the environments apart.
  std::string betaBrokerHost = "iot-beta.corvane-cloud.net";
};

// Longest hub report interval in seconds (30 days); a longer one is refused wherever an interval
// enters, since the report timer can't count that far.
inline constexpr int64_t kMaxHprInterval = int64_t{30} * 24 * 3600;

// An interval that can drive the periodic report: 1 to kMaxHprInterval seconds, or -1 (off).
bool UsableHprInterval(int64_t seconds);

// Most user routes the table holds; each one is a subscription and part of every rewrite of the
// user-routes file.
inline constexpr size_t kMaxUserRoutes = 200;

struct ConfigTimings {
  std::chrono::nanoseconds siteIdFilePoll = std::chrono::seconds(10);
};

// A site id that can serve as the cloud topic prefix: not empty, and without wildcards, level
// separators, blanks or control characters, any of which would change what the hub subscribes to.
bool IsValidSiteId(std::string_view id);

// Decodes a configuration object over `data`: missing keys and nulls leave fields unchanged,
// unknown keys are ignored, keys match exactly and then case-insensitively, wrong types fail.
Status DecodeConfig(const nlohmann::json& j, ConfigData& data);
// The same over the file's text: a parse error or a failed decode leaves `data` untouched.
Status DecodeConfigText(std::string_view text, ConfigData& data);
// Compact JSON, keys in file order; AuthToken left out.
Result<std::string> EncodeConfig(const ConfigData& data);

class Config {
 public:
  // NewConfig: the user-routes file lives beside the configuration file.
  Config(std::string configFilePath, Lifecycle& lifecycle, CloudEndpoints endpoints = {},
         HubPaths paths = {}, ConfigTimings timings = {});
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::string& ConfigFilePath() const { return configFilePath_; }
  const std::string& UserRoutesFilePath() const { return userRoutesFilePath_; }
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
  // Writes the file atomically, owner-only (it holds the broker password).
  Status Save();
  // A configuration update from a command or a report task: copies the set fields (non-empty
  // texts, non-zero version, positive interval); CloudTopicPrefix "reset" clears the prefix and
  // drops the user routes (saved at once). An unusable site id or interval refuses the whole
  // update and changes nothing. Does not save the configuration.
  Status ApplyUpdate(const ConfigData& update);
  internet::ConnectionCheckerConfig InternetConnectionCheckerCfg() const;

  // Route table.
  void ConfigureRoutes();
  Status ConfigureSingleRoute(Route& route) const;
  Status LoadUserRoutes();
  // Refused (nothing changes) when the table already holds kMaxUserRoutes user routes.
  Status AddUserRoute(Route route);
  // The error AddUserRoute would give now, so that a route is refused before it is activated.
  Status UserRouteRoom() const;
  void RemoveUserRoute(const Route& route);
  Status SaveUserRoutes();
  std::shared_ptr<const std::vector<Route>> Routes() const;
  void SetRoutes(std::vector<Route> routes);

 private:
  // Reads and decodes the file over the record.
  Status ReadFile();
  void PublishFailure(std::string_view event, std::string_view info);
  void ConfigureUrlsLocked(ConfigData& d) const;
  static bool HasCertificate(const BrokerConfig& b);

  const std::string configFilePath_;
  const std::string userRoutesFilePath_;
  Lifecycle& lifecycle_;
  const CloudEndpoints endpoints_;
  const HubPaths paths_;
  const ConfigTimings timings_;

  mutable std::mutex mu_;
  ConfigData data_;
  std::shared_ptr<const std::vector<Route>> routes_;
  std::mutex saveMu_;  // one writer of the files at a time
};

}  // namespace corvane::app
