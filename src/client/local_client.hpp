#pragma once
// LocalClient: the hub's local broker connection, plain TCP with user name and password. Its
// first connection is retried until it succeeds; later losses are healed automatically.
// Thread-safety: as BaseClient; options and credentials are set while not connected.

#include <string>

#include "client/base_client.hpp"

namespace corvane::client {

// Any local client may publish up to the protocol's 256 MB; larger payloads than this are
// dropped as they arrive, never buffered.
inline constexpr size_t kLocalPayloadLimit = kReceiveLimit;

class LocalClient : public BaseClient {
 public:
  LocalClient(EventLoop& loop, std::string name, Timings timings = {});
  ~LocalClient() override;

  // Always succeeds.
  Status SetOptions(const std::string& host, int port, const std::string& clientId,
                    bool cleanSession);
  // Written into the options; takes effect with the next Connect.
  void SetUsernameAndPassword(const std::string& user, const std::string& password);
  // Connects, retrying every Timings::localStartRetry until it succeeds. An error only when
  // the client is being destroyed or has no options.
  Status Start();

 protected:
  void OnConnectionLost(const Error& cause, Ms sinceLastPub, Ms sinceLastSub) override;
  void OnReconnecting() override;
};

}  // namespace corvane::client
