#pragma once
// The cloud connection's TLS material: the trusted roots of the certificate directory and the
// hub's key pair, checked and held in one TLS context (the key kept private on disk).
// Thread-safety: a TlsContext is immutable once loaded and may be shared by connections.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "utils/error.hpp"

namespace corvane::client {

inline constexpr const char* kCertFile = "awsiot.crt";
inline constexpr const char* kKeyFile = "awsiot.private.key";
inline constexpr const char* kAlpnProtocol = "x-amzn-mqtt-ca";

class TlsContext {
 public:
  // Reads "root-ca-1.pem" (required), "root-ca-2.pem" and "root-ca-3.pem" (optional), and the
  // key pair "awsiot.crt"/"awsiot.private.key" of `certDir`. `name` tags the log lines.
  // A key that group or others may read is made 0600 when it is ours, else refused.
  static Result<std::shared_ptr<TlsContext>> Load(const std::string& certDir,
                                                  const std::string& name);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Only these roots are trusted; the peer is verified; ALPN offers kAlpnProtocol.
  const std::shared_ptr<SSL_CTX>& get() const { return ctx_; }

 private:
  TlsContext() = default;
  std::shared_ptr<SSL_CTX> ctx_;
};

// Connects to host:port and does the TLS handshake with `ctx` (host name verified), sending no
// application data, then waits up to `timeout` for the server's verdict on our certificate (TLS 1.3
// servers give it after the handshake). Returns why it failed, with an alert from the server in the
// usual form ("remote error: tls: unknown certificate authority"), or nothing when the handshake
// went through. Blocks: for a helper thread. Used when a connection attempt ended without a reason
// (a server that refuses a certificate while our first packet is unread resets the connection, and
// the alert it sent is lost with it).
std::optional<Error> ProbeTlsHandshake(const std::string& host, int port, SSL_CTX* ctx,
                                       std::chrono::milliseconds timeout);

}  // namespace corvane::client
