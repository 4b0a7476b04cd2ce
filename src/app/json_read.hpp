/*
 * Copies single JSON fields into C++ fields. Each Read looks the key up through Find and leaves
 * the target untouched on a missing key or null. Otherwise it either assigns the value or returns
 * a TypeError naming the record, the key and the wanted type. Integers are range-checked against
 * the target type before the cast.
 */
#pragma once
// Reading record fields from nlohmann values: exact key first, then a case-insensitive match;
// a missing key or null leaves the field as it is; a wrong type, a fraction or an out-of-range
// number is an error naming the record and the field.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace corvane::app::jsonread {

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);

inline const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

inline std::unexpected<Error> TypeError(std::string_view record, std::string_view key,
                                        const nlohmann::json& v, std::string_view want) {
  // Integer and float values both report as "number" with the number appended, for example "number
  // 3.5". Strings are never quoted, so a password under the wrong key stays out of the message.
  std::string got = KindName(v);
  if (v.is_number()) got = "number " + v.dump();
  return Fail(
      fmt::format("json: cannot unmarshal {} into {}.{} of type {}", got, record, key, want));
}

inline Status Read(const nlohmann::json& obj, std::string_view record, std::string_view key,
                   std::string& out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(record, key, *v, "string");
  out = v->get<std::string>();
  return {};
}

inline Status Read(const nlohmann::json& obj, std::string_view record, std::string_view key,
                   bool& out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(record, key, *v, "bool");
  out = v->get<bool>();
  return {};
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status
    Read(const nlohmann::json& obj, std::string_view record, std::string_view key, T& out) {
  const auto* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  // These are labels only: uint8_t gives "uint8", any 8-byte type gives "int64", and everything
  // else, int16 included, gives "int".
  const char* want = std::is_same_v<T, uint8_t> ? "uint8" : sizeof(T) == 8 ? "int64" : "int";
  // A parsed non-negative integer arrives as unsigned, so only the upper bound matters here. For
  // int, 3000000000 exceeds 2147483647 and fails.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return TypeError(record, key, *v, want);
    out = static_cast<T>(u);
    return {};
  }
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return TypeError(record, key, *v, want);
    out = static_cast<T>(i);
    return {};
  }
  // Floats end up here, even whole ones like 5.0, and fail as a type error.
  return TypeError(record, key, *v, want);
}

}  // namespace corvane::app::jsonread
