#include "zelk/security/ecdsa_key.hpp"

#include <string>

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

namespace corvane::zelk::security {
namespace {

// The P-256 base point: a known point on the curve.
constexpr const char* kGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
constexpr const char* kGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
constexpr const char* kP = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

EcdsaKey MustGenerate() {
  auto k = EcdsaKey::Generate();
  EXPECT_TRUE(k.has_value());
  return *k;
}

std::string PemBody(const std::string& pem) {
  std::string body;
  size_t start = pem.find('\n') + 1;
  size_t end = pem.find("-----END");
  for (size_t i = start; i < end; ++i) {
    if (pem[i] != '\n') body += pem[i];
  }
  return body;
}

std::string Base64Decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  EXPECT_GT(n, 0);
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST(EcdsaKeyImport, UpperAndLowerCaseHexGiveTheSameKey) {
  EcdsaKey upper = NewEcdsaKey();
  EcdsaKey lower = NewEcdsaKey();
  ASSERT_TRUE(upper.ImportJsonPublicKey("EC", kGx, kGy, "ignored"));
  ASSERT_TRUE(lower.ImportJsonPublicKey("", Lower(kGx), Lower(kGy), ""));
  EXPECT_TRUE(upper.HasPublicKey());
  EXPECT_FALSE(upper.HasPrivateKey());
  EXPECT_EQ(upper.ExportX509EncodedKeys(), lower.ExportX509EncodedKeys());
  EXPECT_EQ(upper.PublicJson()->X, Lower(kGx));
  EXPECT_EQ(upper.PublicJson()->Y, Lower(kGy));
}

TEST(EcdsaKeyImport, CoordinatesWithoutLeadingZerosAreAccepted) {
  // Clients may print coordinates as plain integers, dropping leading zero digits.
  for (int i = 0; i < 500; ++i) {
    EcdsaKey k = MustGenerate();
    JsonEcKey j = *k.PublicJson();
    if (j.X[0] != '0') continue;
    std::string shortX = j.X.substr(j.X.find_first_not_of('0'));
    EcdsaKey imported;
    ASSERT_TRUE(imported.ImportJsonPublicKey("EC", shortX, j.Y, ""));
    EXPECT_EQ(imported.ExportX509EncodedKeys().second, k.ExportX509EncodedKeys().second);
    return;
  }
  FAIL() << "no key with a leading zero digit in 500 tries";
}

TEST(EcdsaKeyImport, RefusesAnythingButAPointOnTheCurve) {
  const std::string gx = kGx;
  const std::string gy = kGy;
  const std::string gyPlus1 = gy.substr(0, 63) + "6";
  struct Case {
    const char* name;
    std::string x, y;
  } cases[] = {
      {"empty x", "", gy},
      {"empty y", gx, ""},
      {"plus sign", "+" + gx, gy},
      {"minus sign", gx, "-" + gy},
      {"0x prefix", "0x" + gx, gy},
      {"non-hex character", gx.substr(0, 63) + "g", gy},
      {"blank inside", gx.substr(0, 10) + " " + gx.substr(11), gy},
      {"longer than 32 bytes", "00" + gx, gy},
      {"off the curve", gx, gyPlus1},
      {"zero point", "0", "0"},
      {"coordinate equal to the field prime", kP, gy},
  };
  EcdsaKey before = MustGenerate();
  const auto exported = before.ExportX509EncodedKeys();
  for (const auto& c : cases) {
    EcdsaKey k = before;
    auto st = k.ImportJsonPublicKey("EC", c.x, c.y, "");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), "json key parse error") << c.name;
    EXPECT_EQ(k.ExportX509EncodedKeys(), exported) << c.name << ": key must stay unchanged";
  }
}

TEST(EcdsaKeyExport, EmptyKeyExportsNothing) {
  EcdsaKey k;
  EXPECT_EQ(k.ExportX509EncodedKeys(), (std::pair<std::string, std::string>{"", ""}));
}

TEST(EcdsaKeyExport, PublicOnlyKeyHasNoPrivatePem) {
  EcdsaKey k;
  ASSERT_TRUE(k.ImportJsonPublicKey("EC", kGx, kGy, ""));
  auto [priv, pub] = k.ExportX509EncodedKeys();
  EXPECT_EQ(priv, "");
  EXPECT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pub.ends_with("-----END PUBLIC KEY-----\n"));
  // SubjectPublicKeyInfo of an uncompressed P-256 point is 91 bytes: 64 + 60 base64 characters.
  std::string body = PemBody(pub);
  EXPECT_EQ(body.size(), 124u);
  EXPECT_EQ(pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1, 64u);

  auto back = EcdsaKey::FromPublicPem(pub);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PublicJson()->X, Lower(kGx));
}

TEST(EcdsaKeyExport, PrivatePemHoldsSec1UnderTheGenericLabel) {
  EcdsaKey k = MustGenerate();
  auto [priv, pub] = k.ExportX509EncodedKeys();
  ASSERT_TRUE(priv.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_TRUE(priv.ends_with("-----END PRIVATE KEY-----\n"));
  for (size_t pos = 0, next; (next = priv.find('\n', pos)) != std::string::npos; pos = next + 1) {
    EXPECT_LE(next - pos, 64u);
  }

  std::string der = Base64Decode(PemBody(priv));
  EVP_PKEY* parsed = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&parsed, "DER", "type-specific", "EC",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  ASSERT_NE(dctx, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  EXPECT_EQ(OSSL_DECODER_from_data(dctx, &data, &len), 1) << "not a SEC 1 ECPrivateKey";
  OSSL_DECODER_CTX_free(dctx);
  ASSERT_NE(parsed, nullptr);

  // The decoded private key signs what the exported public key accepts.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, parsed), 1);
  unsigned char sig[80];
  size_t sigLen = sizeof(sig);
  const std::string msg = "12345";
  ASSERT_EQ(EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(msg.data()),
                           msg.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(parsed);
  auto pubKey = EcdsaKey::FromPublicPem(pub);
  ASSERT_TRUE(pubKey);
  EXPECT_TRUE(pubKey->VerifyES256(msg, std::string(reinterpret_cast<char*>(sig), sigLen)));
}

TEST(EcdsaKeyVerify, AcceptsDerAndRawSignaturesOfTheMessageOnly) {
  EcdsaKey signer = MustGenerate();
  EcdsaKey other = MustGenerate();
  JsonEcKey j = *signer.PublicJson();
  EcdsaKey verifier;
  ASSERT_TRUE(verifier.ImportJsonPublicKey(j));

  const std::string nonce = "1804289383";
  std::string der = *signer.SignES256(nonce, SignatureForm::Der);
  std::string raw = *signer.SignES256(nonce, SignatureForm::Raw);
  ASSERT_EQ(raw.size(), 64u);
  std::string foreign = *other.SignES256(nonce);
  std::string flipped = raw;
  flipped[10] ^= 0x01;

  struct Case {
    const char* name;
    std::string message, signature;
    bool ok;
  } cases[] = {
      {"DER", nonce, der, true},
      {"raw r||s", nonce, raw, true},
      {"other message", "1804289384", der, false},
      {"other signer", nonce, foreign, false},
      {"flipped bit", nonce, flipped, false},
      {"truncated DER", nonce, der.substr(0, der.size() - 1), false},
      {"DER with trailing byte", nonce, der + "x", false},
      {"empty", nonce, "", false},
      {"64 zero bytes", nonce, std::string(64, '\0'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifier.VerifyES256(c.message, c.signature), c.ok) << c.name;
  }
  EXPECT_FALSE(EcdsaKey().VerifyES256(nonce, der)) << "a key without a public part";
  EXPECT_FALSE(verifier.SignES256(nonce)) << "signing needs the private key";
}

}  // namespace
}  // namespace corvane::zelk::security
