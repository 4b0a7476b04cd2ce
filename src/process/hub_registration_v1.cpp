/*
 * Registers the hub with the first backend by fetching its certificate and key over HTTPS and
 * storing them for the configured broker. RegisterNewGatewayWithRetry calls RegisterNewGateway,
 * which turns any exception from RegisterOnce into a failed Status. RegisterOnce builds the URL
 * from a config snapshot and GETs it with retries. It then either follows a redirect by calling
 * itself or writes the host, certificate and key. The pending redirect and the attempt counter are
 * kept on the object between calls.
 */
#include "process/hub_registration_v1.hpp"

#include <spdlog/spdlog.h>

#include "process/registration_common.hpp"
#include "utils/task.hpp"

namespace corvane::process {
namespace {

// Number of RegisterNewGateway calls RegisterNewGatewayWithRetry makes before it suspends.
constexpr int kRetryCalls = 13;

}  // namespace

// A null client is replaced by a curl client whose timeout is httpTimeout truncated to whole
// milliseconds.
HubRegistrationProcV1::HubRegistrationProcV1(std::string brokerName, app::Config& config,
                                             RegistrationTimings timings,
                                             std::shared_ptr<HttpClient> http)
    : brokerName_(std::move(brokerName)),
      config_(config),
      timings_(timings),
      http_(http ? std::move(http)
                 : NewCurlHttpClient(std::chrono::duration_cast<std::chrono::milliseconds>(
                       timings.httpTimeout))) {}

Status HubRegistrationProcV1::RegisterNewGateway(std::stop_token st) {
  try {
    return RegisterOnce(st);
  } catch (const std::exception& e) {
    spdlog::error("Registration processed has CRASHED .Error{}", e.what());
    return Fail(fmt::format("registration crashed: {}", e.what()));
  } catch (...) {
    spdlog::error("Registration processed has CRASHED .Error{}", "unknown fault");
    return Fail("registration crashed");
  }
}

Status HubRegistrationProcV1::RegisterOnce(std::stop_token st) {
  // attempts_ counts every call on this object, redirect hops included, and nothing here lowers
  // it, so once it reaches kMaxRegistrations each later call fails at once without network
  // traffic.
  if (attempts_ >= kMaxRegistrations)
    return Fail("too many registration attempts, canceling registration process");
  ++attempts_;

  auto cfg = config_.Snapshot();
  const app::BrokerConfig* broker = cfg.FindBroker(brokerName_);
  if (!broker) return Fail("configuration for awsiot broker doesn't exist ");
  std::string base = redirect_.empty() ? broker->WellKnownRegistrationUrl : redirect_;
  // Cleared as soon as it is read, so a redirect serves one request only and a later call starts
  // from the well-known URL again.
  redirect_.clear();
  // For example, base B, client id C and prefix P give "B/C/P".
  std::string url = base + "/" + broker->ClientId + "/" + cfg.CloudTopicPrefix;
  spdlog::info("GW registration url :{}", url);
  if (auto formed = CheckRequestUrl(url); !formed) return formed;
  // The answer carries the hub's private key: never fetch it in the clear.
  if (auto secure = RequireHttpsForSecret(url); !secure) return secure;

  HttpResponse resp;
  // Up to kHttpTries GETs with retryPause between them: with 4 tries, an endpoint that keeps
  // failing costs three pauses before the call fails.
  for (int i = 1;; ++i) {
    auto r = http_->Get(url, {{"Content-Type", "application/json"}});
    if (r) spdlog::info("Response status :{}", r->status);
    if (r && r->status_code < 400) {
      resp = std::move(*r);
      break;
    }
    // "<nil>" marks a reply that arrived with an error status, as opposed to a transport failure
    // that produced no reply.
    std::string transportErr = r ? "<nil>" : r.error().text();
    if (i >= kHttpTries) {
      spdlog::error("GwRegistration can't connect to Cloud Api . Error:{}", transportErr);
      return Fail("remote endpoint responded with error code");
    }
    spdlog::error(
        "GwRegistration can't connect to Cloud Api , retrying after 20 seconds . Error:{}",
        transportErr);
    // SleepFor returning false means the stop token fired during the pause.
    if (!SleepFor(st, timings_.retryPause)) return Fail("registration stopped");
  }

  auto cert = DecodeCertResponse(resp.body);
  if (!cert) {
    spdlog::error("GwRegistration can't unmarshal response from Backend . Error:{}", cert.error());
    return std::unexpected(cert.error());
  }
  // A redirect is only followed to an https URL; the recursive call passes the attempt check
  // again, which bounds how long a chain of redirects can run.
  if (!cert->RegistrationApiUrl.empty()) {
    if (auto secure = RequireHttpsForSecret(cert->RegistrationApiUrl); !secure) {
      spdlog::error("GwRegistration refused redirect to {} . Error:{}", cert->RegistrationApiUrl,
                    secure.error());
      return secure;
    }
    redirect_ = cert->RegistrationApiUrl;
    spdlog::info("GwRegistration received redirect to another registration url : {}", redirect_);
    return RegisterOnce(st);
  }
  if (cert->Certificate.empty() || cert->Host.empty())
    return Fail("empty certificate or broker host,something went wrong with registration api");
  std::string certDir;
  // Host goes into the live configuration here, but Save is only reached after both files are
  // written.
  config_.Update([&](app::ConfigData& d) {
    if (auto* b = d.FindBroker(brokerName_)) {
      b->Host = cert->Host;
      certDir = b->CertDir;
    }
  });
  switch (CheckCertificateAndKey(cert->Certificate, cert->PrivateKey)) {
    case PemCheck::kCertificateTooShort:
      spdlog::error("Certificate is either empty of too short");
      return Fail("certificate is empty or too short");
    case PemCheck::kKeyTooShort:
      spdlog::error("Key is either empty of too short");
      return Fail("key is empty or too short");
    case PemCheck::kOk:
      break;
  }
  if (auto saved = SaveCertificateAndKey(certDir, brokerName_, cert->Certificate, cert->PrivateKey);
      !saved) {
    spdlog::error("GwRegistration can't save certificate to disk . Error:{}", saved.error());
    return saved;
  }
  spdlog::info("Corvane was successfully registered in backend");
  (void)config_.Save();
  return {};
}

bool HubRegistrationProcV1::RegisterNewGatewayWithRetry(std::stop_token st) {
  // Each failed call is followed by gatewayRetryPause, the last one included, so kRetryCalls
  // failures take that many pauses before suspension.
  for (int call = 1; call <= kRetryCalls; ++call) {
    auto r = RegisterNewGateway(st);
    if (r) return true;
    spdlog::error("Gateway registration failed with error :{}", r.error());
    spdlog::error("Retrying after 5 minutes :");
    if (!SleepFor(st, timings_.gatewayRetryPause)) return false;
  }
  spdlog::error(
      "Too many retries . Registration process was suspended until process/gateway is restarted  ");
  // Suspended for the rest of the process, as the hub cannot work without a certificate.
  while (SleepFor(st, std::chrono::hours(1))) {
  }
  return false;
}

}  // namespace corvane::process
