/*
 * Decodes the registry's answer, then checks and stores the certificate and key for a broker.
 * DecodeCertResponse maps the JSON through the field table in JsonFields. CheckCertificateAndKey
 * gates on length, and SaveCertificateAndKey writes both files at the paths from KeyPath and
 * CertificatePath.
 */
#include "process/registration_common.hpp"

#include <filesystem>

#include "utils/host.hpp"
#include "utils/record.hpp"

namespace corvane::process {
namespace {

// Owner-only: the key file is a secret (the cloud client refuses a key others can read).
constexpr mode_t kCertMode = 0600;

// An empty dir yields the bare file name.
std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

constexpr auto JsonFields(record::Tag<CertResponse>) {
  using R = CertResponse;
  using record::Field;
  return record::Describe(
      "CertResponse", Field("Certificate", &R::Certificate), Field("PrivateKey", &R::PrivateKey),
      Field("Status", &R::Status), Field("Host", &R::Host), Field("SiteId", &R::SiteId),
      Field("SiteType", &R::SiteType), Field("RegistrationApiUrl", &R::RegistrationApiUrl));
}

Result<CertResponse> DecodeCertResponse(std::string_view body) {
  auto j = record::Parse(body);
  if (!j) return std::unexpected(j.error());
  // Not a record at all: named as a whole value, without the number it holds.
  if (!j->is_object())
    return std::unexpected(
        record::NotRecord(*j, {record::ErrorStyle::kRecord, {}, {}}, "value of type CertResponse")
            .error());
  return record::Decode<CertResponse>(*j, record::ErrorStyle::kRecord);
}

PemCheck CheckCertificateAndKey(std::string_view certificate, std::string_view key) {
  // The certificate is checked first, so when both are short only the certificate is reported;
  // with kMinPemLength at 101, a 100-byte text fails and 101 bytes pass.
  if (certificate.size() < kMinPemLength) return PemCheck::kCertificateTooShort;
  if (key.size() < kMinPemLength) return PemCheck::kKeyTooShort;
  return PemCheck::kOk;
}

// For example, certDir "certs" and broker "b" give "certs/b.crt", and KeyPath gives
// "certs/b.private.key".
std::string CertificatePath(const std::string& certDir, const std::string& brokerName) {
  return JoinPath(certDir, brokerName + ".crt");
}

std::string KeyPath(const std::string& certDir, const std::string& brokerName) {
  return JoinPath(certDir, brokerName + ".private.key");
}

Status SaveCertificateAndKey(const std::string& certDir, const std::string& brokerName,
                             std::string_view certificate, std::string_view key) {
  // A failed key write returns before the certificate is touched, leaving any earlier certificate
  // in place.
  if (auto st = WriteFileAtomic(KeyPath(certDir, brokerName), key, kCertMode); !st) return st;
  return WriteFileAtomic(CertificatePath(certDir, brokerName), certificate, kCertMode);
}

}  // namespace corvane::process
