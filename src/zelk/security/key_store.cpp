#include "zelk/security/key_store.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "utils/host.hpp"
#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::zelk::security {
namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kSharedMode = 0664;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Exact key first, then one that differs in letter case only.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A missing or null member leaves `out` alone; any other non-string fails the record.
bool ReadText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<KeyRecord> DecodeRecord(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::nullopt;
  KeyRecord r;
  if (!ReadText(obj, "UserId", r.UserId) || !ReadText(obj, "DeviceId", r.DeviceId) ||
      !ReadText(obj, "Algorithm", r.Algorithm) || !ReadText(obj, "KeyType", r.KeyType) ||
      !ReadText(obj, "SerializedKey", r.SerializedKey) || !ReadText(obj, "AddedAt", r.AddedAt)) {
    return std::nullopt;
  }
  return r;
}

template <class Records>
auto FindRecord(Records& records, std::string_view userId, std::string_view deviceId,
                std::string_view keyType, std::string_view algorithm) {
  auto it = std::ranges::find_if(records, [&](const KeyRecord& r) {
    return r.DeviceId == deviceId && r.UserId == userId && r.KeyType == keyType &&
           r.Algorithm == algorithm;
  });
  return it == records.end() ? nullptr : &*it;
}

std::string Now() {
  return FormatRfc3339(std::chrono::system_clock::now(), TimeZone::Local);
}

}  // namespace

Result<std::string> EncodeKeyRecords(const std::vector<KeyRecord>& records) {
  JsonWriter w(256 * records.size() + 2);
  w.BeginArray();
  for (const KeyRecord& r : records) {
    w.BeginObject()
        .Field("UserId", r.UserId)
        .Field("DeviceId", r.DeviceId)
        .Field("Algorithm", r.Algorithm)
        .Field("KeyType", r.KeyType)
        .Field("SerializedKey", r.SerializedKey)
        .Key("EcdsaKey")
        .Null()
        .Field("AddedAt", r.AddedAt)
        .EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
}

KeyStore::KeyStore(std::filesystem::path path, bool isPrivate)
    : path_(std::move(path)), isPrivate_(isPrivate) {}

Status KeyStore::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path_, ec);
    std::lock_guard lock(mu_);
    records_.clear();
    if (!exists && !ec) return {};
    return Fail(fmt::format("can't read key store {}", path_.string()));
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();

  const std::string body = text.str();
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {  // an empty file
    std::lock_guard lock(mu_);
    records_.clear();
    return {};
  }
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_array() || doc.is_null()) {  // "null" is the empty list too
    std::vector<KeyRecord> loaded;
    size_t skipped = 0;
    for (const auto& item : doc) {
      if (auto r = DecodeRecord(item)) {
        loaded.push_back(std::move(*r));
      } else {
        ++skipped;
      }
    }
    std::lock_guard lock(mu_);
    records_ = std::move(loaded);
    if (skipped > 0) {
      return Fail(fmt::format("key store {}: {} record(s) could not be read and were skipped",
                              path_.string(), skipped));
    }
    return {};
  }

  std::lock_guard lock(mu_);
  records_.clear();
  std::filesystem::path aside = path_;
  aside += ".bad";
  std::error_code ec;
  std::filesystem::rename(path_, aside, ec);
  if (ec) {
    return Fail(fmt::format("key store {} is not a list of keys and can't be moved aside: {}",
                            path_.string(), ec.message()));
  }
  return Fail(fmt::format("key store {} is not a list of keys; moved to {}", path_.string(),
                          aside.string()));
}

bool KeyStore::CheckIfUserHasKey(std::string_view userId, std::string_view deviceId) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(
      records_, [&](const KeyRecord& r) { return r.DeviceId == deviceId && r.UserId == userId; });
}

Status KeyStore::AddSerializedKey(std::string_view userId, std::string_view deviceId,
                                  std::string_view serializedKey, std::string_view keyType,
                                  std::string_view algorithm) {
  std::lock_guard lock(mu_);
  records_.push_back(KeyRecord{std::string(userId), std::string(deviceId), std::string(algorithm),
                               std::string(keyType), std::string(serializedKey), Now()});
  return SaveLocked();
}

std::pair<bool, Status> KeyStore::UpdateSerializedKey(std::string_view userId,
                                                      std::string_view deviceId,
                                                      std::string_view serializedKey,
                                                      std::string_view keyType,
                                                      std::string_view algorithm) {
  std::lock_guard lock(mu_);
  KeyRecord* r = FindRecord(records_, userId, deviceId, keyType, algorithm);
  if (r == nullptr) return {false, Status{}};
  r->SerializedKey = std::string(serializedKey);
  r->AddedAt = Now();
  return {true, SaveLocked()};
}

Status KeyStore::UpsertSerializedKey(std::string_view userId, std::string_view deviceId,
                                     std::string_view serializedKey, std::string_view keyType,
                                     std::string_view algorithm) {
  auto [found, status] = UpdateSerializedKey(userId, deviceId, serializedKey, keyType, algorithm);
  if (found) return status;
  return AddSerializedKey(userId, deviceId, serializedKey, keyType, algorithm);
}

Status KeyStore::SaveToDisk() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

Status KeyStore::SaveLocked() {
  auto text = EncodeKeyRecords(records_);
  if (!text) return std::unexpected(text.error());
  return corvane::WriteFileAtomic(path_.string(), *text, isPrivate_ ? kPrivateMode : kSharedMode);
}

std::optional<KeyRecord> KeyStore::FindKey(std::string_view userId, std::string_view deviceId,
                                           std::string_view keyType,
                                           std::string_view algorithm) const {
  std::lock_guard lock(mu_);
  if (const KeyRecord* r = FindRecord(records_, userId, deviceId, keyType, algorithm)) return *r;
  return std::nullopt;
}

std::vector<KeyRecord> KeyStore::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::unique_ptr<KeyStore> NewKeyStore(std::filesystem::path path, bool isPrivate) {
  if (path.empty()) path = std::string(kDefaultKeyStorePath);
  auto store = std::make_unique<KeyStore>(std::move(path), isPrivate);
  if (auto st = store->Load(); !st) {
    spdlog::error("<key-man> Key store load problem: {}", st.error());
  }
  return store;
}

}  // namespace corvane::zelk::security
