#pragma once
// The cloud connection's TLS material: the trusted roots of the certificate directory and the
// hub's key pair, checked and held in one TLS context (the key kept private on disk).
// Thread-safety: a TlsContext is immutable once loaded and may be shared by connections.

#include <memory>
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

}  // namespace corvane::client
