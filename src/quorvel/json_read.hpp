#pragma once
// Reading records from the core service's JSON by its rules: a key matches its field exactly
// first and otherwise without regard to letter case, unknown keys are ignored, null leaves the
// field empty, and a value of the wrong type (or a whole number with a fraction or out of
// range) fails the whole record.
// Thread-safety: free functions over values.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace corvane::quorvel {

using Json = nlohmann::json;

// Thrown inside a record reader; turned into an Error at the record's edge.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member for `key`: exact name first, then the first case-insensitive match; nullptr
// when the key is missing. `obj` must be an object.
const Json* Lookup(const Json& obj, std::string_view key);

// Fails the record unless `v` is an object or null (null: false, nothing to read).
bool BeginRecord(const Json& v, std::string_view field);

void ReadValue(const Json& v, int32_t& out, std::string_view field);
void ReadValue(const Json& v, int64_t& out, std::string_view field);
void ReadValue(const Json& v, double& out, std::string_view field);
void ReadValue(const Json& v, bool& out, std::string_view field);
void ReadValue(const Json& v, std::string& out, std::string_view field);
// A free value, kept as it came.
inline void ReadValue(const Json& v, Json& out, std::string_view) {
  out = v;
}

// Containers (declared first so they can nest in any order).
template <class T>
void ReadValue(const Json& v, std::optional<T>& out, std::string_view field);
template <class T>
void ReadValue(const Json& v, std::vector<T>& out, std::string_view field);
template <class T>
void ReadValue(const Json& v, std::map<std::string, T>& out, std::string_view field);
template <class T>
void ReadValue(const Json& v, std::map<int32_t, T>& out, std::string_view field);

// An object of free values; null stays null (absent), {} stays an empty map.
void ReadAnyMap(const Json& v, Json& out, std::string_view field);

template <class T>
void ReadValue(const Json& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) return;
  T tmp{};
  ReadValue(v, tmp, field);
  out = std::move(tmp);
}

template <class T>
void ReadValue(const Json& v, std::vector<T>& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_array())
    throw ReadError(
        fmt::format("json: cannot unmarshal {} into field {} of type list", v.type_name(), field));
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    ReadValue(e, item, field);
    out.push_back(std::move(item));
  }
}

// Maps keyed by text.
template <class T>
void ReadValue(const Json& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object())
    throw ReadError(
        fmt::format("json: cannot unmarshal {} into field {} of type map", v.type_name(), field));
  for (const auto& [k, e] : v.items()) {
    T item{};
    ReadValue(e, item, field);
    out.insert_or_assign(k, std::move(item));
  }
}

// Maps keyed by whole numbers, written as objects with decimal keys.
void ReadIntKey(const std::string& key, int32_t& out, std::string_view field);
template <class T>
void ReadValue(const Json& v, std::map<int32_t, T>& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object())
    throw ReadError(
        fmt::format("json: cannot unmarshal {} into field {} of type map", v.type_name(), field));
  for (const auto& [k, e] : v.items()) {
    int32_t id = 0;
    ReadIntKey(k, id, field);
    T item{};
    ReadValue(e, item, field);
    out.insert_or_assign(id, std::move(item));
  }
}

// Reads member `key` of object `obj` into `out` when it is present.
template <class T>
void ReadField(const Json& obj, std::string_view key, T& out) {
  if (const Json* v = Lookup(obj, key)) ReadValue(*v, out, key);
}
inline void ReadAnyMapField(const Json& obj, std::string_view key, Json& out) {
  if (const Json* v = Lookup(obj, key)) ReadAnyMap(*v, out, key);
}

// Reads a whole record; a reading failure becomes the returned error.
template <class T>
Result<T> ReadRecord(const Json& v) {
  T out{};
  try {
    ReadValue(v, out, "");
  } catch (const ReadError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

// Parses JSON text; the parser's complaint becomes the error.
Result<Json> ParseJson(std::string_view text);

template <class T>
Result<T> ReadRecordText(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return std::unexpected(j.error());
  return ReadRecord<T>(*j);
}

}  // namespace corvane::quorvel
