/*
 * Runs every configuration check against one file and returns the report. Loading the file is the
 * only gate: if LoadFile fails, the report holds that single error. The file-level checks that
 * follow read one snapshot taken after the load. CheckIdentity and CheckRoutes work on the Config
 * itself, because they load more into it (identity, user routes) and take fresh snapshots. The
 * backend version decides whether identity is checked at all, and certificates are checked only
 * when an awsiot broker entry exists.
 */
#include "check/config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stop_token>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "app/routes.hpp"
#include "utils/duration.hpp"
#include "utils/host.hpp"
#include "utils/hub_paths.hpp"
#include "utils/internet/connection_checker.hpp"
#include "utils/log.hpp"
#include "utils/record.hpp"

namespace corvane::check {

namespace {

namespace fs = std::filesystem;

// The file holds the broker password; the daemon itself writes it owner-only.
void CheckConfigMode(const std::string& path, CheckReport& r) {
  struct stat st {};
  // A failed stat or an owner-only mode adds no line at all.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  r.Warn(
      "config mode",
      fmt::format("{} is mode {:04o}: open to {}, and it holds the broker password (corvane "
                  "writes it 0600 on its next save)",
                  path, st.st_mode & 07777, (st.st_mode & 007) != 0 ? "all users" : "its group"));
}

// Keys are matched ignoring case, and the rest are ignored: a misspelt key silently leaves its
// setting at the default.
void CheckUnknownKeys(const std::string& path, CheckReport& r) {
  // A file that can't be read or parsed is skipped silently; LoadFile has already reported on it.
  auto text = ReadWholeFile(path);
  if (!text) return;
  auto j = record::Parse(*text);
  if (!j) return;
  const auto unknown = app::UnknownConfigKeys(*j);
  if (unknown.empty()) return;
  r.Warn("config", fmt::format("unknown key{} {}: ignored (misspelt?)",
                               unknown.size() == 1 ? "" : "s", fmt::join(unknown, ", ")));
}

void CheckBrokers(const app::ConfigData& d, CheckReport& r) {
  std::map<std::string, int> seen;
  for (const auto& b : d.Brokers) {
    // The warning fires when the count reaches 2, so a name written three times is warned about
    // once. The unused-name warning, by contrast, fires for every entry.
    if (++seen[b.Name] == 2)
      r.Warn("brokers",
             fmt::format("more than one entry named \"{}\": the first one is used", b.Name));
    if (b.Name != app::kLocalBroker && b.Name != app::kAwsIotBroker)
      r.Warn("brokers",
             fmt::format("entry \"{}\" is not used (only \"local\" and \"awsiot\" are)", b.Name));
  }
  for (std::string_view name : {app::kLocalBroker, app::kAwsIotBroker}) {
    const std::string check = fmt::format("broker {}", name);
    const app::BrokerConfig* b = d.FindBroker(name);
    if (b == nullptr) {
      r.Fail(check, fmt::format("no entry named \"{}\": corvane can't start without it", name));
      continue;
    }
    bool ok = true;
    // Host and Port are both checked before giving up, so one entry can show both errors; an Ok
    // line comes only when both pass.
    if (b->Host.empty()) {
      r.Fail(check, name == app::kAwsIotBroker
                        ? "Host is empty: corvane stops 10 s after start"
                        : "Host is empty: corvane can't reach the local bus");
      ok = false;
    }
    if (b->Port < 1 || b->Port > 65535) {
      r.Fail(check, fmt::format("Port {} is out of range (1-65535)", b->Port));
      ok = false;
    }
    if (!ok) continue;
    if (name == app::kLocalBroker) {
      r.Ok(check, fmt::format("{}:{}, user \"{}\", {}", b->Host, b->Port, b->Username,
                              b->Password.empty() ? "no password" : "password set"));
    } else {
      r.Ok(check, fmt::format("{}:{}, certificates in {}", b->Host, b->Port, b->CertDir));
    }
  }
}

void CheckLogging(const app::ConfigData& d, CheckReport& r) {
  if (!logging::LevelByName(d.LogLevel)) {
    r.Warn(
        "log level",
        fmt::format("\"{}\" is not a level name (panic, fatal, error, warn, info, debug, trace): "
                    "corvane logs at debug",
                    d.LogLevel));
  } else {
    r.Ok("log level", d.LogLevel);
  }
  if (d.LogFile.empty()) {
    r.Ok("log file", "standard error");
    return;
  }
  std::error_code ec;
  const fs::path file(d.LogFile);
  const bool exists = fs::exists(file, ec);
  // A bare name such as "corvane.log" has an empty parent, so "." is checked. An existing file is
  // tested for write access itself, a new one through its directory. access() tests with the real
  // user id.
  const std::string dir = file.parent_path().empty() ? "." : file.parent_path().string();
  const std::string target = exists ? d.LogFile : dir;
  if (::access(target.c_str(), W_OK) != 0) {
    r.Warn("log file", fmt::format("{} is not writable for this user ({}): corvane would log to "
                                   "standard error instead",
                                   target, std::strerror(errno)));
  } else {
    r.Ok("log file", d.LogFile);
  }
}

void CheckConnectionChecker(const app::ConfigData& d, CheckReport& r) {
  constexpr const char* kName = "connection checker";
  const auto& s = d.InternetConnectionChecker;
  internet::ConnectionCheckerConfig cfg;
  // Defaults are put into cfg before Validate, so a missing Network or Address gives a warning and
  // the default still gets validated.
  cfg.Network = s.Network.empty() ? "tcp" : s.Network;
  cfg.Address = s.Address.empty() ? "1.1.1.1:53" : s.Address;
  if (s.Network.empty()) r.Warn(kName, "Network is not set: tcp is used");
  if (s.Address.empty()) r.Warn(kName, "Address is not set: 1.1.1.1:53 is used");
  // On a bad or non-positive Timeout, cfg.Timeout keeps the value it was constructed with.
  if (auto t = ParseDuration(s.Timeout); !t) {
    r.Warn(kName, fmt::format("Timeout \"{}\" is not a duration ({}): 10s is used", s.Timeout,
                              t.error().text()));
  } else if (t->count() <= 0) {
    r.Warn(kName,
           fmt::format("Timeout {} is not positive: the probe waits without a limit", s.Timeout));
  } else {
    cfg.Timeout = *t;
  }
  if (auto st = internet::ConnectionChecker(cfg).Validate(); !st) {
    r.Fail(kName, st.error().text());
    return;
  }
  r.Ok(kName,
       fmt::format("{} {}, time-out {}", cfg.Network, cfg.Address, FormatDuration(cfg.Timeout)));
}

// Where held messages go, what the spool holds now, priorities and expiry.
void CheckSpool(const app::ConfigData& d, CheckReport& r) {
  constexpr const char* kName = "spool";
  const auto& f = d.Forwarding;
  // With two filters and MessageTtl 0 this reads "2 alarm filters first, no expiry".
  const std::string rules = fmt::format(
      "{} alarm filter{} first, {}", f.HighPriority.size(), f.HighPriority.size() == 1 ? "" : "s",
      f.MessageTtl == 0 ? std::string("no expiry") : fmt::format("expiry {} s", f.MessageTtl));
  if (f.SpoolDir.empty()) {
    r.Ok(kName, fmt::format("none: held messages stay in memory ({} messages / {} bytes), {}",
                            f.QueueMessages, f.QueueBytes, rules));
    return;
  }
  std::error_code ec;
  const fs::path dir(f.SpoolDir);
  if (!fs::exists(dir, ec)) {
    const std::string parent = dir.parent_path().string();
    // For a spool directory that doesn't exist yet, only the parent's write access is tested; the
    // directory itself is expected to be created at start.
    if (::access(parent.c_str(), W_OK) != 0) {
      r.Warn(kName, fmt::format("{} can't be created ({}: {}): held messages would stay in memory",
                                f.SpoolDir, parent, std::strerror(errno)));
      return;
    }
    r.Ok(kName,
         fmt::format("{} (created at start), up to {} bytes, {}", f.SpoolDir, f.SpoolBytes, rules));
    return;
  }
  if (!fs::is_directory(dir, ec) || ::access(f.SpoolDir.c_str(), W_OK | X_OK) != 0) {
    r.Warn(kName, fmt::format("{} is not a writable directory for this user: held messages "
                              "would stay in memory",
                              f.SpoolDir));
    return;
  }
  uint64_t held = 0;
  // Only regular files ending in .seg are counted; the error_code overloads keep iteration errors
  // from throwing.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".seg" && e.is_regular_file(ec)) held += e.file_size(ec);
  r.Ok(kName, fmt::format("{}: {} bytes held of {}, {}", f.SpoolDir, held, f.SpoolBytes, rules));
}

// `written` is the value in the file: the loader puts the default in place of one out of range.
void CheckReportInterval(int64_t written, CheckReport& r) {
  constexpr const char* kName = "report interval";
  // -1 and 0 are handled before the range check because both fall outside the usable range yet
  // mean something. HprInterval 0 stands for 3600 s.
  if (written == -1) {
    r.Ok(kName, "hub reports disabled (-1)");
  } else if (written == 0) {
    r.Ok(kName, "3600 s (the default, HprInterval 0)");
  } else if (!app::UsableHprInterval(written)) {
    r.Fail(kName, fmt::format("HprInterval {} is out of range (1 to {} s; -1 disables, 0 means "
                              "3600 s)",
                              written, app::kMaxHprInterval));
  } else {
    r.Ok(kName, fmt::format("{} s", written));
  }
}

void CheckEndpoints(const app::ConfigData& d, CheckReport& r) {
  r.env = d.EnvName;
  bool plain = false;
  for (const auto& [key, url] :
       {std::pair<const char*, const std::string&>{"HubRegistrationUrlV2", d.HubRegistrationUrlV2},
        {"SiteStructApiUrl", d.SiteStructApiUrl},
        {"HprEndpoint", d.HprEndpoint}}) {
    // Each non-https address gets its own warning, and the summary Ok line appears only when all
    // three pass.
    if (!url.starts_with("https://")) {
      r.Warn("endpoints", fmt::format("{} \"{}\" is not an https:// address", key, url));
      plain = true;
    }
  }
  if (!plain)
    r.Ok("endpoints", fmt::format("env {}: registry {}, site service {}, report {}", d.EnvName,
                                  d.HubRegistrationUrlV2, d.SiteStructApiUrl, d.HprEndpoint));
  // The comparison is exact, so "MDU" in capitals also gets this warning; an empty SiteType gets
  // none.
  if (!d.SiteType.empty() && d.SiteType != "mdu")
    r.Warn(
        "site type",
        fmt::format("\"{}\" is not \"mdu\": the single-dwelling route table is used", d.SiteType));
}

// Backend version as start-up settles it.
int CheckBackend(const app::ConfigData& d, CheckReport& r) {
  constexpr const char* kName = "backend";
  if (d.BackendVersion == 1 || d.BackendVersion == 2) {
    r.Ok(kName, fmt::format("{} (BackendVersion in the configuration)", d.BackendVersion));
    return d.BackendVersion;
  }
  // Returning 0 here makes CheckConfiguration skip the identity check.
  if (d.BackendVersion != 0) {
    r.Fail(kName,
           fmt::format("BackendVersion {} is out of range (0 detects, 1 or 2)", d.BackendVersion));
    return 0;
  }
  const HubPaths defaults;
  // Used only in the message; GetBackendVersion is given d.HubIdPath as written, even when it is
  // empty.
  const std::string hubIdFile = d.HubIdPath.empty() ? defaults.hubIdFile : d.HubIdPath;
  const int v = GetBackendVersion("", d.HubIdPath);
  r.Ok(kName, v == 2
                  ? fmt::format("2 (detected: {} or {} exists)", defaults.osVersionFile, hubIdFile)
                  : fmt::format("1 (detected: neither {} nor {} exists)", defaults.osVersionFile,
                                hubIdFile));
  return v;
}

// Hub and site ids are topic levels on the cloud.
bool IsTopicLevel(CheckReport& r, const char* name, const std::string& id) {
  // Hub ids are held to the same rule as site ids.
  if (app::IsValidSiteId(id)) return true;
  r.Fail(name,
         fmt::format("\"{}\" can't be a topic level (no \"/\", \"+\", \"#\", blanks or control "
                     "characters)",
                     id));
  return false;
}

void CheckIdentity(app::Config& cfg, int backend, CheckReport& r) {
  app::ConfigData d = cfg.Snapshot();
  if (backend == 1) {
    // Without a site id file, a backend-1 hub has no identity to load, so this is an error. A path
    // that exists in the configuration but not on disk is only a warning.
    if (d.SiteIdPath.empty()) {
      r.Fail("site id", "SiteIdPath is empty: a backend-1 hub reads its site id from that file");
      return;
    }
    std::error_code ec;
    if (!fs::exists(d.SiteIdPath, ec)) {
      r.Warn("site id", fmt::format("{} does not exist yet: corvane waits for it", d.SiteIdPath));
      return;
    }
    std::stop_source never;
    never.request_stop();  // the file exists: the load never waits
    if (auto st = cfg.LoadV1(never.get_token()); !st) {
      r.Fail("identity", st.error().text());
      return;
    }
    // LoadV1 updates cfg, so the snapshot is taken again to see the loaded ids.
    d = cfg.Snapshot();
  } else {
    (void)cfg.LoadV2();  // its outcomes are reported below, each by its own check
    d = cfg.Snapshot();
  }
  // The site id reported is the cloud topic prefix.
  r.hubId = d.HubId;
  r.siteId = d.CloudTopicPrefix;
  if (d.HubId.empty()) {
    // Backend 1 failed above already; on backend 2 an empty id is a hub waiting to be registered.
    r.Warn("hub id",
           "empty: the hub is not registered yet (corvane registers it when the registration "
           "command comes)");
  } else if (IsTopicLevel(r, "hub id", d.HubId)) {
    r.Ok("hub id", d.HubId);
  }
  if (d.CloudTopicPrefix.empty()) {
    r.Ok("site id", "none: the hub is not paired to a site");
  } else if (IsTopicLevel(r, "site id", d.CloudTopicPrefix)) {
    r.Ok("site id", fmt::format("{} (paired)", d.CloudTopicPrefix));
  }
}

void CheckRoutes(app::Config& cfg, CheckReport& r) {
  const app::ConfigData d = cfg.Snapshot();
  cfg.ConfigureRoutes();  // reads user_routes.json; the same table the daemon builds
  const auto table = cfg.Routes();
  size_t builtIn = 0;
  // With no topic prefix the hub table is used whatever SiteType says; with a prefix, "mdu" picks
  // MDU and any other value picks SDU.
  if (d.CloudTopicPrefix.empty()) {
    r.routeTable = "HUB";
    builtIn = app::GetHubDefaultRoutes().size();
  } else if (d.SiteType == "mdu") {
    r.routeTable = "MDU";
    builtIn = app::GetMduSiteDefaultRoutes().size();
  } else {
    r.routeTable = "SDU";
    builtIn = app::GetSDUSiteDefaultRoutes().size();
  }
  r.builtInRoutes = static_cast<int>(builtIn);
  // Every entry beyond the built-in count is treated as a user route. std::min keeps the count
  // from going below zero: with 14 entries and 12 built-in, 2 user routes are reported.
  r.userRoutes = static_cast<int>(table->size() - std::min(builtIn, table->size()));

  // Loading again over the built table adds nothing (copies are skipped) but tells why a file
  // that is there could not be used.
  std::error_code ec;
  if (fs::exists(cfg.UserRoutesFilePath(), ec)) {
    if (auto st = cfg.LoadUserRoutes(); !st)
      r.Warn("routes", fmt::format("{} can't be loaded ({}): only the built-in routes are used",
                                   cfg.UserRoutesFilePath(), st.error().text()));
  }
  // Assumes the built-in routes come first, so entries from index builtIn onward are the user
  // routes.
  for (size_t i = builtIn; i < table->size(); ++i) {
    const app::Route& route = (*table)[i];
    if (route.Type == app::kRouteInert)
      r.Warn("routes", fmt::format("user route {}: unknown type \"{}\", the route does nothing",
                                   route.Topic, route.TypeName));
    else if (route.CloudPrefixType == app::kSitePrefix && d.CloudTopicPrefix.empty())
      r.Warn("routes", fmt::format("user route {} uses the site prefix, but the hub is not paired",
                                   route.Topic));
  }
  r.Ok("routes", fmt::format("{} table ({} built-in) + {} user route{}", r.routeTable, builtIn,
                             r.userRoutes, r.userRoutes == 1 ? "" : "s"));
}

}  // namespace

CheckReport CheckConfiguration(const std::string& configPath, const CertCheckOptions& opts) {
  CheckReport r;
  r.configPath = configPath;
  // A lifecycle of its own: the loader's events reach nobody.
  app::Lifecycle lifecycle;
  app::Config cfg(configPath, lifecycle);
  if (auto st = cfg.LoadFile(); !st) {
    r.Fail("config", st.error().text());
    return r;
  }
  r.Ok("config", "parses");
  CheckUnknownKeys(configPath, r);
  CheckConfigMode(configPath, r);
  const app::ConfigData d = cfg.Snapshot();
  CheckBrokers(d, r);
  CheckLogging(d, r);
  CheckConnectionChecker(d, r);
  CheckSpool(d, r);
  // Decoded apart from cfg because the loader puts the default in place of an out-of-range
  // HprInterval. If the file can't be read, or decoding fails, written keeps its
  // default-constructed value.
  app::ConfigData written;
  if (auto text = ReadWholeFile(configPath); text) (void)app::DecodeConfigText(*text, written);
  CheckReportInterval(written.HprInterval, r);
  CheckEndpoints(d, r);
  r.backendVersion = CheckBackend(d, r);
  // Backend 0 means CheckBackend already failed, so the identity check is skipped.
  if (r.backendVersion != 0) CheckIdentity(cfg, r.backendVersion, r);
  if (const app::BrokerConfig* aws = d.FindBroker(app::kAwsIotBroker))
    CheckCertificates(aws->CertDir, r, opts);
  // Runs even when earlier checks failed, so the route lines are always reported.
  CheckRoutes(cfg, r);
  return r;
}

}  // namespace corvane::check
