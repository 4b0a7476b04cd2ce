// Client key exchange: challenge over a session, signed answer checked and stored.
#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "session/cv_key_store.hpp"
#include "session/memory_client.hpp"
#include "session/nonce_signature.hpp"
#include "support/log_capture.hpp"
#include "support/manual_loop.hpp"
#include "support/tempdir.hpp"
#include "zelk/message.hpp"
#include "zelk/security/ecdsa_key.hpp"

namespace corvane::session {
namespace {

using testing::MemoryClient;
using zelk::security::EcdsaKey;
using zelk::security::SignatureForm;

enum class B64 { StdPadded, UrlUnpadded };

// Encodes with OpenSSL's EVP_EncodeBlock, which also writes a terminating NUL, hence the extra
// byte. For a 64-byte raw signature the buffer is 4 * ((64 + 2) / 3) + 1 = 89 bytes, and the
// resize keeps the 88 characters the call reports.
std::string Base64(std::string_view bytes, B64 form) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  // The URL form swaps '+' for '-' and '/' for '_', then drops the padding, so "aGk=" becomes
  // "aGk".
  if (form == B64::UrlUnpadded) {
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Each test gets its own key file in a temporary directory, two in-memory clients on a hand-driven
// loop, and a fresh client key pair. An answer is only accepted against a nonce the store has
// sent, so Challenge has to run before the matching Answer is registered.
struct KeyExchange : ::testing::Test {
  testing::TempDir dir;
  testing::ManualLoop ml;
  std::shared_ptr<MemoryClient> cloud = std::make_shared<MemoryClient>(ml.loop, "cloud");
  std::shared_ptr<MemoryClient> local = std::make_shared<MemoryClient>(ml.loop, "local");
  // The FailedRandomSourceFailsTheRequest test replaces this with a store built on a failing
  // random source.
  std::unique_ptr<CvKeyStore> store = std::make_unique<CvKeyStore>(dir.File("keys.json"));
  EcdsaKey client = *EcdsaKey::Generate();

  // The session lasts 600 s. Its site id "site-42" is the first segment of the challenge topic
  // that Challenge reads.
  std::shared_ptr<Session> MakeSession(std::string user, std::string device) {
    return std::make_shared<Session>(SessionParams{0, "tok", std::chrono::seconds(600), local,
                                                   cloud, "cid", "site-42", std::move(user),
                                                   std::move(device)});
  }
  // Requests a key and returns the nonce the client received.
  std::string Challenge(const std::string& user, const std::string& device) {
    // Clears earlier traffic so that exactly one challenge is found after this request.
    cloud->ClearPublications();
    EXPECT_TRUE(store->RequestKeyFromRemoteClient(MakeSession(user, device)));
    auto pubs = cloud->PublicationsTo("site-42/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1");
    EXPECT_EQ(pubs.size(), 1u);
    // After a failed expectation this returns an empty nonce rather than indexing an empty vector,
    // so the test carries on.
    if (pubs.empty()) return {};
    auto rep = zelk::NewMessageFromBytes(pubs[0].payload);
    // The challenge is wrapped: the outer message's ValueObj holds the inner event as JSON, and
    // its "val" object carries the nonce.
    auto inner = nlohmann::json::parse(rep.msg->ValueObj);
    EXPECT_EQ(inner["type"], "evt.auth.get_client_key");
    EXPECT_EQ(inner["val"]["key_type"], "pub");
    EXPECT_EQ(inner["val"]["alg"], "ES256");
    return inner["val"]["nonce"];
  }
  // Serializing and parsing again hands the store the message as it would arrive off the wire.
  zelk::ZelkMessage Answer(const nlohmann::json& value) {
    auto bytes =
        zelk::NewObjectMessage("cmd.auth.set_client_key", "corvane", nlohmann::ordered_json(value))
            .SerializeToJson();
    auto parsed = zelk::NewMessageFromBytes(*bytes);
    return *parsed.msg;
  }
  // Builds the set_client_key payload. It carries the client's public x and y with an empty "d",
  // and its defaults (u1, d1, ES256) match the usual Challenge("u1", "d1").
  nlohmann::json Value(const std::string& signature, std::string user = "u1",
                       std::string device = "d1", std::string alg = "ES256") {
    auto pub = *client.PublicJson();
    return {{"signed_nonce", signature},
            {"token", "t"},
            {"key", {{"t", "EC"}, {"x", pub.X}, {"y", pub.Y}, {"d", ""}}},
            {"key_type", "pub"},
            {"alg", alg},
            {"user_id", user},
            {"device_id", device}};
  }
  // Signs the nonce text with ES256 in DER or raw form, then base64-encodes the signature in the
  // chosen alphabet.
  std::string Sign(const std::string& nonce, SignatureForm form, B64 b64) {
    return Base64(*client.SignES256(nonce, form), b64);
  }
};

TEST_F(KeyExchange, SignedAnswerIsStoredInEveryAcceptedEncoding) {
  struct Case {
    SignatureForm form;
    B64 b64;
  } cases[] = {{SignatureForm::Der, B64::StdPadded},
               {SignatureForm::Der, B64::UrlUnpadded},
               {SignatureForm::Raw, B64::StdPadded},
               {SignatureForm::Raw, B64::UrlUnpadded}};
  int i = 0;
  for (const auto& c : cases) {
    // Each case uses its own device (d0 to d3), so each case stores a new record instead of
    // replacing one.
    std::string device = "d" + std::to_string(i++);
    auto nonce = Challenge("u1", device);
    auto msg = Answer(Value(Sign(nonce, c.form, c.b64), "u1", device));
    EXPECT_TRUE(store->RegisterKeyFromRemoteClient(&msg)) << device;
    EXPECT_TRUE(store->PublicKeyStore().CheckIfUserHasKey("u1", device)) << device;
  }
  auto file = nlohmann::json::parse(testing::ReadFileText(dir.File("keys.json")));
  ASSERT_EQ(file.size(), 4u);
  // A stored record keeps the client's public key in X509 encoding, which is the second element of
  // the exported pair.
  EXPECT_EQ(file[0]["SerializedKey"], client.ExportX509EncodedKeys().second);

  // A second registration for the same user and device replaces the record.
  auto nonce = Challenge("u1", "d0");
  auto msg = Answer(Value(Sign(nonce, SignatureForm::Der, B64::StdPadded), "u1", "d0"));
  EXPECT_TRUE(store->RegisterKeyFromRemoteClient(&msg));
  // Still four records: the repeated user and device pair overwrote its entry rather than adding
  // one.
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFileText(dir.File("keys.json"))).size(), 4u);
}

TEST_F(KeyExchange, BadAnswersStoreNothing) {
  auto other = *EcdsaKey::Generate();
  struct Case {
    const char* name;
    std::function<zelk::ZelkMessage(const std::string& nonce)> answer;
    // An empty string here means any error text is accepted.
    const char* error;  // exact text, or empty for "some error"
  } cases[] = {
      {"signature by another key",
       [&](const std::string& n) {
         // The right nonce is signed, but by a key other than the one in the answer.
         return Answer(Value(Base64(*other.SignES256(n), B64::StdPadded)));
       },
       "nonce signature is not valid"},
      {"signature of another text",
       [&](const std::string& n) {
         // The client's own key signs, but over the nonce with "1" appended.
         return Answer(Value(Sign(n + "1", SignatureForm::Der, B64::StdPadded)));
       },
       "nonce signature is not valid"},
      {"not base64", [&](const std::string&) { return Answer(Value("%%%")); },
       "nonce signature is not valid"},
      {"no signature", [&](const std::string&) { return Answer(Value("")); },
       "nonce signature is not valid"},
      {"ES384",
       [&](const std::string& n) {
         // The signature is valid ES256, but the declared algorithm alone causes the refusal.
         return Answer(Value(Sign(n, SignatureForm::Der, B64::StdPadded), "u1", "d1", "ES384"));
       },
       "unsupported key type or algorithm"},
      {"empty user",
       [&](const std::string& n) {
         return Answer(Value(Sign(n, SignatureForm::Der, B64::StdPadded), "", "d1"));
       },
       "user_id or device_id is empty"},
      {"x not hex",
       [&](const std::string& n) {
         auto v = Value(Sign(n, SignatureForm::Der, B64::StdPadded));
         // "zz" is not hex, so the key cannot be built even though the signature is valid.
         v["key"]["x"] = "zz";
         return Answer(v);
       },
       "json key parse error"},
      {"value not an object", [&](const std::string&) { return Answer(nlohmann::json(42)); }, ""},
      {"user id not text",
       [&](const std::string&) {
         // user_id is not a string, so only a failure is checked, not its text.
         auto v = Value("x");
         v["user_id"] = 5;
         return Answer(v);
       },
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh challenge, because every registration attempt consumes the nonce
    // outstanding for it.
    auto nonce = Challenge("u1", "d1");
    auto msg = c.answer(nonce);
    auto st = store->RegisterKeyFromRemoteClient(&msg);
    ASSERT_FALSE(st) << c.name;
    // Checks the error text only when the case names one.
    if (*c.error) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    EXPECT_FALSE(store->PublicKeyStore().CheckIfUserHasKey("u1", "d1")) << c.name;
  }
}

TEST_F(KeyExchange, NonceIsConsumedAndNeededAndFresh) {
  // No request outstanding.
  auto early = Answer(Value(Sign("123", SignatureForm::Der, B64::StdPadded)));
  // No challenge has been issued yet, so even a well-formed answer is refused.
  EXPECT_FALSE(store->RegisterKeyFromRemoteClient(&early));

  auto n1 = Challenge("u1", "d1");
  // The second request replaces the first nonce, and it must differ from it.
  auto n2 = Challenge("u1", "d1");
  EXPECT_NE(n1, n2);
  for (const auto& n : {n1, n2}) {
    EXPECT_FALSE(n.empty());
    // Nonces are up to 10 decimal digits and no larger than 0x7fffffff (2147483647), which itself
    // has 10 digits.
    EXPECT_LE(n.size(), 10u);
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
    EXPECT_LE(std::stoll(n), 0x7fffffffLL);
  }
  // Only the nonce sent last counts.
  auto stale = Answer(Value(Sign(n1, SignatureForm::Der, B64::StdPadded)));
  EXPECT_FALSE(store->RegisterKeyFromRemoteClient(&stale));
  // That failed check consumed n2 as well: a correct answer now finds nothing outstanding.
  auto good = Answer(Value(Sign(n2, SignatureForm::Der, B64::StdPadded)));
  EXPECT_FALSE(store->RegisterKeyFromRemoteClient(&good));

  auto n3 = Challenge("u1", "d1");
  auto ok = Answer(Value(Sign(n3, SignatureForm::Der, B64::StdPadded)));
  EXPECT_TRUE(store->RegisterKeyFromRemoteClient(&ok));
  // After a success the nonce is gone, so the same answer sent again is refused.
  EXPECT_FALSE(store->RegisterKeyFromRemoteClient(&ok)) << "a signed answer can't be replayed";
}

TEST_F(KeyExchange, NilInputsAndSecretsNotLogged) {
  testing::LogCapture cap;
  EXPECT_EQ(store->RequestKeyFromRemoteClient(nullptr).error().text(), "session is nil");
  EXPECT_EQ(store->RegisterKeyFromRemoteClient(nullptr).error().text(), "request message is nil");
  auto nonce = Challenge("u1", "d1");
  // Signs text other than the nonce, so the registration fails on the path that would log the
  // rejection.
  auto sig = Sign(nonce + "x", SignatureForm::Der, B64::StdPadded);
  auto msg = Answer(Value(sig));
  EXPECT_FALSE(store->RegisterKeyFromRemoteClient(&msg));
  // No captured log line may contain the submitted signature text.
  for (const auto& line : cap.Lines()) EXPECT_EQ(line.find(sig), std::string::npos) << line;
}

TEST_F(KeyExchange, OtherAlgorithmsAreRefusedBeforeTheKeyIsParsed) {
  // The algorithm match is exact: a lower-case "es256" and an empty value are refused like ES384.
  for (const char* alg : {"ES384", "es256", ""}) {
    testing::LogCapture cap;
    auto nonce = Challenge("u1", "d1");
    auto v = Value(Sign(nonce, SignatureForm::Der, B64::StdPadded), "u1", "d1", alg);
    // An invalid coordinate would fail key parsing. The expected error shows the algorithm check
    // runs first.
    v["key"]["x"] = "not a coordinate";
    auto msg = Answer(v);
    auto st = store->RegisterKeyFromRemoteClient(&msg);
    ASSERT_FALSE(st) << alg;
    EXPECT_EQ(st.error().text(), "unsupported key type or algorithm") << alg;
    // Neither log line from key creation or import may appear, so key parsing was never reached.
    EXPECT_FALSE(cap.Contains("<key-man> Creating key")) << alg;
    EXPECT_FALSE(cap.Contains("<key-man> Can't import json encoded key")) << alg;
  }
}

TEST_F(KeyExchange, FailedRandomSourceFailsTheRequest) {
  // The random source fills a byte span and returns a Status. This one always fails.
  auto broken = [](std::span<unsigned char>) -> Status { return Fail("random source failed"); };
  auto nonce = NewNonce(broken);
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().text(), "random source failed");

  // The store built on the broken source must refuse to send a challenge rather than send a
  // predictable nonce.
  store = std::make_unique<CvKeyStore>(dir.File("keys.json"), broken);
  cloud->ClearPublications();
  auto st = store->RequestKeyFromRemoteClient(MakeSession("u1", "d1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "can't make a key request nonce: random source failed");
  EXPECT_TRUE(cloud->Publications().empty()) << "no challenge goes out";
  // Nothing is outstanding: an answer signing any guess ("0" included) is refused.
  auto msg = Answer(Value(Sign("0", SignatureForm::Der, B64::StdPadded)));
  EXPECT_FALSE(store->RegisterKeyFromRemoteClient(&msg));
  EXPECT_FALSE(store->PublicKeyStore().CheckIfUserHasKey("u1", "d1"));
}

// Decoding accepts padded and unpadded input in both the standard and URL alphabets. A lone
// character and embedded whitespace fail.
TEST(NonceSignature, Base64Loose) {
  EXPECT_EQ(*DecodeBase64Loose("aGk="), "hi");
  EXPECT_EQ(*DecodeBase64Loose("aGk"), "hi");
  EXPECT_EQ(*DecodeBase64Loose("-_-_"), *DecodeBase64Loose("+/+/"));
  EXPECT_FALSE(DecodeBase64Loose("a"));
  EXPECT_FALSE(DecodeBase64Loose("a b="));
}

}  // namespace
}  // namespace corvane::session
