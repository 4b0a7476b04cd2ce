#pragma once
// Users' public keys, kept in a JSON file (array of KeyRecord, compact, keys in field order).
// Thread-safety: every operation locks internally, so the store may be shared.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace corvane::zelk::security {

inline constexpr std::string_view kDefaultKeyStorePath = "/var/lib/brenvik/hub/pub_key_store.json";

struct KeyRecord {
  std::string UserId;
  std::string DeviceId;
  std::string Algorithm;      // "ES256"
  std::string KeyType;        // "pub"
  std::string SerializedKey;  // PEM text
  // "EcdsaKey" is always written as null.
  std::string AddedAt;  // RFC 3339 without fraction, local time
};

class KeyStore {
 public:
  // An empty store; nothing is read. The file mode is 0600 when `isPrivate`, else 0664.
  KeyStore(std::filesystem::path path, bool isPrivate);
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Replaces the records with the file's. A missing file is an empty store. A file that is not
  // a JSON array of records is moved aside to "<path>.bad" and the store starts empty, so the
  // next save cannot destroy it; single records that do not decode are skipped. Errors are
  // returned after the store has been settled.
  Status Load();

  bool CheckIfUserHasKey(std::string_view userId, std::string_view deviceId) const;
  Status AddSerializedKey(std::string_view userId, std::string_view deviceId,
                          std::string_view serializedKey, std::string_view keyType,
                          std::string_view algorithm);
  // (found, save status); nothing changes when no record matches.
  std::pair<bool, Status> UpdateSerializedKey(std::string_view userId, std::string_view deviceId,
                                              std::string_view serializedKey,
                                              std::string_view keyType, std::string_view algorithm);
  Status UpsertSerializedKey(std::string_view userId, std::string_view deviceId,
                             std::string_view serializedKey, std::string_view keyType,
                             std::string_view algorithm);
  // Replaces the file atomically with the whole list.
  Status SaveToDisk();

  // The record of that user, device, key type and algorithm.
  std::optional<KeyRecord> FindKey(std::string_view userId, std::string_view deviceId,
                                   std::string_view keyType, std::string_view algorithm) const;
  std::vector<KeyRecord> Records() const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  Status SaveLocked();

  const std::filesystem::path path_;
  const bool isPrivate_;
  mutable std::mutex mu_;
  std::vector<KeyRecord> records_;  // guarded by mu_
};

// The store of `path` (the default path when empty), read back from its file; a load problem is
// logged and the store carries on with what it could read.
std::unique_ptr<KeyStore> NewKeyStore(std::filesystem::path path, bool isPrivate);

// The file text of `records`.
Result<std::string> EncodeKeyRecords(const std::vector<KeyRecord>& records);

}  // namespace corvane::zelk::security
