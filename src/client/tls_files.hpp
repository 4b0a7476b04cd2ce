#pragma once
// The cloud connection's TLS material: trusted roots bundled into one private file beside the
// certificates (the MQTT library takes a single trust-store file and reads it at every connection
// attempt), and the client key pair checked before use, the key kept private.
// Also our own TLS handshake, used to learn why a connection attempt failed: the MQTT library
// reports every TLS failure with one code.
// Thread-safety: TlsFiles is immutable once loaded; ProbeTlsHandshake may run on any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace corvane::client {

inline constexpr const char* kCertFile = "awsiot.crt";
inline constexpr const char* kKeyFile = "awsiot.private.key";
// Written by us: every trusted root of the directory in one file (0600).
inline constexpr const char* kRootsBundleFile = "roots-bundle.pem";
inline constexpr const char* kAlpnProtocol = "x-amzn-mqtt-ca";

class TlsFiles {
 public:
  // Reads "root-ca-1.pem" (required), "root-ca-2.pem" and "root-ca-3.pem" (optional), and the
  // key pair "awsiot.crt"/"awsiot.private.key" of `certDir`. `name` tags the log lines.
  // A key that group or others may read is made 0600 when it is ours, else refused.
  static Result<std::shared_ptr<TlsFiles>> Load(const std::string& certDir,
                                                const std::string& name);
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  // The private (0600) file holding every trusted root.
  const std::string& rootsFile() const { return rootsFile_; }
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  TlsFiles() = default;
  std::string rootsFile_, certFile_, keyFile_;
};

// Connects to host:port and does the TLS handshake with the same roots, key pair and ALPN as the
// MQTT connection, host name verified. Returns why it failed, with an alert from the server
// in the usual form ("remote error: tls: unknown certificate authority"), or nothing when the
// handshake went through.
std::optional<Error> ProbeTlsHandshake(const std::string& host, int port, const TlsFiles& files,
                                       std::chrono::milliseconds timeout);

}  // namespace corvane::client
