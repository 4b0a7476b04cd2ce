/*
 * Runs the second backend's hub registration on command from the local bus. StartRegApiCmdHandler
 * connects a transport whose handler feeds OnMessage, which queues matching commands on a bounded
 * channel. The worker thread started by the constructor takes them one at a time through
 * HandleCommand into RegisterHubImpl. That method posts the signed request, stores the certificate
 * and key, publishes REGISTERED and, once the lifecycle reaches RUNNING_UNPAIRED, confirms on the
 * bus and disconnects. The transport pointer and the attempt counter are shared across threads
 * under mu_, and Shutdown stops the worker before the transport.
 */
#include "process/hub_registration_v2.hpp"

#include <spdlog/spdlog.h>

#include "process/registration_common.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"
#include "zelk/address.hpp"
#include "zelk/json_write.hpp"
#include "zelk/transport.hpp"

namespace corvane::process {
namespace {

// Commands that arrive while a registration runs wait here.
constexpr size_t kCommandQueue = 5;

}  // namespace

// Fields are written in the order the request declares them, with sig second when present; if the
// writer cannot finish, the result is "{}".
std::string EncodeRegistrationRequest(const HubRegistrationRequest& r, bool withSig) {
  zelk::JsonWriter w;
  w.BeginObject();
  w.Field("id", r.id);
  if (withSig) w.Field("sig", r.sig);
  w.Field("manufacturer", r.manufacturer);
  w.Field("model", r.model);
  w.Field("hw_version", r.hw_version);
  w.Field("sw_version", r.sw_version);
  w.EndObject();
  return std::move(w).Finish().value_or("{}");
}

HubRegistrationProcV2::HubRegistrationProcV2(EventLoop& loop, std::string brokerName,
                                             app::Config& config, app::Lifecycle& lifecycle,
                                             int registrationAttempts, RegistrationTimings timings,
                                             std::shared_ptr<HttpClient> http)
    : loop_(loop),
      brokerName_(std::move(brokerName)),
      config_(config),
      lifecycle_(lifecycle),
      timings_(timings),
      http_(http ? std::move(http)
                 : NewCurlHttpClient(
                       std::chrono::duration_cast<std::chrono::milliseconds>(timings.httpTimeout))),
      registrationAttempts_(registrationAttempts),
      commands_(std::make_shared<Chan<zelk::ZelkMessage>>(kCommandQueue)) {
  // The thread ignores its own jthread token and watches stop_, so Shutdown's request_stop is what
  // ends it, including any pause or lifecycle wait inside a registration.
  worker_ = std::jthread([this](std::stop_token) { Worker(stop_.get_token()); });
}

HubRegistrationProcV2::~HubRegistrationProcV2() {
  Shutdown();
}

int HubRegistrationProcV2::RegistrationAttempts() const {
  std::lock_guard lk(mu_);
  return registrationAttempts_;
}

Status HubRegistrationProcV2::StartRegApiCmdHandler() {
  auto local = config_.Broker(app::kLocalBroker);
  if (!local) {
    spdlog::error("<reg-proc> Error connecting to local broker {}",
                  "configuration for local broker doesn't exist");
    return Fail("configuration for local broker doesn't exist");
  }
  auto mqt = std::make_shared<zelk::MqttTransport>(
      loop_, fmt::format("tcp://{}:{}", local->Host, local->Port), "cv-reg-proc", local->Username,
      local->Password, true, 1, 1, timings_.transport);
  if (auto st = mqt->Start(); !st) {
    spdlog::error("<reg-proc> Error connecting to local broker {}", st.error());
    return st;
  }
  spdlog::info("<reg-proc> Registration process successfully connected to local broker");
  {
    std::lock_guard lk(mu_);
    // Published under mu_ before the handler is set, so sendConfirmationToCloud and Stop can reach
    // the transport from the worker or another thread.
    mqt_ = mqt;
  }
  mqt->SetMessageHandler([this](const std::string& topic, const zelk::Address&,
                                const std::shared_ptr<const zelk::ZelkMessage>& msg,
                                std::string_view) {
    if (msg) OnMessage(topic, *msg);
  });
  (void)mqt->Subscribe(std::string(kCorvaneCmdTopic));
  return {};
}

void HubRegistrationProcV2::OnMessage(std::string_view topic, const zelk::ZelkMessage& msg) {
  if (topic != kCorvaneCmdTopic || msg.Service != "corvane" ||
      msg.Type != "cmd.hub.start_cloud_registration")
    return;
  // try_send never blocks the transport's delivery thread: with kCommandQueue (5) commands already
  // waiting, the next one is dropped with a warning.
  if (!commands_->try_send(msg)) spdlog::warn("<reg-proc> Registration is busy, command dropped");
}

void HubRegistrationProcV2::Worker(std::stop_token st) {
  // A fault costs that one command; the process keeps listening for the next.
  while (auto msg = commands_->recv(st))
    (void)RunGuarded("<reg-proc> Registration command", [&] { HandleCommand(*msg, st); });
}

void HubRegistrationProcV2::HandleCommand(const zelk::ZelkMessage& msg, std::stop_token st) {
  spdlog::info("<reg-proc> Starting hub-registration process ");
  auto params = msg.GetStrMapValue();
  if (!params) {
    spdlog::error("Wrong value format");
    return;
  }
  auto get = [&](const char* key) {
    auto it = params->find(key);
    return it == params->end() ? std::string() : it->second;
  };
  // A signed_hub_id key counts as a signature even when its value is empty; a non-empty sign_key
  // replaces it with a signature computed over hub_id.
  bool haveSig = params->contains("signed_hub_id");
  std::string sig = get("signed_hub_id");
  if (std::string key = get("sign_key"); !key.empty()) {
    if (auto signedId = SignString(get("hub_id"), key)) {
      sig = *signedId;
      haveSig = true;
    } else {
      // The given signature, if any, is still sent.
      spdlog::error("<reg-proc> hubId can't be signed . Err {}", signedId.error());
    }
  }
  std::string endpoint = get("reg_api_url");
  if (!endpoint.empty()) {
    // A given reg_api_url is stored as the default for later commands before the hub_id check, so
    // it is kept even if this command is then rejected.
    config_.Update([&](app::ConfigData& d) { d.HubRegistrationUrlV2 = endpoint; });
  } else {
    endpoint = config_.Snapshot().HubRegistrationUrlV2;
  }
  // Both hub_id and a signature are required; other fields missing from the map become empty
  // strings through get.
  if (!params->contains("hub_id") || !haveSig) {
    spdlog::error("Either hub_id or signed_hub_id fields are missing");
    return;
  }
  HubRegistrationRequest req{
      get("hub_id"), sig, get("manufacturer"), get("model"), get("hw_version"), get("sw_version")};
  (void)RegisterHubImpl(req, endpoint, get("env_name"), st);
}

Status HubRegistrationProcV2::RegisterHub(const HubRegistrationRequest& request,
                                          const std::string& endpoint, const std::string& envName) {
  // Uses the object's own stop token, so Shutdown interrupts a registration started from any
  // thread.
  return RegisterHubImpl(request, endpoint, envName, stop_.get_token());
}

Status HubRegistrationProcV2::RegisterHubImpl(const HubRegistrationRequest& request,
                                              const std::string& endpoint,
                                              const std::string& envName, std::stop_token st) {
  try {
    {
      std::lock_guard lk(mu_);
      // The check and the increment share one lock, so concurrent calls cannot both take the last
      // free attempt; the count starts from the constructor argument and is never lowered here.
      if (registrationAttempts_ >= kMaxRegistrations) {
        spdlog::error("<HubRegV2> too many registration attempts, canceling registration process");
        return Fail("too many registration attempts, canceling registration process");
      }
      ++registrationAttempts_;
    }
    std::string certDir;
    bool haveBroker = false;
    // HubId, a cleared CloudTopicPrefix and, for envName "beta", the environment fields are
    // written even when the broker entry turns out to be missing below.
    config_.Update([&](app::ConfigData& d) {
      if (envName == "beta") {
        // The next load fills in the beta endpoints.
        d.EnvName = "beta";
        d.HprEndpoint.clear();
        d.SiteStructApiUrl.clear();
      }
      d.HubId = request.id;
      d.CloudTopicPrefix.clear();
      if (auto* b = d.FindBroker(brokerName_)) {
        haveBroker = true;
        b->WellKnownRegistrationUrl = endpoint;
        b->ClientId = request.id;
        certDir = b->CertDir;
      }
    });
    if (!haveBroker) {
      spdlog::error("<HubRegV2> configuration for awsiot broker doesn't exist ");
      return Fail("configuration for awsiot broker doesn't exist ");
    }

    // The signed body goes on the wire while only the form without sig is logged, which keeps the
    // signature out of the logs.
    std::string body = EncodeRegistrationRequest(request, true);
    spdlog::info("GW registration url :{}", endpoint);
    spdlog::debug("Request {}", EncodeRegistrationRequest(request, false));

    HttpResponse resp;
    for (int i = 1;; ++i) {
      // The endpoint comes from the command or config and must pass both checks before any request
      // carrying the signature is sent.
      Status formed = CheckRequestUrl(endpoint);
      if (formed) formed = RequireHttpsForSecret(endpoint);
      if (!formed) {
        spdlog::error("<HubRegV2> Failed to form a request . Error: {} ", formed.error());
        return formed;
      }
      auto r = http_->Post(endpoint, {{"Content-Type", "application/json"}}, body);
      if (r) spdlog::error("<HubRegV2> Response status : {} ", r->status);
      if (r && r->status_code < 400) {
        resp = std::move(*r);
        break;
      }
      if (r) spdlog::error("<HubRegV2> Response status : {} , body : {}", r->status, r->body);
      std::string transportErr = r ? "<nil>" : r.error().text();
      // With kHttpTries at 4, an endpoint that keeps failing gets four POSTs and three retryPause
      // waits; a stop during a wait ends the call.
      if (i >= kHttpTries) {
        spdlog::error("<HubRegV2> can't connect to Cloud Api . Error:{}", transportErr);
        return Fail("remote endpoint responded with error code");
      }
      spdlog::error("<HubRegV2> can't connect to Cloud Api , retrying after 20 seconds . Error:{}",
                    transportErr);
      if (!SleepFor(st, timings_.retryPause)) return Fail("registration stopped");
    }

    auto cert = DecodeCertResponse(resp.body);
    if (!cert) {
      spdlog::error("<HubRegV2> can't unmarshal response from Backend . Error:{}", cert.error());
      return std::unexpected(cert.error());
    }
    // Unlike the first backend, a RegistrationApiUrl in the answer is not followed here.
    if (cert->Certificate.empty() || cert->Host.empty())
      return Fail("empty certificate or broker host,something went wrong with registration rp");
    // Host reaches the configuration before the PEM lengths are checked, but Save only runs after
    // both files are written.
    config_.Update([&](app::ConfigData& d) {
      if (auto* b = d.FindBroker(brokerName_)) b->Host = cert->Host;
    });
    switch (CheckCertificateAndKey(cert->Certificate, cert->PrivateKey)) {
      case PemCheck::kCertificateTooShort:
        spdlog::error("<HubRegV2> is either empty of too short");
        return Fail("certificate is empty or too short");
      case PemCheck::kKeyTooShort:
        spdlog::error("<HubRegV2> Key is either empty of too short");
        return Fail("key is empty or too short");
      case PemCheck::kOk:
        break;
    }
    if (auto st2 = SaveCertificateAndKey(certDir, brokerName_, cert->Certificate, cert->PrivateKey);
        !st2) {
      spdlog::error("<HubRegV2> can't save certificate to disk . Error:{}", st2.error());
      return st2;
    }
    spdlog::info(
        "<HubRegV2> Corvane was successfully registered in Backend 2.0. Broker address : {}",
        cert->Host);
    (void)config_.Save();

    app::SystemEvent ev;
    ev.Name = std::string(app::events::kRegistered);
    // Marked before REGISTERED moves the states: RUNNING_UNPAIRED can't pass unseen.
    const uint64_t mark = lifecycle_.StateMark();
    lifecycle_.PublishEvent(std::move(ev), "HubRegistrationProcV2");
    // A stop during the wait returns success without confirming, since the certificate is already
    // stored and REGISTERED already published.
    if (!lifecycle_.WaitForStateSince(app::states::kRunningUnpaired, mark, st)) return {};
    spdlog::debug("<HubRegV2> Sending confirmation to backend");
    sendConfirmationToCloud();
    // After this disconnect, later commands on the topic no longer reach this object.
    Stop();
    return {};
  } catch (const std::exception& e) {
    spdlog::error("<HubRegV2> Registration processed has CRASHED .Error{}", e.what());
    return Fail(fmt::format("registration crashed: {}", e.what()));
  } catch (...) {
    spdlog::error("<HubRegV2> Registration processed has CRASHED .Error{}", "unknown fault");
    return Fail("registration crashed");
  }
}

void HubRegistrationProcV2::sendConfirmationToCloud() {
  std::shared_ptr<zelk::MqttTransport> mqt;
  {
    std::lock_guard lk(mu_);
    mqt = mqt_;
  }
  // Nothing is sent if the handler never connected or Stop already took the transport.
  if (!mqt) return;
  auto msg = zelk::NewStrMapMessage("evt.hub.bridge_configured", "corvane",
                                    {{"op", "hub_registered"}, {"op_status", "ok"}});
  auto addr = zelk::NewAddressFromString(std::string(kCorvaneEvtTopic));
  if (!addr) return;
  (void)mqt->PublishSync(*addr, msg);
}

void HubRegistrationProcV2::Stop() {
  std::shared_ptr<zelk::MqttTransport> mqt;
  {
    std::lock_guard lk(mu_);
    // Moving the pointer out makes a second Stop find null and return, so Stop can run both from
    // RegisterHubImpl and again from Shutdown.
    mqt = std::move(mqt_);
  }
  if (!mqt) return;
  (void)mqt->Unsubscribe(std::string(kCorvaneCmdTopic));
  mqt->Stop();
}

void HubRegistrationProcV2::Shutdown() {
  // Stop is requested and the channel closed before the join, so the worker wakes from recv,
  // SleepFor or the lifecycle wait.
  stop_.request_stop();
  commands_->close();
  // The join is skipped when Shutdown runs on the worker thread itself, since a thread cannot join
  // itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  Stop();
}

}  // namespace corvane::process
