#include "app/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app/json_read.hpp"
#include "app/lifecycle.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"
#include "utils/textfmt.hpp"
#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::app {
namespace {

using jsonread::Read;

// Parse errors without nlohmann's "[json.exception...]" prefix.
Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    if (what.starts_with("[json.exception") && close != std::string::npos) what.erase(0, close + 2);
    return Fail(what);
  }
}

Status DecodeBroker(const nlohmann::json& j, BrokerConfig& b) {
  constexpr std::string_view kRec = "BrokerConfig";
  if (!j.is_object()) return jsonread::TypeError(kRec, "", j, "BrokerConfig");
  for (auto st :
       {Read(j, kRec, "Name", b.Name), Read(j, kRec, "Host", b.Host), Read(j, kRec, "Port", b.Port),
        Read(j, kRec, "ClientId", b.ClientId), Read(j, kRec, "Username", b.Username),
        Read(j, kRec, "Password", b.Password), Read(j, kRec, "CertDir", b.CertDir),
        Read(j, kRec, "CleanSession", b.CleanSession),
        Read(j, kRec, "RegistrationApiUrl", b.RegistrationApiUrl),
        Read(j, kRec, "WellKnownRegistrationUrl", b.WellKnownRegistrationUrl)}) {
    if (!st) return st;
  }
  return {};
}

void WriteBroker(zelk::JsonWriter& w, const BrokerConfig& b) {
  w.BeginObject()
      .Field("Name", b.Name)
      .Field("Host", b.Host)
      .Field("Port", b.Port)
      .Field("ClientId", b.ClientId)
      .Field("Username", b.Username)
      .Field("Password", b.Password)
      .Field("CertDir", b.CertDir)
      .Field("CleanSession", b.CleanSession)
      .Field("RegistrationApiUrl", b.RegistrationApiUrl)
      .Field("WellKnownRegistrationUrl", b.WellKnownRegistrationUrl)
      .EndObject();
}

// Equal up to what loading computes or stamps (Type, RemotePrefix, AddedAt).
bool IsCopyOf(const Route& a, const Route& b) {
  return a.TypeName == b.TypeName && a.Topic == b.Topic && a.ReplaceTopic == b.ReplaceTopic &&
         a.CloudPrefixType == b.CloudPrefixType && a.RemoteQos == b.RemoteQos &&
         a.LocalQos == b.LocalQos && a.BasicIngestion == b.BasicIngestion &&
         a.TargetRuleName == b.TargetRuleName && a.IsDefault == b.IsDefault && a.Group == b.Group;
}

}  // namespace

bool UsableHprInterval(int64_t seconds) {
  return seconds == -1 || (seconds > 0 && seconds <= kMaxHprInterval);
}

bool IsValidSiteId(std::string_view id) {
  if (id.empty()) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '+' || c == '#' || std::isspace(u) || std::iscntrl(u) || u == 0x7f;
  });
}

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

namespace {

Status DecodeForwarding(const nlohmann::json& j, ForwardingSettings& f) {
  constexpr std::string_view kRec = "Forwarding";
  const auto* v = jsonread::Find(j, kRec);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return jsonread::TypeError("Config", kRec, *v, "object");
  for (auto st :
       {Read(*v, kRec, "Window", f.Window), Read(*v, kRec, "QueueMessages", f.QueueMessages),
        Read(*v, kRec, "QueueBytes", f.QueueBytes)}) {
    if (!st) return st;
  }
  using F = ForwardingSettings;
  auto range = [](std::string_view key, int64_t v, int64_t lo, int64_t hi) -> Status {
    if (v >= lo && v <= hi) return {};
    return Fail(fmt::format("Forwarding.{} must be between {} and {}, not {}", key, lo, hi, v));
  };
  for (auto st : {range("Window", f.Window, 1, F::kMaxWindow),
                  range("QueueMessages", f.QueueMessages, 1, F::kMaxQueueMessages),
                  range("QueueBytes", f.QueueBytes, F::kMinQueueBytes, F::kMaxQueueBytes)}) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

Status DecodeConfig(const nlohmann::json& j, ConfigData& d) {
  constexpr std::string_view kRec = "Config";
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonread::TypeError(kRec, "", j, "Config");
  if (const auto* v = jsonread::Find(j, "Brokers"); v && !v->is_null()) {
    if (!v->is_array()) return jsonread::TypeError(kRec, "Brokers", *v, "[]BrokerConfig");
    std::vector<BrokerConfig> brokers(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      if ((*v)[i].is_null()) continue;
      if (auto st = DecodeBroker((*v)[i], brokers[i]); !st) return st;
    }
    d.Brokers = std::move(brokers);
  }
  for (auto st :
       {Read(j, kRec, "LogFile", d.LogFile), Read(j, kRec, "LogLevel", d.LogLevel),
        Read(j, kRec, "CloudTopicPrefix", d.CloudTopicPrefix),
        Read(j, kRec, "SiteIdPath", d.SiteIdPath), Read(j, kRec, "HubIdPath", d.HubIdPath),
        Read(j, kRec, "CpuInfoPath", d.CpuInfoPath), Read(j, kRec, "ConfiguredBy", d.ConfiguredBy),
        Read(j, kRec, "ConfiguredAt", d.ConfiguredAt), Read(j, kRec, "HubId", d.HubId),
        Read(j, kRec, "BackendVersion", d.BackendVersion),
        Read(j, kRec, "HubRegistrationUrlV2", d.HubRegistrationUrlV2),
        Read(j, kRec, "SiteStructApiUrl", d.SiteStructApiUrl), Read(j, kRec, "EnvName", d.EnvName),
        Read(j, kRec, "SiteType", d.SiteType),
        Read(j, kRec, "PublicKeyStorePath", d.PublicKeyStorePath),
        Read(j, kRec, "HprInterval", d.HprInterval), Read(j, kRec, "HprEndpoint", d.HprEndpoint),
        Read(j, kRec, "FixedSiteStructureSynced", d.FixedSiteStructureSynced)}) {
    if (!st) return st;
  }
  if (const auto* v = jsonread::Find(j, "InternetConnectionChecker"); v && !v->is_null()) {
    constexpr std::string_view kIcc = "InternetConnectionChecker";
    if (!v->is_object()) return jsonread::TypeError(kRec, kIcc, *v, "object");
    auto& icc = d.InternetConnectionChecker;
    for (auto st : {Read(*v, kIcc, "Network", icc.Network), Read(*v, kIcc, "Address", icc.Address),
                    Read(*v, kIcc, "Timeout", icc.Timeout)}) {
      if (!st) return st;
    }
  }
  return DecodeForwarding(j, d.Forwarding);
}

Result<std::string> EncodeConfig(const ConfigData& d) {
  zelk::JsonWriter w(1024);
  w.BeginObject().Key("Brokers");
  if (d.Brokers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& b : d.Brokers) WriteBroker(w, b);
    w.EndArray();
  }
  w.Field("LogFile", d.LogFile)
      .Field("LogLevel", d.LogLevel)
      .Field("CloudTopicPrefix", d.CloudTopicPrefix)
      .Field("SiteIdPath", d.SiteIdPath)
      .Field("HubIdPath", d.HubIdPath)
      .Field("CpuInfoPath", d.CpuInfoPath)
      .Field("ConfiguredBy", d.ConfiguredBy)
      .Field("ConfiguredAt", d.ConfiguredAt)
      .Field("HubId", d.HubId)
      .Field("BackendVersion", d.BackendVersion)
      .Field("HubRegistrationUrlV2", d.HubRegistrationUrlV2)
      .Field("SiteStructApiUrl", d.SiteStructApiUrl)
      .Field("EnvName", d.EnvName)
      .Field("SiteType", d.SiteType)
      .Field("PublicKeyStorePath", d.PublicKeyStorePath)
      .Key("HprInterval")
      .Int(d.HprInterval)
      .Field("HprEndpoint", d.HprEndpoint)
      .Field("FixedSiteStructureSynced", d.FixedSiteStructureSynced)
      .Key("InternetConnectionChecker")
      .BeginObject()
      .Field("Network", d.InternetConnectionChecker.Network)
      .Field("Address", d.InternetConnectionChecker.Address)
      .Field("Timeout", d.InternetConnectionChecker.Timeout)
      .EndObject();
  if (d.Forwarding != ForwardingSettings{}) {
    w.Key("Forwarding")
        .BeginObject()
        .Field("Window", d.Forwarding.Window)
        .Field("QueueMessages", d.Forwarding.QueueMessages)
        .Key("QueueBytes")
        .Int(d.Forwarding.QueueBytes)
        .EndObject();
  }
  w.EndObject();
  return std::move(w).Finish();
}

Config::Config(std::string configFilePath, Lifecycle& lifecycle, CloudEndpoints endpoints,
               HubPaths paths, ConfigTimings timings)
    : configFilePath_(std::move(configFilePath)),
      userRoutesFilePath_(
          (std::filesystem::path(configFilePath_).parent_path() / "user_routes.json").string()),
      lifecycle_(lifecycle),
      endpoints_(std::move(endpoints)),
      paths_(std::move(paths)),
      timings_(timings),
      routes_(std::make_shared<const std::vector<Route>>()) {}

ConfigData Config::Snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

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
std::optional<BrokerConfig> Config::Broker(std::string_view name) const {
  std::lock_guard lk(mu_);
  if (const auto* b = data_.FindBroker(name)) return *b;
  return std::nullopt;
}

void Config::PublishFailure(std::string_view event, std::string_view info) {
  SystemEvent ev;
  ev.Name = std::string(event);
  ev.Info = std::string(info);
  lifecycle_.PublishEvent(std::move(ev), "ConfLoad");
}

Status DecodeConfigText(std::string_view text, ConfigData& data) {
  auto j = ParseJson(text);
  if (!j) return std::unexpected(j.error());
  // Decoded into a copy: a record that fails half way leaves the live one untouched.
  ConfigData d = data;
  if (auto st = DecodeConfig(*j, d); !st) return st;
  data = std::move(d);
  return {};
}

Status Config::ReadFile() {
  auto text = ReadWholeFile(configFilePath_);
  if (!text) return std::unexpected(text.error());
  std::lock_guard lk(mu_);
  if (auto st = DecodeConfigText(*text, data_); !st) return st;
  // Kept, such a value would come back at every start; 0 lets the report use its default.
  if (data_.HprInterval != 0 && !UsableHprInterval(data_.HprInterval)) {
    spdlog::error(
        "<ConfLoad> HprInterval {} is out of range (1 to {} s, or -1). The default is used",
        data_.HprInterval, kMaxHprInterval);
    data_.HprInterval = 0;
  }
  return {};
}

Status Config::LoadFile() {
  if (auto st = ReadFile(); !st) {
    PublishFailure(events::kConfFailed, "");
    return st;
  }
  ConfigureUrls();
  return {};
}

void Config::ConfigureUrlsLocked(ConfigData& d) const {
  if (d.EnvName.empty()) {
    const auto* aws = d.FindBroker(kAwsIotBroker);
    d.EnvName = aws && aws->Host == endpoints_.betaBrokerHost ? "beta" : "prod";
  }
  spdlog::info("<ConfLoadV> Env : {}", d.EnvName);
  const bool beta = d.EnvName == "beta";
  const std::string& registry = beta ? endpoints_.registryBeta : endpoints_.registryProd;
  if (d.HubRegistrationUrlV2.empty()) d.HubRegistrationUrlV2 = registry + "/hubs/factory";
  if (d.SiteStructApiUrl.empty())
    d.SiteStructApiUrl = beta ? endpoints_.siteStructBeta : endpoints_.siteStructProd;
  if (d.HprEndpoint.empty()) d.HprEndpoint = registry + "/hubs";
  if (d.PublicKeyStorePath.empty()) d.PublicKeyStorePath = paths_.keyStore;
  spdlog::info("<ConfLoad> Hub registration endpoint : {}", d.HubRegistrationUrlV2);
  spdlog::info("<ConfLoad> Site struct endpoint : {}", d.SiteStructApiUrl);
  spdlog::info("<ConfLoad> HPR endpoint : {}", d.HprEndpoint);
}

void Config::ConfigureUrls() {
  std::lock_guard lk(mu_);
  ConfigureUrlsLocked(data_);
}

bool Config::HasCertificate(const BrokerConfig& b) {
  struct stat st {};
  auto crt = (std::filesystem::path(b.CertDir) / "awsiot.crt").string();
  return ::stat(crt.c_str(), &st) == 0;
}

Status Config::LoadV1(std::stop_token stop) {
  spdlog::info("<ConfLoadV1> Loading configuration V1");
  const std::string siteIdPath = Snapshot().SiteIdPath;
  for (;;) {
    struct stat st {};
    if (::stat(siteIdPath.c_str(), &st) == 0 || errno != ENOENT) break;
    if (!SleepFor(stop, timings_.siteIdFilePoll)) return Fail("site id wait stopped");
  }
  spdlog::info("<ConfLoadV1> Site-id file exists .");
  auto content = ReadWholeFile(siteIdPath);
  if (!content) {
    PublishFailure(events::kConfFailed, "");
    return std::unexpected(content.error());
  }
  if (content->empty()) {
    constexpr std::string_view kEmpty = "invalid site id file. Site id is empty";
    PublishFailure(events::kConfFailed, kEmpty);
    return Fail(std::string(kEmpty));
  }
  std::string cpuInfoPath;
  {
    std::lock_guard lk(mu_);
    data_.CloudTopicPrefix = TrimSpace(*content);
    spdlog::info("Site Id = {}", data_.CloudTopicPrefix);
    cpuInfoPath = data_.CpuInfoPath.empty() ? paths_.cpuInfo : data_.CpuInfoPath;
  }
  const std::string serial = GetCpuSerialNumber(cpuInfoPath);
  if (serial.empty()) {
    constexpr std::string_view kNoId = "empty clientId.The system is misconfigured";
    PublishFailure(events::kConfFailed, kNoId);
    return Fail(std::string(kNoId));
  }
  int unregistered = 0;
  {
    std::lock_guard lk(mu_);
    data_.HubId = serial;
    for (auto& b : data_.Brokers) {
      if (b.Name != kAwsIotBroker) continue;
      b.ClientId = serial;
      spdlog::info("AwsIot core client id is set to = {}", serial);
      if (!HasCertificate(b)) {
        spdlog::info(" GW is not registered in CloudBroker.Registering.... ");
        ++unregistered;
      }
    }
  }
  for (int i = 0; i < unregistered; ++i) PublishFailure(events::kHubNotRegistered, "");
  ConfigureUrls();
  spdlog::info("<ConfLoadV1> Env : {}", EnvName());
  lifecycle_.SetPaired(true);
  ConfigureRoutes();
  return {};
}

Status Config::LoadV2() {
  if (auto st = ReadFile(); !st) {
    PublishFailure(events::kConfFailed, "");
    return st;
  }
  bool missingCert = false;
  bool paired = false;
  bool noHubId = false;
  {
    std::lock_guard lk(mu_);
    ConfigureUrlsLocked(data_);
    spdlog::info("<ConfLoadV2> HubId = {} SiteId = {}", data_.HubId, data_.CloudTopicPrefix);
    if (!data_.HubId.empty()) {
      for (auto& b : data_.Brokers) {
        if (b.Name != kAwsIotBroker) continue;
        b.ClientId = data_.HubId;
        spdlog::info("<ConfLoadV2> AwsIot core client id is set to = {}", b.ClientId);
        if (!HasCertificate(b)) {
          spdlog::info("<ConfLoadV2> Certificate is not found.Registering.... hub");
          missingCert = true;
          break;
        }
      }
    }
    paired = !data_.CloudTopicPrefix.empty();
    noHubId = data_.HubId.empty();
  }
  if (noHubId) {
    PublishFailure(events::kHubNotRegistered, "empty hubId");
    return Fail("hub is not registered.empty hub_id");
  }
  if (missingCert) {
    PublishFailure(events::kHubNotRegistered, "");
    return Fail("hub is not registered.no ");
  }
  if (paired) lifecycle_.SetPaired(true);
  ConfigureRoutes();
  return {};
}

Status Config::Save() {
  spdlog::info("<conf> Saving configs to file {} ", configFilePath_);
  std::lock_guard saving(saveMu_);
  Result<std::string> text;
  {
    std::lock_guard lk(mu_);
    data_.ConfiguredBy = "auto";
    data_.ConfiguredAt = FormatRfc3339(std::chrono::system_clock::now());
    text = EncodeConfig(data_);
  }
  Status st =
      text ? WriteFileAtomic(configFilePath_, *text, 0600) : Status(std::unexpected(text.error()));
  if (!st) spdlog::error("Can't save configs to file . Error : {}", st.error());
  return st;
}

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
  if (reset) {
    std::vector<Route> defaults;
    for (const auto& r : *Routes())
      if (r.IsDefault) defaults.push_back(r);
    SetRoutes(std::move(defaults));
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
  internet::ConnectionCheckerConfig out;
  out.Network = s.Network;
  if (out.Network.empty()) {
    spdlog::warn("Internet connection checker config: Network is not set. Defaulting to tcp.");
    out.Network = "tcp";
  }
  out.Address = s.Address;
  if (out.Address.empty()) {
    spdlog::warn(
        "Internet connection checker config: Address is not set. Defaulting to 1.1.1.1:53.");
    out.Address = "1.1.1.1:53";
  }
  auto timeout = ParseDuration(s.Timeout);
  if (timeout) {
    out.Timeout = *timeout;
  } else {
    spdlog::warn(
        "Internet connection checker config: Timeout is not set or invalid. Defaulting to 10s. "
        "error=\"{}\"",
        timeout.error());
    out.Timeout = std::chrono::seconds(10);
  }
  return out;
}

// ---- route table ----

Status Config::ConfigureSingleRoute(Route& route) const {
  std::string prefix, hubId;
  {
    std::lock_guard lk(mu_);
    prefix = data_.CloudTopicPrefix;
    hubId = data_.HubId;
  }
  return app::ConfigureSingleRoute(route, prefix, hubId);
}

namespace {

// Appends the routes of the user-routes file, skipping copies of routes already present (an
// MDU hub writes its one non-default built-in route to the file; it must not pile up).
Status AppendUserRoutes(const std::string& path, std::vector<Route>& table) {
  spdlog::info("Loading user routes");
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto user = DecodeUserRoutes(*text);
  if (!user) return std::unexpected(user.error());
  for (auto& r : user->Routes) {
    bool copy = false;
    for (const auto& t : table) copy = copy || IsCopyOf(t, r);
    if (!copy) table.push_back(std::move(r));
  }
  spdlog::info("User routes loaded successfully");
  return {};
}

}  // namespace

void Config::ConfigureRoutes() {
  std::string prefix, siteType, hubId;
  {
    std::lock_guard lk(mu_);
    prefix = data_.CloudTopicPrefix;
    siteType = data_.SiteType;
    hubId = data_.HubId;
  }
  std::vector<Route> table;
  if (prefix.empty()) {
    spdlog::info("<ConfLoad> Loading HUB routes");
    table = GetHubDefaultRoutes();
  } else if (siteType == "mdu") {
    spdlog::info("<ConfLoad> Loading MDU routes");
    table = GetMduSiteDefaultRoutes();
  } else {
    spdlog::info("<ConfLoad> Loading DEFAULT routes");
    table = GetSDUSiteDefaultRoutes();
  }
  const size_t defaults = table.size();
  if (auto st = AppendUserRoutes(userRoutesFilePath_, table); !st) {
    spdlog::error("<ConfLoad> User routes can't be loaded.Err:{}", st.error());
    table.resize(defaults);
  }
  spdlog::info("Remote prefix :{}", prefix);
  for (auto& r : table) (void)app::ConfigureSingleRoute(r, prefix, hubId);
  std::lock_guard lk(mu_);
  routes_ = std::make_shared<const std::vector<Route>>(std::move(table));
}

Status Config::LoadUserRoutes() {
  auto table = *Routes();
  if (auto st = AppendUserRoutes(userRoutesFilePath_, table); !st) return st;
  SetRoutes(std::move(table));
  return {};
}

namespace {
Status RoomFor(const std::vector<Route>& table) {
  const auto user =
      std::count_if(table.begin(), table.end(), [](const Route& r) { return !r.IsDefault; });
  if (static_cast<size_t>(user) >= kMaxUserRoutes)
    return Fail(fmt::format("too many user routes (at most {})", kMaxUserRoutes));
  return {};
}
}  // namespace

Status Config::UserRouteRoom() const {
  return RoomFor(*Routes());
}

Status Config::AddUserRoute(Route route) {
  route.IsDefault = false;
  route.AddedAt = FormatRfc3339(std::chrono::system_clock::now());
  std::lock_guard lk(mu_);
  if (auto st = RoomFor(*routes_); !st) return st;
  auto table = std::make_shared<std::vector<Route>>(*routes_);
  table->push_back(std::move(route));
  routes_ = std::move(table);
  return {};
}

void Config::RemoveUserRoute(const Route& route) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < routes_->size(); ++i) {
    if (!SameUserRoute((*routes_)[i], route)) continue;
    auto table = std::make_shared<std::vector<Route>>(*routes_);
    table->erase(table->begin() + static_cast<std::ptrdiff_t>(i));
    routes_ = std::move(table);
    return;
  }
}

Status Config::SaveUserRoutes() {
  spdlog::info("<conf> Saving user routes to file {} ", userRoutesFilePath_);
  std::lock_guard saving(saveMu_);
  UserRoutes user;
  for (const auto& r : *Routes())
    if (!r.IsDefault) user.Routes.push_back(r);
  auto text = EncodeUserRoutes(user);
  Status st = text ? WriteFileAtomic(userRoutesFilePath_, *text, 0664)
                   : Status(std::unexpected(text.error()));
  if (!st) spdlog::error("Can't save configs to file . Error : {}", st.error());
  return st;
}

std::shared_ptr<const std::vector<Route>> Config::Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

void Config::SetRoutes(std::vector<Route> routes) {
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  std::lock_guard lk(mu_);
  routes_ = std::move(table);
}

}  // namespace corvane::app
