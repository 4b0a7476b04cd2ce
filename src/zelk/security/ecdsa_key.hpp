#pragma once
// ECDSA P-256 keys of remote clients: import from JSON coordinates, PEM export, ES256 checks.
// Thread-safety: const operations may run concurrently; Import* needs exclusive access.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"
#include "utils/record.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::zelk::security {

// JSON form of a key inside messages: {"t":..,"x":..,"y":..,"d":..}, coordinates in hex.
struct JsonEcKey {
  std::string T;
  std::string X;
  std::string Y;
  std::string D;
};

constexpr auto JsonFields(record::Tag<JsonEcKey>) {
  using record::Field;
  return record::Describe("JsonEcKey", Field("t", &JsonEcKey::T), Field("x", &JsonEcKey::X),
                          Field("y", &JsonEcKey::Y), Field("d", &JsonEcKey::D));
}

// How a signature's bytes are laid out.
enum class SignatureForm { Der, Raw };  // Raw: r||s, 32 bytes each

inline constexpr std::string_view kJsonKeyParseError = "json key parse error";

class EcdsaKey {
 public:
  EcdsaKey() = default;  // no private and no public key

  // A fresh P-256 key pair (a client's side of the exchange, and tests).
  static Result<EcdsaKey> Generate();
  // The public key from a PEM "PUBLIC KEY" block, e.g. a stored SerializedKey.
  static Result<EcdsaKey> FromPublicPem(std::string_view pem);

  // Sets the public key to the P-256 point (x, y) given as plain hex (no sign, no prefix, at
  // most 64 digits). Anything else, or a point off the curve, gives "json key parse error"
  // and leaves the key unchanged. t and d are ignored.
  Status ImportJsonPublicKey(std::string_view t, std::string_view x, std::string_view y,
                             std::string_view d);
  Status ImportJsonPublicKey(const JsonEcKey& k) { return ImportJsonPublicKey(k.T, k.X, k.Y, k.D); }

  // (private key PEM, public key PEM); empty text for a part that is absent or won't encode.
  // The private part is SEC 1 DER under the generic "PRIVATE KEY" label.
  std::pair<std::string, std::string> ExportX509EncodedKeys() const;

  // The public point as lower-case hex coordinates (64 digits each), t = "EC".
  Result<JsonEcKey> PublicJson() const;

  bool HasPublicKey() const { return pkey_ != nullptr; }
  bool HasPrivateKey() const { return pkey_ != nullptr && hasPrivate_; }

  // ES256: ECDSA P-256 over SHA-256 of `message`. `signature` is DER or raw r||s (64 bytes).
  bool VerifyES256(std::string_view message, std::string_view signature) const;
  // Needs the private key.
  Result<std::string> SignES256(std::string_view message,
                                SignatureForm form = SignatureForm::Der) const;

 private:
  explicit EcdsaKey(std::shared_ptr<EVP_PKEY> pkey, bool hasPrivate)
      : pkey_(std::move(pkey)), hasPrivate_(hasPrivate) {}

  std::shared_ptr<EVP_PKEY> pkey_;  // immutable once set; copies share it
  bool hasPrivate_ = false;
};

inline EcdsaKey NewEcdsaKey() {
  return EcdsaKey();
}

// PEM text: base64 body in lines of 64 characters, each line ending in "\n".
std::string PemEncode(std::string_view label, std::string_view der);

}  // namespace corvane::zelk::security
