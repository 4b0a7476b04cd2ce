// Config's loads: the start-up read of the file, and the CONF_LOADING loads of both backend
// generations with their checks of the site id, hub id and certificate.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"
#include "utils/textfmt.hpp"

namespace corvane::app {
namespace {

// True when a file named awsiot.crt under CertDir can be reached by stat; only its existence is
// checked. With CertDir "certs" the path is "certs/awsiot.crt", and an empty CertDir gives the
// relative path "awsiot.crt".
bool HasCertificate(const BrokerConfig& b) {
  struct stat st {};
  auto crt = (std::filesystem::path(b.CertDir) / "awsiot.crt").string();
  return ::stat(crt.c_str(), &st) == 0;
}

}  // namespace

// Wraps the name and info into a SystemEvent published as "ConfLoad", and the lifecycle's
// transition table picks what follows. For example, CONF_FAILED leads to CONF_ERROR and then
// TERMINATE.
void Config::PublishFailure(std::string_view event, std::string_view info) {
  SystemEvent ev;
  ev.Name = std::string(event);
  ev.Info = std::string(info);
  lifecycle_.PublishEvent(std::move(ev), "ConfLoad");
}

Status Config::ReadFile() {
  auto text = ReadWholeFile(configFilePath_);
  if (!text) return std::unexpected(text.error());
  {
    // The file may differ from what was last written: the next save writes it whatever it holds.
    std::lock_guard saving(saveMu_);
    written_.reset();
  }
  std::lock_guard lk(mu_);
  // Decoding under mu_ keeps readers of data_ from seeing a half-applied file. On failure the
  // record keeps its previous values.
  if (auto st = DecodeConfigText(*text, data_); !st) return st;
  // Kept, such a value would come back at every start; 0 lets the report use its default.
  if (data_.HprInterval != 0 && !UsableHprInterval(data_.HprInterval)) {
    spdlog::error(
        "<ConfLoad> HprInterval {} is out of range (1 to {} s, or -1). The default is used",
        data_.HprInterval, kMaxHprInterval);
    // For example, 3000000 s exceeds the 2592000 s limit and -5 is neither positive nor -1, so
    // both become 0. A value of -1 is kept as "off".
    data_.HprInterval = 0;
  }
  return {};
}

// Start-up read. A failure is announced as CONF_FAILED with empty info before the status is
// returned, and ConfigureUrls runs only after a good read.
Status Config::LoadFile() {
  if (auto st = ReadFile(); !st) {
    PublishFailure(events::kConfFailed, "");
    return st;
  }
  ConfigureUrls();
  return {};
}

Status Config::LoadV1(std::stop_token stop) {
  spdlog::info("<ConfLoadV1> Loading configuration V1");
  const std::string siteIdPath = Snapshot().SiteIdPath;
  for (;;) {
    struct stat st {};
    // Polls every siteIdFilePoll while the file does not exist. Any other stat error also ends the
    // wait and leaves the outcome to the read below. A stop during the sleep returns a failure.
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
    // Surrounding whitespace is trimmed, so a file ending in a newline still yields a bare site
    // id.
    data_.CloudTopicPrefix = TrimSpace(*content);
    spdlog::info("Site Id = {}", data_.CloudTopicPrefix);
    // An empty CpuInfoPath in the record falls back to the hub's default path.
    cpuInfoPath = data_.CpuInfoPath.empty() ? paths_.cpuInfo : data_.CpuInfoPath;
  }
  const std::string serial = GetCpuSerialNumber(cpuInfoPath);
  if (serial.empty()) {
    constexpr std::string_view kNoId = "empty clientId.The system is misconfigured";
    PublishFailure(events::kConfFailed, kNoId);
    return Fail(std::string(kNoId));
  }
  // Counted under the lock but published only after mu_ is released, so each transition runs
  // without the record locked.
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
  // One event goes out per awsiot entry without a certificate. Under backend version 1 or 2 each
  // one sets REG_V1 or REG_V2, yet the load still goes on and returns success.
  for (int i = 0; i < unregistered; ++i) PublishFailure(events::kHubNotRegistered, "");
  ConfigureUrls();
  spdlog::info("<ConfLoadV1> Env : {}", EnvName());
  // V1 marks the hub paired whenever both a site id and a CPU serial were found.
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
    // Endpoint defaults are filled into data_ before the certificate check, still under mu_.
    ApplyEndpointDefaults(data_, endpoints_, paths_);
    spdlog::info("<ConfLoadV2> HubId = {} SiteId = {}", data_.HubId, data_.CloudTopicPrefix);
    if (!data_.HubId.empty()) {
      for (auto& b : data_.Brokers) {
        if (b.Name != kAwsIotBroker) continue;
        // Only the first awsiot entry without a certificate is reported, because the loop stops
        // there.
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
  // An empty hub id is checked first, and the certificate loop is skipped in that case, so this
  // failure wins over a missing certificate.
  if (noHubId) {
    PublishFailure(events::kHubNotRegistered, "empty hubId");
    return Fail("hub is not registered.empty hub_id");
  }
  if (missingCert) {
    PublishFailure(events::kHubNotRegistered, "");
    return Fail("hub is not registered.no ");
  }
  // The hub is paired only when the file holds a site id; routes are configured either way.
  if (paired) lifecycle_.SetPaired(true);
  ConfigureRoutes();
  return {};
}

}  // namespace corvane::app
