/*
 * Runs the hub side of the client key exchange. A challenge nonce is remembered per user and
 * device and then published over the session. The client's answer is decoded and checked against
 * that nonce using the public key it carries, and only then is it upserted into the public key
 * store. Pending nonces live in a map plus a deque of insertion order, both guarded by mu_, and
 * are capped at 256 by evicting the oldest. A nonce leaves the table when an answer for its user
 * and device reaches the nonce check, or when it is evicted.
 */
#include "session/cv_key_store.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "utils/record.hpp"
#include "zelk/security/ecdsa_key.hpp"

namespace corvane::session {

namespace {

// Challenges of clients that never answered are forgotten beyond this many.
constexpr size_t kMaxOutstandingNonces = 256;

// A key of the wrong kind is named with the record holding it.
Status ReadResponseKey(const record::Json& v, zelk::security::JsonEcKey& out,
                       const record::Where& at) {
  // A null key is accepted and leaves out untouched; any other non-object value fails with the
  // location of the field.
  if (v.is_null()) return {};
  if (!v.is_object()) return record::WrongType(v, at, "JsonEcKey");
  return record::Read(v, out, record::ErrorStyle::kRecord);
}

struct AppKeyResponse {
  std::string NonceSignature;
  std::string Token;
  zelk::security::JsonEcKey Key;
  std::string KeyType;
  std::string Algorithm;
  std::string UserId;
  std::string DeviceId;
};

// Every field is plain text except key, which goes through ReadResponseKey. Wire names such as
// signed_nonce and alg differ from the member names, so this table, not the struct, fixes the
// format.
constexpr auto JsonFields(record::Tag<AppKeyResponse>) {
  using R = AppKeyResponse;
  using record::Field;
  return record::Describe(
      "AppKeyResponse", Field("signed_nonce", &R::NonceSignature), Field("token", &R::Token),
      Field("key_type", &R::KeyType), Field("alg", &R::Algorithm), Field("user_id", &R::UserId),
      Field("device_id", &R::DeviceId), Field("key", &R::Key, 0, ReadResponseKey, nullptr));
}

Result<AppKeyResponse> decodeResponse(std::string_view raw) {
  // With exceptions disabled, bad input yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in key response");
  if (!j.is_object()) return Fail("key response is not a JSON object");
  return record::Decode<AppKeyResponse>(j, record::ErrorStyle::kRecord);
}

}  // namespace

// path_ is declared before publicKeyStore, so it is already set when NewKeyStore receives it.
// Passing storePath there instead would lose the default path for empty input.
CvKeyStore::CvKeyStore(const std::string& storePath, RandomSource random)
    : path_(storePath.empty() ? std::string(zelk::security::kDefaultKeyStorePath) : storePath),
      random_(std::move(random)),
      publicKeyStore(zelk::security::NewKeyStore(path_, false)) {}

Result<std::string> CvKeyStore::GetNonce() const {
  return NewNonce(random_);
}

std::optional<std::string> CvKeyStore::takeNonce(const UserDevice& who) {
  std::lock_guard lk(mu_);
  auto it = nonces_.find(who);
  if (it == nonces_.end()) return std::nullopt;
  std::string nonce = std::move(it->second);
  nonces_.erase(it);
  // Every key in nonces_ appears once in nonceOrder_, so this find always hits and the linear scan
  // is bounded by 256. Insertion adds to both containers, eviction and this take remove from both,
  // and a repeat request only rewrites the value.
  nonceOrder_.erase(std::find(nonceOrder_.begin(), nonceOrder_.end(), who));
  return nonce;
}

Status CvKeyStore::RequestKeyFromRemoteClient(const std::shared_ptr<Session>& s) {
  if (!s) return Fail("session is nil");
  auto made = GetNonce();
  if (!made) return Fail(Error::Wrap("can't make a key request nonce: ", made.error()));
  std::string nonce = std::move(*made);
  {
    std::lock_guard lk(mu_);
    UserDevice who{s->Username(), s->DeviceId()};
    // A repeat request for the same user and device replaces its nonce but keeps its old place in
    // the eviction order, so the earlier challenge can no longer be answered.
    if (auto it = nonces_.find(who); it != nonces_.end()) {
      it->second = nonce;
    } else {
      // At the cap the oldest pending pair is dropped first: with 256 pending and a new pair
      // arriving, the front pair is erased and the size stays 256.
      if (nonces_.size() >= kMaxOutstandingNonces) {
        nonces_.erase(nonceOrder_.front());
        nonceOrder_.pop_front();
      }
      nonces_.emplace(who, nonce);
      nonceOrder_.push_back(std::move(who));
    }
  }
  // mu_ is already released here, so building and publishing the challenge never blocks takeNonce.
  nlohmann::ordered_json value{{"nonce", nonce}, {"key_type", "pub"}, {"alg", "ES256"}};
  auto msg = zelk::NewObjectMessage("evt.auth.get_client_key", "corvane", std::move(value));
  auto bytes = msg.SerializeToJson();
  if (!bytes) return Fail(bytes.error());
  // The challenge goes out on the hub's event topic with QoS 1 and sync set.
  return s->Publish(std::string(kCorvaneEventTopic), *bytes, 1, true);
}

Status CvKeyStore::RegisterKeyFromRemoteClient(const zelk::ZelkMessage* msg) {
  spdlog::info("<key-man> Registering new key ");
  if (msg == nullptr) return Fail("request message is nil");
  // Any exception from decoding, key handling or the store is logged here and not propagated to
  // the caller.
  try {
    return registerKey(*msg);
  } catch (const std::exception& e) {
    spdlog::error("<key-man> RegisterKeyFromRemoteClient CRASHED with error: {}", e.what());
  } catch (...) {
    spdlog::error("<key-man> RegisterKeyFromRemoteClient CRASHED with error: unknown fault");
  }
  return {};
}

Status CvKeyStore::registerKey(const zelk::ZelkMessage& msg) {
  auto resp = decodeResponse(msg.ValueObj);
  if (!resp) {
    spdlog::error("<key-man> Key response can't be mapped to response object . Err:{}",
                  resp.error().text());
    return Fail(resp.error());
  }
  if (resp->UserId.empty() || resp->DeviceId.empty()) return Fail("user_id or device_id is empty");
  if (resp->KeyType != "pub" || resp->Algorithm != "ES256")
    return Fail("unsupported key type or algorithm");
  spdlog::debug("<key-man> Creating key");
  auto key = zelk::security::NewEcdsaKey();
  // The key is imported before the nonce is taken, so a malformed key is rejected without using up
  // the pending challenge.
  if (auto st = key.ImportJsonPublicKey(resp->Key); !st) {
    spdlog::error("<key-man> Can't import json encoded key . Err:{}", st.error().text());
    return st;
  }
  // The nonce is consumed by this check whatever its outcome, so an answer can't be replayed.
  auto nonce = takeNonce({resp->UserId, resp->DeviceId});
  if (!nonce) {
    spdlog::error("<key-man> No key request is outstanding for user {} on device {}", resp->UserId,
                  resp->DeviceId);
    return Fail("no key request is outstanding for this user and device");
  }
  // The signature may use either base64 alphabet, with or without padding; if decoding fails, the
  // answer is treated as an invalid signature.
  auto signature = DecodeBase64Loose(resp->NonceSignature);
  if (!signature || !key.VerifyES256(*nonce, *signature)) {
    spdlog::error("<key-man> Nonce signature is not valid for user {} on device {}", resp->UserId,
                  resp->DeviceId);
    return Fail("nonce signature is not valid");
  }
  spdlog::debug("<key-man> Exporting key");
  // Only the second element of the exported pair is stored, keyed by user and device, with type
  // and algorithm fixed to the values checked above.
  auto pem = key.ExportX509EncodedKeys().second;
  spdlog::debug("<key-man> Adding key to key-store");
  auto st = publicKeyStore->UpsertSerializedKey(resp->UserId, resp->DeviceId, pem, "pub", "ES256");
  if (st) {
    spdlog::info("<key-man> Key for user {} from device {} added successfully", resp->UserId,
                 resp->DeviceId);
    spdlog::debug("<key-man> Key added successfully");
  }
  return st;
}

}  // namespace corvane::session
