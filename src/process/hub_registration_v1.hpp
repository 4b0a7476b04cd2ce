#pragma once
// Backend-1 gateway registration: fetches the hub's certificate from the registration service,
// addressed by client id and site id, following at most one redirect per answer.
// Thread-safety: one caller at a time (the state machine's handler task).

#include <memory>
#include <stop_token>
#include <string>

#include "app/config.hpp"
#include "process/hub_registration_v2.hpp"
#include "utils/error.hpp"
#include "utils/http_client.hpp"

namespace corvane::process {

class HubRegistrationProcV1 {
 public:
  HubRegistrationProcV1(std::string brokerName, app::Config& config,
                        RegistrationTimings timings = {},
                        std::shared_ptr<HttpClient> http = nullptr);

  // One registration, redirects included.
  Status RegisterNewGateway(std::stop_token st = {});
  // Repeats RegisterNewGateway until it succeeds (true); false only when `st` is stopped.
  bool RegisterNewGatewayWithRetry(std::stop_token st);

  int Attempts() const { return attempts_; }

 private:
  Status RegisterOnce(std::stop_token st);

  const std::string brokerName_;
  app::Config& config_;
  const RegistrationTimings timings_;
  std::shared_ptr<HttpClient> http_;
  std::string redirect_;
  int attempts_ = 0;
};

}  // namespace corvane::process
