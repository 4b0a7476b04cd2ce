/*
 * Configures and runs the hub's connection to the local broker on top of BaseClient. SetOptions
 * builds link options from host, port, client id and the shared Timings, keeping any stored
 * credentials, and SetUsernameAndPassword patches credentials in place. Start then retries Connect
 * with pauses until it succeeds, the client is stopped, or options are missing. The loss and
 * reconnect callbacks only log.
 */
#include "client/local_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/retry.hpp"

namespace corvane::client {

LocalClient::LocalClient(EventLoop& loop, std::string name, Timings timings)
    : BaseClient(loop, std::move(name), false, timings) {}

LocalClient::~LocalClient() {
  Shutdown();
}

Status LocalClient::SetOptions(const std::string& host, int port, const std::string& clientId,
                               bool cleanSession) {
  const Timings& t = timings();
  mqtt::LinkOptions o;
  // Credentials set earlier survive a rebuild of the options.
  if (auto old = linkOptions()) {
    o.username = old->username;
    o.password = old->password;
  }
  o.host = host;
  o.port = port;
  o.clientId = clientId;
  o.cleanSession = cleanSession;
  o.keepAlive = t.keepAlive;
  o.connectTimeout = t.connectTimeout;
  o.pingTimeout = t.localPingTimeout;
  o.maxIncomingPayload = kReceiveLimit;
  if (!host.empty())
    spdlog::info("<{}> Broker URI: {}", Name(), fmt::format("tcp://{}:{}", host, port));
  SetLinkOptions(std::move(o));
  SetConfigured();
  return {};
}

void LocalClient::SetUsernameAndPassword(const std::string& user, const std::string& password) {
  auto o = linkOptions();
  // Credentials may arrive before SetOptions; an empty options object holds them until SetOptions
  // copies them across.
  if (!o) o.emplace();
  o->username = user;
  o->password = password;
  SetLinkOptions(std::move(o));
}

Status LocalClient::Start() {
  auto r = RetryWithPauses(
      StopToken(), kNoLimit, [this] { return Connect(); },
      [this](int, const Error& err) -> std::optional<Ms> {
        if (!linkOptions()) return std::nullopt;
        spdlog::error("<{}> Failed to connect to local broker. Error: {}", Name(), err);
        return timings().localStartRetry;
      },
      [this] { spdlog::error("<{}> Reconnecting...", Name()); }, loop().clock());
  // A failure seen after a stop request is reported as the stop, not as the last connection error.
  if (!r && StopToken().stop_requested()) return Fail("client stopped");
  return r;
}

void LocalClient::OnConnectionLost(const Error& cause, Ms, Ms) {
  spdlog::error("<{}> Connection lost with MQTT broker. Error: {}", Name(), cause);
}

void LocalClient::OnReconnecting() {
  spdlog::info("<{}> Re-connecting to MQTT broker after 1 second", Name());
}

}  // namespace corvane::client
