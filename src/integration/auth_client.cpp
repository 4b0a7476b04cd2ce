/*
 * Fetches the hub's JWT by sending a cmd.hub_auth.get_jwt string-map message to auth-api and
 * waiting for the answer on kAuthResponseTopic. It returns the answer's "token" value, or empty
 * text on any failure.
 */
#include "integration/auth_client.hpp"

#include <spdlog/spdlog.h>

namespace corvane::integration {

SkerrinAuthClient::SkerrinAuthClient(std::shared_ptr<zelk::MqttTransport> mqt, AuthTimings timings)
    : mqt_(std::move(mqt)), timings_(timings) {}

std::string SkerrinAuthClient::GetHubAuthToken() {
  // The lock is held for the whole exchange, so a client has only one token request in flight at a
  // time.
  std::lock_guard lock(mux);
  zelk::ZelkMessage req = zelk::NewStrMapMessage(
      "cmd.hub_auth.get_jwt", "auth-api",
      zelk::StrMap{{"site_id", ""}, {"hub_id", ""}, {"auth_system", "skerrin"}});
  req.Source = "corvane";

  // A new SyncClient is built for each call from the stored timings. requestTimeoutSec, 15 by
  // default, bounds the wait for the answer.
  zelk::SyncClient client = zelk::NewSyncClient(mqt_, timings_.sync);
  auto rsp = client.SendZelkWithTopicResponse(std::string(kAuthRequestTopic), req,
                                              std::string(kAuthResponseTopic), "", "",
                                              timings_.requestTimeoutSec, true);
  if (!rsp) {
    spdlog::error("can't get JWT token from cloud. Err:{}", rsp.error());
    return {};
  }
  auto values = rsp->GetStrMapValue();
  if (!values) {
    spdlog::error("can't decode JWT token response , wrong format. Err:{}", values.error());
    return {};
  }
  auto it = values->find("token");
  // An answer without a "token" key also yields empty text, and unlike the other failures this one
  // writes no log line.
  if (it == values->end()) return {};
  spdlog::info("Cloud API tokens are loaded");
  return it->second;
}

}  // namespace corvane::integration
