#pragma once
// SkerrinAuthClient: fetches the hub's cloud bearer token from auth-api over the local bus (the
// bridge carries the request to the cloud and the answer back). The token is never logged.
// Thread-safety: calls take turns on an internal lock; each makes its own request.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zelk/sync_client.hpp"
#include "zelk/transport.hpp"

namespace corvane::integration {

inline constexpr std::string_view kAuthRequestTopic = "pt:j1/mt:cmd/rt:cloud/rn:auth-api/ad:1";
inline constexpr std::string_view kAuthResponseTopic = "pt:j1/mt:evt/rt:cloud/rn:auth-api/ad:1";

struct AuthTimings {
  int64_t requestTimeoutSec = 15;
  zelk::SyncClientTimings sync{};
};

class SkerrinAuthClient {
 public:
  explicit SkerrinAuthClient(std::shared_ptr<zelk::MqttTransport> mqt, AuthTimings timings = {});
  SkerrinAuthClient(const SkerrinAuthClient&) = delete;
  SkerrinAuthClient& operator=(const SkerrinAuthClient&) = delete;

  // The token, or the empty text when none was obtained (the reason is logged).
  std::string GetHubAuthToken();

 private:
  std::shared_ptr<zelk::MqttTransport> mqt_;
  const AuthTimings timings_;
  std::mutex mux;
};

inline std::unique_ptr<SkerrinAuthClient> NewSkerrinAuthClient(
    std::shared_ptr<zelk::MqttTransport> mqt, AuthTimings timings = {}) {
  return std::make_unique<SkerrinAuthClient>(std::move(mqt), timings);
}

}  // namespace corvane::integration
