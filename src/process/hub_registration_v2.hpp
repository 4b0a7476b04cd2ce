#pragma once
// Backend-2 hub registration: waits on the local bus for "cmd.hub.start_cloud_registration",
// posts the signed hub id to the hub registry, stores the certificate and key it returns and
// sends the lifecycle through REGISTERED; once the bridge runs unpaired it confirms on the bus.
// Thread-safety: commands are handed from the transport to the object's own worker task, which
// runs one registration at a time; Shutdown() may be called from any other thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "utils/chan.hpp"
#include "utils/error.hpp"
#include "utils/event_loop.hpp"
#include "utils/http_client.hpp"
#include "zelk/message.hpp"
#include "zelk/transport.hpp"

namespace corvane::process {

inline constexpr std::string_view kCorvaneCmdTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
inline constexpr std::string_view kCorvaneEvtTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";

struct RegistrationTimings {
  std::chrono::nanoseconds retryPause = std::chrono::seconds(20);
  std::chrono::nanoseconds httpTimeout = std::chrono::seconds(120);
  // Backend 1 only: pause after a failed registration call.
  std::chrono::nanoseconds gatewayRetryPause = std::chrono::minutes(5);
  // The "cv-reg-proc" connection.
  zelk::TransportTimings transport;
};

struct HubRegistrationRequest {
  std::string id;
  std::string sig;
  std::string manufacturer;
  std::string model;
  std::string hw_version;
  std::string sw_version;
};

// The request body, keys in declared order; `withSig` false gives the loggable form.
std::string EncodeRegistrationRequest(const HubRegistrationRequest& r, bool withSig);

class HubRegistrationProcV2 {
 public:
  HubRegistrationProcV2(EventLoop& loop, std::string brokerName, app::Config& config,
                        app::Lifecycle& lifecycle, int registrationAttempts,
                        RegistrationTimings timings = {},
                        std::shared_ptr<HttpClient> http = nullptr);
  ~HubRegistrationProcV2();
  HubRegistrationProcV2(const HubRegistrationProcV2&) = delete;
  HubRegistrationProcV2& operator=(const HubRegistrationProcV2&) = delete;

  // Connects "cv-reg-proc" to the local broker and listens for the command.
  Status StartRegApiCmdHandler();

  // One registration; the endpoint must be https:// since the request carries the signature.
  Status RegisterHub(const HubRegistrationRequest& request, const std::string& endpoint,
                     const std::string& envName);

  // Unsubscribes the command topic and disconnects.
  void Stop();
  // Stop() plus the worker and any wait it is in; the object is done afterwards.
  void Shutdown();

  // Handles one delivered message as the transport's handler does (queued for the worker).
  void OnMessage(std::string_view topic, const zelk::ZelkMessage& msg);

  int RegistrationAttempts() const;

 private:
  void Worker(std::stop_token st);
  void HandleCommand(const zelk::ZelkMessage& msg, std::stop_token st);
  Status RegisterHubImpl(const HubRegistrationRequest& request, const std::string& endpoint,
                         const std::string& envName, std::stop_token st);
  void sendConfirmationToCloud();

  EventLoop& loop_;
  const std::string brokerName_;
  app::Config& config_;
  app::Lifecycle& lifecycle_;
  const RegistrationTimings timings_;
  std::shared_ptr<HttpClient> http_;

  mutable std::mutex mu_;
  int registrationAttempts_;
  std::shared_ptr<zelk::MqttTransport> mqt_;

  std::shared_ptr<Chan<zelk::ZelkMessage>> commands_;
  std::stop_source stop_;
  std::jthread worker_;
};

}  // namespace corvane::process
