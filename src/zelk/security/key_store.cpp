/*
 * Keeps a list of KeyRecord entries in memory behind one mutex and mirrors the list to a JSON
 * file. Load fills the list from the file: a missing or blank file counts as empty, and a file
 * that is not a list is set aside. Add, Update and Upsert change the list and then rewrite the
 * whole file while still holding the lock, so file writes follow the order of the changes. Lookups
 * match on user, device, key type and algorithm, except CheckIfUserHasKey, which matches on user
 * and device only.
 */
#include "zelk/security/key_store.hpp"
#include "utils/clock.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "utils/host.hpp"
#include "utils/record.hpp"
#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::zelk::security {

// "EcdsaKey" is a key older readers expect; it never carries anything.
constexpr auto JsonFields(record::Tag<KeyRecord>) {
  using record::Field;
  // Fields are written in this order; "EcdsaKey" is a constant null placed between SerializedKey
  // and AddedAt.
  return record::Describe(
      "KeyRecord", Field("UserId", &KeyRecord::UserId), Field("DeviceId", &KeyRecord::DeviceId),
      Field("Algorithm", &KeyRecord::Algorithm), Field("KeyType", &KeyRecord::KeyType),
      Field("SerializedKey", &KeyRecord::SerializedKey), record::Null("EcdsaKey"),
      Field("AddedAt", &KeyRecord::AddedAt));
}

namespace {

// File modes for the atomic write: owner-only for a private store, group-writable and
// world-readable otherwise.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kSharedMode = 0664;

// A template, so one lookup serves both const and mutable vectors. It returns a pointer to the
// first match or null, so any later duplicate is never seen.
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
  return FormatRfc3339(RealClock()->WallNow(), TimeZone::Local);
}

}  // namespace

Result<std::string> EncodeKeyRecords(const std::vector<KeyRecord>& records) {
  JsonWriter w(256 * records.size() + 2);
  record::Write(w, records);
  return std::move(w).Finish();
}

KeyStore::KeyStore(std::filesystem::path path, bool isPrivate)
    : path_(std::move(path)), isPrivate_(isPrivate) {}

Status KeyStore::Load() {
  auto text = ReadWholeFile(path_.string());
  // A failed read empties the store. A file that is absent, with no error from the existence
  // check, counts as an empty store; any other case, including a failed existence check, is
  // reported.
  if (!text) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path_, ec);
    std::lock_guard lock(mu_);
    records_.clear();
    if (!exists && !ec) return {};
    return Fail(fmt::format("can't read key store {}", path_.string()));
  }

  const std::string& body = *text;
  // A file of only white space is an empty store rather than a parse error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {  // an empty file
    std::lock_guard lock(mu_);
    records_.clear();
    return {};
  }
  // With exceptions off, bad JSON yields a discarded value, which is neither an array nor null, so
  // it falls through to the move-aside branch below.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Iterating a null value yields no items, so a file of "null" loads as an empty list.
  if (doc.is_array() || doc.is_null()) {  // "null" is the empty list too
    std::vector<KeyRecord> loaded;
    size_t skipped = 0;
    for (const auto& item : doc) {
      // A record that does not decode costs only itself.
      if (auto r = record::Decode<KeyRecord>(item, record::ErrorStyle::kField)) {
        loaded.push_back(std::move(*r));
      } else {
        ++skipped;
      }
    }
    // The decoded list replaces records_ in one move under the lock, so no reader ever sees a
    // half-loaded list.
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
  // The unreadable file is renamed out of the way so that the next save, which writes the now
  // empty list, cannot overwrite it.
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
  // Appends unconditionally. If two records share user, device, type and algorithm, FindKey and
  // UpdateSerializedKey only ever see the earlier one.
  records_.push_back(KeyRecord{std::string(userId), std::string(deviceId), std::string(algorithm),
                               std::string(keyType), std::string(serializedKey), Now()});
  // The new record stays in memory even when saving fails.
  return SaveLocked();
}

std::pair<bool, Status> KeyStore::UpdateSerializedKey(std::string_view userId,
                                                      std::string_view deviceId,
                                                      std::string_view serializedKey,
                                                      std::string_view keyType,
                                                      std::string_view algorithm) {
  std::lock_guard lock(mu_);
  KeyRecord* r = FindRecord(records_, userId, deviceId, keyType, algorithm);
  // A missing record returns false with a success status, so the caller can tell absence apart
  // from a failed save.
  if (r == nullptr) return {false, Status{}};
  r->SerializedKey = std::string(serializedKey);
  r->AddedAt = Now();
  return {true, SaveLocked()};
}

Status KeyStore::UpsertSerializedKey(std::string_view userId, std::string_view deviceId,
                                     std::string_view serializedKey, std::string_view keyType,
                                     std::string_view algorithm) {
  // The update is tried first; only when no record matches does AddSerializedKey append a new
  // record with a fresh AddedAt.
  auto [found, status] = UpdateSerializedKey(userId, deviceId, serializedKey, keyType, algorithm);
  if (found) return status;
  return AddSerializedKey(userId, deviceId, serializedKey, keyType, algorithm);
}

Status KeyStore::SaveToDisk() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

Status KeyStore::SaveLocked() {
  // Requires mu_ to be held. It encodes the whole list and replaces the file, using the mode
  // chosen at construction.
  auto text = EncodeKeyRecords(records_);
  if (!text) return std::unexpected(text.error());
  return corvane::WriteFileAtomic(path_.string(), *text, isPrivate_ ? kPrivateMode : kSharedMode);
}

std::optional<KeyRecord> KeyStore::FindKey(std::string_view userId, std::string_view deviceId,
                                           std::string_view keyType,
                                           std::string_view algorithm) const {
  std::lock_guard lock(mu_);
  // Returns a copy, so later changes to the store do not reach the caller's record.
  if (const KeyRecord* r = FindRecord(records_, userId, deviceId, keyType, algorithm)) return *r;
  return std::nullopt;
}

std::vector<KeyRecord> KeyStore::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::unique_ptr<KeyStore> NewKeyStore(std::filesystem::path path, bool isPrivate) {
  // An empty path selects the default store location.
  if (path.empty()) path = std::string(kDefaultKeyStorePath);
  auto store = std::make_unique<KeyStore>(std::move(path), isPrivate);
  // A load problem is only logged; the store is returned with whatever Load left in it.
  if (auto st = store->Load(); !st) {
    spdlog::error("<key-man> Key store load problem: {}", st.error());
  }
  return store;
}

}  // namespace corvane::zelk::security
