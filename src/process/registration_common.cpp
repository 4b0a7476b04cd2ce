#include "process/registration_common.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/json_read.hpp"
#include "utils/host.hpp"

namespace corvane::process {
namespace {

// Owner-only: the key file is a secret (the cloud client refuses a key others can read).
constexpr mode_t kCertMode = 0600;

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

Result<CertResponse> DecodeCertResponse(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object())
    return Fail(fmt::format("json: cannot unmarshal {} into value of type CertResponse",
                            app::jsonread::KindName(j)));
  CertResponse r;
  const char* rec = "CertResponse";
  for (auto [key, field] :
       {std::pair{"Certificate", &r.Certificate}, std::pair{"PrivateKey", &r.PrivateKey},
        std::pair{"Status", &r.Status}, std::pair{"Host", &r.Host}, std::pair{"SiteId", &r.SiteId},
        std::pair{"SiteType", &r.SiteType},
        std::pair{"RegistrationApiUrl", &r.RegistrationApiUrl}}) {
    if (auto st = app::jsonread::Read(j, rec, key, *field); !st) return std::unexpected(st.error());
  }
  return r;
}

PemCheck CheckCertificateAndKey(std::string_view certificate, std::string_view key) {
  if (certificate.size() < kMinPemLength) return PemCheck::kCertificateTooShort;
  if (key.size() < kMinPemLength) return PemCheck::kKeyTooShort;
  return PemCheck::kOk;
}

std::string CertificatePath(const std::string& certDir, const std::string& brokerName) {
  return JoinPath(certDir, brokerName + ".crt");
}

std::string KeyPath(const std::string& certDir, const std::string& brokerName) {
  return JoinPath(certDir, brokerName + ".private.key");
}

Status SaveCertificateAndKey(const std::string& certDir, const std::string& brokerName,
                             std::string_view certificate, std::string_view key) {
  if (auto st = WriteFileAtomic(KeyPath(certDir, brokerName), key, kCertMode); !st) return st;
  return WriteFileAtomic(CertificatePath(certDir, brokerName), certificate, kCertMode);
}

}  // namespace corvane::process
