/*
 * Wraps an OpenSSL EVP_PKEY for P-256 ECDSA: generation, reading a PEM public key, importing hex
 * coordinates, exporting PEM and hex, and ES256 signing and checking. OpenSSL handles are held by
 * unique_ptr with a per-type free function. The key itself sits in a shared_ptr freed with
 * EVP_PKEY_free, so copies of an EcdsaKey share one key. Signatures move either as DER or as raw
 * r||s of 32 bytes each, and helpers convert between the two. Several methods clear OpenSSL's
 * error queue before returning.
 */
#include "zelk/security/ecdsa_key.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace corvane::zelk::security {
namespace {

// Byte length of one P-256 coordinate, and of each of r and s in a raw signature.
constexpr size_t kCoordBytes = 32;
constexpr const char* kCurve = "prime256v1";

// Turns a C free function into a deleter type, so each OpenSSL handle is released on every return
// path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) {
  return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free);
}

// Value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Plain hex of at most 32 bytes, left-padded into `out`. Signs and prefixes are refused.
bool ParseCoordinate(std::string_view hex, std::array<unsigned char, kCoordBytes>& out) {
  if (hex.empty() || hex.size() > 2 * kCoordBytes) return false;
  out.fill(0);
  // Right-aligns the digits. For example, 3 hex digits give pos = 64 - 3 = 61, so the first digit
  // lands in the low nibble of byte 30 and the last two digits fill byte 31.
  size_t pos = out.size() * 2 - hex.size();  // nibble index of the first digit
  for (char c : hex) {
    int v = HexDigit(c);
    if (v < 0) return false;
    unsigned char& b = out[pos / 2];
    // An even nibble index starts a byte, overwriting the zero left by fill; an odd index ORs into
    // the low half of the byte already begun.
    b = static_cast<unsigned char>(pos % 2 == 0 ? (v << 4) : (b | v));
    ++pos;
  }
  return true;
}

bool IsP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  std::array<char, 64> name{};
  size_t len = 0;
  // The group name is read back and compared as text, because a key on another EC curve also
  // passes the "EC" type test. A name that does not fit the buffer makes the read fail, and the
  // key is refused.
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(),
                                     &len) != 1) {
    return false;
  }
  return std::string_view(name.data(), len) == kCurve;
}

std::string Bytes(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string PublicDer(EVP_PKEY* pkey) {
  // The first call, with a null output, only measures the length. The second call writes into the
  // buffer and advances p, so its return must equal n.
  int n = i2d_PUBKEY(pkey, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(pkey, &p) != n) return {};
  return der;
}

// SEC 1 (RFC 5915) ECPrivateKey.
std::string PrivateDer(EVP_PKEY* pkey) {
  EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  // A context with no encoders means nothing can encode this key and selection; like the other
  // helpers, this one signals failure with an empty string.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return {};
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return {};
  std::string der = Bytes(data, len);
  // The encoder's buffer holds private key material, so it is wiped as it is freed. The copy in
  // der is wiped by the caller.
  OPENSSL_clear_free(data, len);
  return der;
}

// Raw r||s to DER; empty on failure.
std::string RawToDer(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // Reads the first 32 bytes as r and the next 32 as s, both big-endian, so the caller must pass
  // at least 64 bytes.
  BnPtr r(BN_bin2bn(p, kCoordBytes, nullptr));
  BnPtr s(BN_bin2bn(p + kCoordBytes, kCoordBytes, nullptr));
  SigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  // The signature owns both numbers now.
  (void)r.release();
  (void)s.release();
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != n) return {};
  return der;
}

bool VerifyDer(EVP_PKEY* pkey, std::string_view message, std::string_view der) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1) {
    return false;
  }
  // Only a result of 1 counts. A mismatch (0) and an unparsable DER or other error (negative) both
  // read as false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string PemEncode(std::string_view label, std::string_view der) {
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  constexpr size_t kChunk = 48;  // 64 base64 characters
  // 65 bytes: 64 base64 characters plus the terminating NUL that EVP_EncodeBlock writes after
  // them.
  std::array<unsigned char, 65> line{};
  for (size_t i = 0; i < der.size(); i += kChunk) {
    size_t n = std::min(kChunk, der.size() - i);
    // EVP_EncodeBlock pads the last, shorter chunk with '=' and returns the character count
    // without the NUL. For example, 91 bytes of DER give one line of 64 characters and one of 60.
    int w = EVP_EncodeBlock(line.data(), reinterpret_cast<const unsigned char*>(der.data() + i),
                            static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line.data()), static_cast<size_t>(w));
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

Result<EcdsaKey> EcdsaKey::Generate() {
  // EVP_EC_gen creates both halves of the pair, so the key is marked as holding a private part.
  EVP_PKEY* p = EVP_EC_gen(kCurve);
  if (p == nullptr) return Fail("ec key generation failed");
  return EcdsaKey(Own(p), true);
}

Result<EcdsaKey> EcdsaKey::FromPublicPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("out of memory");
  // Expects a SubjectPublicKeyInfo under the "PUBLIC KEY" label; the curve is checked separately
  // below.
  auto pkey = Own(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return Fail("no public key in PEM text");
  if (!IsP256(pkey.get())) return Fail("public key is not on P-256");
  return EcdsaKey(std::move(pkey), false);
}

Status EcdsaKey::ImportJsonPublicKey(std::string_view /*t*/, std::string_view x, std::string_view y,
                                     std::string_view /*d*/) {
  std::array<unsigned char, kCoordBytes> bx{};
  std::array<unsigned char, kCoordBytes> by{};
  // Both coordinates are parsed before anything is touched, so a bad one leaves pkey_ as it was.
  if (!ParseCoordinate(x, bx) || !ParseCoordinate(y, by))
    return Fail(std::string(kJsonKeyParseError));

  // Uncompressed SEC 1 point; decoding it checks that both coordinates are below the field
  // prime and that the point lies on the curve. The point at infinity has no such form.
  std::array<unsigned char, 1 + 2 * kCoordBytes> point{};
  // 0x04 is the SEC 1 tag for an uncompressed point. It is followed by x and y, each left-padded
  // to 32 bytes.
  point[0] = 0x04;
  std::memcpy(point.data() + 1, bx.data(), kCoordBytes);
  std::memcpy(point.data() + 1 + kCoordBytes, by.data(), kCoordBytes);

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes the builder take the curve name's own string length.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Fail(std::string(kJsonKeyParseError));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // Drops whatever OpenSSL queued for the rejected point, so the caller sees only the fixed
    // parse error.
    ERR_clear_error();
    return Fail(std::string(kJsonKeyParseError));
  }
  auto pkey = Own(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // OpenSSL's public key check is a second gate on top of the checks made while decoding the
  // point.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Fail(std::string(kJsonKeyParseError));
  }
  // This line is reached only after every check passes. The key becomes public-only even if it
  // held a private part before.
  pkey_ = std::move(pkey);
  hasPrivate_ = false;
  return {};
}

std::pair<std::string, std::string> EcdsaKey::ExportX509EncodedKeys() const {
  std::pair<std::string, std::string> out;
  if (!pkey_) return out;
  // The private PEM is attempted only for a key that holds one. The DER copy is wiped afterwards,
  // whether or not encoding succeeded.
  if (hasPrivate_) {
    std::string der = PrivateDer(pkey_.get());
    if (!der.empty()) out.first = PemEncode("PRIVATE KEY", der);
    OPENSSL_cleanse(der.data(), der.size());
  }
  std::string der = PublicDer(pkey_.get());
  if (!der.empty()) out.second = PemEncode("PUBLIC KEY", der);
  ERR_clear_error();
  return out;
}

Result<JsonEcKey> EcdsaKey::PublicJson() const {
  if (!pkey_) return Fail("no public key");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // Return values are not checked here; a parameter that cannot be read leaves its pointer null,
  // which the test below turns into an error.
  EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  BnPtr bx(x);
  BnPtr by(y);
  if (!bx || !by) return Fail("public key has no coordinates");
  // BN_bn2binpad left-pads to 32 bytes, so each coordinate always comes out as 64 lower-case
  // digits; a small x such as 0x1f becomes 62 zeros followed by "1f".
  auto hex = [](const BIGNUM* bn) {
    std::array<unsigned char, kCoordBytes> b{};
    BN_bn2binpad(bn, b.data(), static_cast<int>(b.size()));
    std::string s;
    for (unsigned char c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  // d stays empty: only the public point is exported, even for a key that holds a private part.
  return JsonEcKey{"EC", hex(bx.get()), hex(by.get()), ""};
}

bool EcdsaKey::VerifyES256(std::string_view message, std::string_view signature) const {
  if (!pkey_ || signature.empty()) return false;
  // The signature is tried as DER first. If that fails and it is exactly 64 bytes long, it is read
  // again as raw r||s, converted to DER and checked a second time.
  bool ok = VerifyDer(pkey_.get(), message, signature);
  if (!ok && signature.size() == 2 * kCoordBytes) {
    std::string der = RawToDer(signature);
    ok = !der.empty() && VerifyDer(pkey_.get(), message, der);
  }
  ERR_clear_error();
  return ok;
}

Result<std::string> EcdsaKey::SignES256(std::string_view message, SignatureForm form) const {
  if (!HasPrivateKey()) return Fail("no private key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign call, with a null buffer, reports the maximum DER length. The second
  // call signs and sets len to the real length, which can be shorter because DER integers vary in
  // size; hence the resize.
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Fail("signing failed");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Fail("signing failed");
  }
  der.resize(len);
  if (form == SignatureForm::Der) return der;

  // For the raw form, the DER just produced is decoded, and r and s are each written left-padded
  // to 32 bytes, giving exactly 64 bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Fail("signing failed");
  std::string raw(2 * kCoordBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordBytes);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordBytes, kCoordBytes);
  return raw;
}

}  // namespace corvane::zelk::security
