/*
 * Maps ConfigData and its sections to JSON keys through record::Describe, and decodes and encodes
 * the configuration text. DecodeConfigText parses the text, with any parse error trimmed so quoted
 * input is not echoed. It decodes into a copy, then range-checks Forwarding, and replaces the
 * caller's record only when every step succeeds. UnknownConfigKeys reports keys that no descriptor
 * names, at the top level and one level into the sections. EncodeConfig writes the described
 * fields through a JsonWriter.
 */
#include "app/config_file.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "app/record_rules.hpp"
#include "client/topic_check.hpp"
#include "zelk/json_write.hpp"

namespace corvane::app {

using record::Field;

// The key strings here are the file's JSON keys, so renaming one changes what existing files
// decode to.
constexpr auto JsonFields(record::Tag<BrokerConfig>) {
  using B = BrokerConfig;
  return record::Describe("BrokerConfig", Field("Name", &B::Name), Field("Host", &B::Host),
                          Field("Port", &B::Port), Field("ClientId", &B::ClientId),
                          Field("Username", &B::Username), Field("Password", &B::Password),
                          Field("CertDir", &B::CertDir), Field("CleanSession", &B::CleanSession),
                          Field("RegistrationApiUrl", &B::RegistrationApiUrl),
                          Field("WellKnownRegistrationUrl", &B::WellKnownRegistrationUrl));
}

constexpr auto JsonFields(record::Tag<InternetConnectionCheckerSettings>) {
  using S = InternetConnectionCheckerSettings;
  return record::Describe("InternetConnectionChecker", Field("Network", &S::Network),
                          Field("Address", &S::Address), Field("Timeout", &S::Timeout));
}

constexpr auto JsonFields(record::Tag<ForwardingSettings>) {
  using F = ForwardingSettings;
  return record::Describe(
      "Forwarding", Field("Window", &F::Window), Field("QueueMessages", &F::QueueMessages),
      Field("QueueBytes", &F::QueueBytes), Field("SpoolDir", &F::SpoolDir),
      Field("SpoolBytes", &F::SpoolBytes), Field("HighPriority", &F::HighPriority),
      Field("MessageTtl", &F::MessageTtl));
}

namespace {

Status ReadBrokers(const record::Json& v, std::vector<BrokerConfig>& out, const record::Where& at) {
  return ReadObjects(v, out, at, "[]BrokerConfig", "BrokerConfig");
}

// All five ranges are inclusive and all are evaluated, but only the first failure in list order is
// returned. For example, Window 0 gives "Forwarding.Window must be between 1 and" followed by
// kMaxWindow.
Status CheckForwarding(const ForwardingSettings& f) {
  using F = ForwardingSettings;
  auto range = [](std::string_view key, int64_t v, int64_t lo, int64_t hi) -> Status {
    if (v >= lo && v <= hi) return {};
    return Fail(fmt::format("Forwarding.{} must be between {} and {}", key, lo, hi));
  };
  for (auto st : {range("Window", f.Window, 1, F::kMaxWindow),
                  range("QueueMessages", f.QueueMessages, 1, F::kMaxQueueMessages),
                  range("QueueBytes", f.QueueBytes, F::kMinQueueBytes, F::kMaxQueueBytes),
                  range("SpoolBytes", f.SpoolBytes, F::kMinSpoolBytes, F::kMaxSpoolBytes),
                  range("MessageTtl", f.MessageTtl, 0, F::kMaxMessageTtl)}) {
    if (!st) return st;
  }
  // An empty SpoolDir is accepted; a relative one such as "spool" is refused.
  if (!f.SpoolDir.empty() && f.SpoolDir.front() != '/')
    return Fail("Forwarding.SpoolDir must be an absolute path");
  for (const auto& filter : f.HighPriority) {
    if (!client::CheckTopicFilter(filter))
      return Fail("Forwarding.HighPriority must hold MQTT topic filters");
  }
  return {};
}

// What the parser expected, as it names it after "; expected ".
bool IsTokenName(std::string_view name) {
  // Only a tail that is exactly one of these names is kept, so no free text from the input
  // survives in the message.
  for (std::string_view t :
       {"true literal", "false literal", "null literal", "string literal", "number literal", "'['",
        "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"})
    if (name == t) return true;
  return false;
}

// Parse errors say where and what went wrong, without nlohmann's "[json.exception...]" prefix
// and without its "last read: '...'": the text it quotes may be the password.
Result<record::Json> ParseConfigText(std::string_view text) {
  auto j = record::Parse(text);
  if (j) return j;
  std::string what = j.error().text();
  auto close = what.find("] ");
  if (what.starts_with("[json.exception") && close != std::string::npos) what.erase(0, close + 2);
  if (auto quoted = what.find("; last read: "); quoted != std::string::npos) {
    constexpr std::string_view kExpected = "; expected ";
    auto expected = what.rfind(kExpected);
    std::string tail;
    // Requiring expected > quoted keeps only an "; expected " found after the quoted text; rfind
    // picks the last one.
    if (expected != std::string::npos && expected > quoted &&
        IsTokenName(std::string_view(what).substr(expected + kExpected.size())))
      tail = what.substr(expected);
    what.erase(quoted);
    what += tail;
  }
  return Fail(what);
}

}  // namespace

// Brokers is read by ReadBrokers. InternetConnectionChecker and Forwarding are read by
// ReadSection, and Forwarding carries record::kOmitDefault.
constexpr auto JsonFields(record::Tag<ConfigData>) {
  using D = ConfigData;
  using record::kNullWhenEmpty;
  return record::Describe(
      "Config", Field("Brokers", &D::Brokers, kNullWhenEmpty, ReadBrokers, nullptr),
      Field("LogFile", &D::LogFile), Field("LogLevel", &D::LogLevel),
      Field("CloudTopicPrefix", &D::CloudTopicPrefix), Field("SiteIdPath", &D::SiteIdPath),
      Field("HubIdPath", &D::HubIdPath), Field("CpuInfoPath", &D::CpuInfoPath),
      Field("ConfiguredBy", &D::ConfiguredBy), Field("ConfiguredAt", &D::ConfiguredAt),
      Field("HubId", &D::HubId), Field("BackendVersion", &D::BackendVersion),
      Field("HubRegistrationUrlV2", &D::HubRegistrationUrlV2),
      Field("SiteStructApiUrl", &D::SiteStructApiUrl), Field("EnvName", &D::EnvName),
      Field("SiteType", &D::SiteType), Field("PublicKeyStorePath", &D::PublicKeyStorePath),
      Field("HprInterval", &D::HprInterval), Field("HprEndpoint", &D::HprEndpoint),
      Field("FixedSiteStructureSynced", &D::FixedSiteStructureSynced),
      Field("InternetConnectionChecker", &D::InternetConnectionChecker, 0,
            ReadSection<InternetConnectionCheckerSettings>, nullptr),
      Field("Forwarding", &D::Forwarding, record::kOmitDefault, ReadSection<ForwardingSettings>,
            nullptr));
}

// -1 is accepted alongside 1 to kMaxHprInterval; 0, other negatives and kMaxHprInterval + 1 are
// refused.
bool UsableHprInterval(int64_t seconds) {
  return seconds == -1 || (seconds > 0 && seconds <= kMaxHprInterval);
}

bool IsValidSiteId(std::string_view id) {
  if (id.empty()) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    // The cast to unsigned char is needed because passing a negative char to std::isspace or
    // std::iscntrl is undefined.
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '+' || c == '#' || std::isspace(u) || std::iscntrl(u) || u == 0x7f;
  });
}

// Returns the first broker with that name, so later duplicates are never found. The pointer points
// into Brokers and is invalidated when the vector changes.
const BrokerConfig* ConfigData::FindBroker(std::string_view name) const {
  for (const auto& b : Brokers)
    if (b.Name == name) return &b;
  return nullptr;
}

BrokerConfig* ConfigData::FindBroker(std::string_view name) {
  for (auto& b : Brokers)
    if (b.Name == name) return &b;
  return nullptr;
}

Status DecodeConfig(const nlohmann::json& j, ConfigData& d) {
  // A JSON null succeeds and leaves the record as it was.
  if (j.is_null()) return {};
  if (auto st = ReadObject(j, d, "Config", record::ErrorStyle::kRecordNoValue); !st) return st;
  // Forwarding is checked only after the fields were written into d, so a failure here leaves d
  // partly changed; DecodeConfigText avoids this by working on a copy.
  return CheckForwarding(d.Forwarding);
}

Status DecodeConfigText(std::string_view text, ConfigData& data) {
  auto j = ParseConfigText(text);
  if (!j) return std::unexpected(j.error());
  // Decoded into a copy: a record that fails half way leaves the live one untouched.
  ConfigData d = data;
  if (auto st = DecodeConfig(*j, d); !st) return st;
  data = std::move(d);
  return {};
}

namespace {

template <class T>
void CollectUnknownKeys(const nlohmann::json& obj, const std::string& path,
                        std::vector<std::string>& out) {
  // A section that is not an object is skipped. Each key is reported with the path prefix, for
  // example "Brokers[0]." + "Foo" gives "Brokers[0].Foo".
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!record::IsKnownKey<T>(it.key())) out.push_back(path.empty() ? it.key() : path + it.key());
}

}  // namespace

std::vector<std::string> UnknownConfigKeys(const nlohmann::json& j) {
  std::vector<std::string> out;
  CollectUnknownKeys<ConfigData>(j, "", out);
  // A Brokers value that is not an array is not searched; keys nested deeper than these sections
  // are never reported.
  if (const auto* brokers = record::Find(j, "Brokers"); brokers && brokers->is_array()) {
    for (size_t i = 0; i < brokers->size(); ++i)
      CollectUnknownKeys<BrokerConfig>((*brokers)[i], fmt::format("Brokers[{}].", i), out);
  }
  if (const auto* s = record::Find(j, "InternetConnectionChecker"))
    CollectUnknownKeys<InternetConnectionCheckerSettings>(*s, "InternetConnectionChecker.", out);
  if (const auto* s = record::Find(j, "Forwarding"))
    CollectUnknownKeys<ForwardingSettings>(*s, "Forwarding.", out);
  return out;
}

// An encoding error is returned as is; WriteFile then writes nothing.
Result<std::string> EncodeConfig(const ConfigData& d) {
  zelk::JsonWriter w(1024);
  record::Write(w, d);
  return std::move(w).Finish();
}

}  // namespace corvane::app
