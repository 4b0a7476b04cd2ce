#pragma once
// What both registrations share: the registry's answer and the certificate and key files of
// the cloud broker entry.
// Both answers are checked before either file is touched, and each file is replaced atomically,
// so a failed registration never leaves a new certificate beside an old key.
// Thread-safety: free functions without shared state.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::process {

// Shorter PEM texts cannot be a certificate or a key.
inline constexpr size_t kMinPemLength = 101;
// Tries of one registration request, and registrations a hub may run before it gives up.
inline constexpr int kHttpTries = 4;
inline constexpr int kMaxRegistrations = 5;

// The registry's success answer (keys = field names). Backend 2 reads the first four.
struct CertResponse {
  std::string Certificate;
  std::string PrivateKey;
  std::string Status;
  std::string Host;
  std::string SiteId;
  std::string SiteType;
  std::string RegistrationApiUrl;
};

Result<CertResponse> DecodeCertResponse(std::string_view body);

enum class PemCheck { kOk, kCertificateTooShort, kKeyTooShort };

PemCheck CheckCertificateAndKey(std::string_view certificate, std::string_view key);

// Writes <dir>/<broker>.private.key, then <dir>/<broker>.crt (the certificate marks a registered
// hub, so it goes last), owner-only.
Status SaveCertificateAndKey(const std::string& certDir, const std::string& brokerName,
                             std::string_view certificate, std::string_view key);

std::string CertificatePath(const std::string& certDir, const std::string& brokerName);
std::string KeyPath(const std::string& certDir, const std::string& brokerName);

}  // namespace corvane::process
