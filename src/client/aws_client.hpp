#pragma once
// AwsClient: the cloud broker connection. Mutual TLS with the hub's certificate and ALPN
// "x-amzn-mqtt-ca", trusted roots from its certificate directory only, "connected" and
// "disconnected" events, a connectivity probe when the link drops, the reconnect guard, and a
// 128000-byte payload limit.
// Thread-safety: as BaseClient; SetOptions is not called while a Connect runs.

#include <memory>
#include <string>

#include "client/base_client.hpp"
#include "client/tls_files.hpp"
#include "utils/internet/connection_checker.hpp"

namespace corvane::client {

class AwsClient : public BaseClient {
 public:
  // `checker` may be null (no probe).
  AwsClient(EventLoop& loop, std::string name,
            std::shared_ptr<const internet::ConnectionChecker> checker, Timings timings = {},
            ExitFn exitFn = DefaultExitFn());
  ~AwsClient() override;

  // Reads the certificate files of `certDir` and builds the connection options. On error the
  // previous options stay as they were.
  Status SetOptions(const std::string& host, int port, const std::string& clientId,
                    bool cleanSession, const std::string& certDir);

 protected:
  void OnConnected() override;
  void OnConnectionLost(const Error& cause, Ms sinceLastPub, Ms sinceLastSub) override;
  void OnReconnecting() override;
  // A TLS connection that ended without a reason is looked into with a handshake of our own.
  void ExplainConnectFailure(const Error& err, const mqtt::LinkOptions& opts,
                             std::function<void(Error)> done) override;
  std::chrono::seconds FirstReconnectPause() const override;
  std::chrono::seconds LongestReconnectPause() const override;

 private:
  // Logs whether the internet is reachable; the dial runs off the loop.
  void checkConnection();

  const std::shared_ptr<const internet::ConnectionChecker> checker_;
};

}  // namespace corvane::client
