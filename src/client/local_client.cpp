#include "client/local_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::client {

LocalClient::LocalClient(std::string name, Timings timings)
    : BaseClient(std::move(name), false, timings) {
  SetReceiveLimit(kLocalPayloadLimit);
}

LocalClient::~LocalClient() {
  Shutdown();
}

Status LocalClient::SetOptions(const std::string& host, int port, const std::string& clientId,
                               bool cleanSession) {
  const Timings& t = timings();
  auto connect =
      CommonConnectOptions(cleanSession, t.localReconnectPause, t.localMaxReconnectInterval)
          .finalize();
  // Credentials set earlier survive a rebuild of the options.
  if (auto old = connectionOptions()) {
    connect.set_user_name(old->connect.get_user_name());
    connect.set_password(old->connect.get_password());
  }
  ConnectionOptions opts{"", clientId, std::move(connect), nullptr};
  if (!host.empty()) {
    opts.uri = fmt::format("{}://{}:{}", "tcp", host, port);
    spdlog::info("<{}> Broker URI: {}", Name(), opts.uri);
  }
  SetConnectionOptions(std::move(opts));
  SetConfigured();
  return {};
}

void LocalClient::SetUsernameAndPassword(const std::string& user, const std::string& password) {
  UpdateConnectOptions([&](mqtt::connect_options& o) {
    o.set_user_name(user);
    o.set_password(password);
  });
}

Status LocalClient::Start() {
  auto r = mqttlink::RetryWithPauses(
      StopToken(), mqttlink::kNoLimit, [this] { return Connect(); },
      [this](int, const Error& err) -> std::optional<Ms> {
        if (!connectionOptions()) return std::nullopt;
        spdlog::error("<{}> Failed to connect to local broker. Error: {}", Name(), err);
        return timings().localStartRetry;
      },
      [this] { spdlog::error("<{}> Reconnecting...", Name()); });
  if (!r && StopToken().stop_requested()) return Fail("client stopped");
  return r;
}

void LocalClient::OnConnectionLost(const std::string& cause, Ms, Ms) {
  spdlog::error("<{}> Connection lost with MQTT broker. Error: {}", Name(), cause);
  CancelSubscription();
}

void LocalClient::OnReconnecting() {
  // The pause itself is the library's first retry interval (Timings::localReconnectPause).
  spdlog::info("<{}> Re-connecting to MQTT broker after 1 second", Name());
}

}  // namespace corvane::client
