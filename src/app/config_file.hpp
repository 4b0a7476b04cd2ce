#pragma once
// The configuration file: its record, the checks of the values that enter it, and its codec.
// Thread-safety: plain values and free functions; Config guards the live record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/record.hpp"

namespace corvane::app {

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
  // With the window's byte bound (256 KiB), enough for a link 200 ms away at full speed.
  static constexpr int kDefaultWindow = 1000;
  static constexpr int kDefaultQueueMessages = 2000;
  static constexpr int64_t kDefaultQueueBytes = int64_t{4} << 20;
  static constexpr int kMaxWindow = 1000;
  static constexpr int kMaxQueueMessages = 100000;
  static constexpr int64_t kMinQueueBytes = int64_t{64} << 10;
  static constexpr int64_t kMaxQueueBytes = int64_t{256} << 20;

  static constexpr int64_t kDefaultSpoolBytes = int64_t{16} << 20;
  static constexpr int64_t kMinSpoolBytes = int64_t{1} << 20;
  static constexpr int64_t kMaxSpoolBytes = int64_t{1} << 30;
  static constexpr int64_t kDefaultMessageTtl = 86400;
  static constexpr int64_t kMaxMessageTtl = 30 * 86400;

  // The alarm routes: their messages go first and are dropped last.
  static std::vector<std::string> DefaultHighPriority() {
    return {"pt:j1/mt:evt/rt:app/rn:alarm_service/+", "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_fire/+",
            "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_heat/+", "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_gas/+"};
  }

  int Window = kDefaultWindow;
  int QueueMessages = kDefaultQueueMessages;
  int64_t QueueBytes = kDefaultQueueBytes;
  // Held messages go to disk there (empty: in memory only), within SpoolBytes.
  std::string SpoolDir;
  int64_t SpoolBytes = kDefaultSpoolBytes;
  // Local topic filters of the messages that go first (alarms).
  std::vector<std::string> HighPriority = DefaultHighPriority();
  // Seconds a held message may wait before it is dropped instead of sent (0: for ever).
  int64_t MessageTtl = kDefaultMessageTtl;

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

// Longest hub report interval in seconds (30 days); a longer one is refused wherever an interval
// enters, since the report timer can't count that far.
inline constexpr int64_t kMaxHprInterval = int64_t{30} * 24 * 3600;

// An interval that can drive the periodic report: 1 to kMaxHprInterval seconds, or -1 (off).
bool UsableHprInterval(int64_t seconds);

// A site id that can serve as the cloud topic prefix: not empty, and without wildcards, level
// separators, blanks or control characters, any of which would change what the hub subscribes to.
bool IsValidSiteId(std::string_view id);

// Decodes a configuration object over `data`: missing keys and nulls leave fields unchanged,
// unknown keys are ignored, keys match exactly and then case-insensitively, wrong types fail.
// Errors name the key and the type wanted, never the value (it may be the password).
Status DecodeConfig(const nlohmann::json& j, ConfigData& data);
// The same over the file's text: a parse error or a failed decode leaves `data` untouched. A
// parse error says where and what went wrong without quoting the text.
Status DecodeConfigText(std::string_view text, ConfigData& data);
// The keys of a configuration object that match no field (nor any field ignoring case), as
// paths: "Brokers[1].Pasword", "Fowarding". Only the keys, never their values.
std::vector<std::string> UnknownConfigKeys(const nlohmann::json& j);
// Compact JSON, keys in file order; AuthToken left out.
Result<std::string> EncodeConfig(const ConfigData& data);

}  // namespace corvane::app
