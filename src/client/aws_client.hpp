#pragma once
// AwsClient: the cloud broker connection. Mutual TLS with the hub's certificate and ALPN
// "x-amzn-mqtt-ca", trusted roots from its certificate directory only, "connected" and
// "disconnected" events, a connectivity probe when the link drops, the reconnect guard, and a
// 128000-byte payload limit.
// Thread-safety: as BaseClient; SetOptions is not called while a Connect runs.

#include <memory>
#include <mutex>
#include <string>

#include "client/base_client.hpp"
#include "client/tls_files.hpp"
#include "utils/internet/connection_checker.hpp"

namespace corvane::client {

class AwsClient : public BaseClient {
 public:
  // `checker` may be null (no probe).
  AwsClient(std::string name, std::shared_ptr<const internet::ConnectionChecker> checker,
            Timings timings = {}, ExitFn exitFn = DefaultExitFn());
  ~AwsClient() override;

  // Reads the certificate files of `certDir` and builds the connection options. On error the
  // previous options stay as they were.
  Status SetOptions(const std::string& host, int port, const std::string& clientId,
                    bool cleanSession, const std::string& certDir);

 protected:
  void OnConnected() override;
  void OnConnectionLost(const std::string& cause, Ms sinceLastPub, Ms sinceLastSub) override;
  void OnReconnecting() override;
  // A TLS failure is looked into with our own handshake, so that the error carries the alert.
  Error ConnectError(const mqtt::exception& e) override;

 private:
  void checkConnection() const;

  const std::shared_ptr<const internet::ConnectionChecker> checker_;
  mutable std::mutex mu_;
  std::string certDir_;
  std::string host_;
  int port_ = 0;
  std::shared_ptr<TlsFiles> tls_;
};

}  // namespace corvane::client
