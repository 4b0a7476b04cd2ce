/*
 * Primitive readers for records. Each ReadValue overload leaves its target untouched on JSON null,
 * checks the JSON type, and throws ReadError naming the field and the expected type. ReadRecord in
 * the header turns that into a returned error. Lookup supplies the exact-then-case-insensitive key
 * match, and ReadIntKey parses the decimal keys of int-keyed maps.
 */
#include "quorvel/json_read.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::quorvel {
namespace {

// Folds ASCII letters only, so other bytes must match exactly; "Name" equals "nAME".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

[[noreturn]] void WrongType(const Json& v, std::string_view field, std::string_view type) {
  throw ReadError(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(),
                              field, type));
}

template <class I>
void ReadWhole(const Json& v, I& out, std::string_view field, std::string_view type) {
  // The unsigned branch comes first because nlohmann stores non-negative parsed integers as
  // unsigned. There the bound is checked as uint64 against the type's maximum, so 3000000000 into
  // an int32 fails. Negative values take the signed branch.
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<I>::max())) WrongType(v, field, type);
    out = static_cast<I>(n);
    return;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    // For int64 this check can never fail; for int32, -2147483649 fails it.
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
      WrongType(v, field, type);
    }
    out = static_cast<I>(n);
    return;
  }
  // 12.0 and 1e3 are floats to the parser, and a whole-number field refuses them.
  WrongType(v, field, type);
}

}  // namespace

const Json* Lookup(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // The scan runs only after an exact miss. nlohmann::json keeps object keys sorted, so the first
  // case-insensitive match in sorted order wins: for "id", the key "ID" is picked before "Id".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

bool BeginRecord(const Json& v, std::string_view field) {
  // Null returns false so the caller leaves the record at its defaults; arrays, strings and
  // numbers fail.
  if (v.is_null()) return false;
  if (!v.is_object()) WrongType(v, field, "object");
  return true;
}

void ReadValue(const Json& v, int32_t& out, std::string_view field) {
  ReadWhole(v, out, field, "int");
}
void ReadValue(const Json& v, int64_t& out, std::string_view field) {
  ReadWhole(v, out, field, "int64");
}

void ReadValue(const Json& v, double& out, std::string_view field) {
  if (v.is_null()) return;
  // Any JSON number is accepted, whole numbers included.
  if (!v.is_number()) WrongType(v, field, "float64");
  out = v.get<double>();
}

void ReadValue(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_boolean()) WrongType(v, field, "bool");
  out = v.get<bool>();
}

void ReadValue(const Json& v, std::string& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) WrongType(v, field, "string");
  out = v.get_ref<const std::string&>();
}

void ReadAnyMap(const Json& v, Json& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object()) WrongType(v, field, "map");
  out = v;
}

// Takes an optional leading sign followed by at least one digit; "", "+" and "1a" all fail. "+7"
// gives 7 and "-2147483648" is accepted.
void ReadIntKey(const std::string& key, int32_t& out, std::string_view field) {
  int64_t n = 0;
  size_t i = 0;
  bool neg = false;
  if (i < key.size() && (key[i] == '-' || key[i] == '+')) neg = key[i++] == '-';
  if (i == key.size())
    throw ReadError(fmt::format("json: invalid map key \"{}\" in field {}", key, field));
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') {
      throw ReadError(fmt::format("json: invalid map key \"{}\" in field {}", key, field));
    }
    n = n * 10 + (key[i] - '0');
    // Stops adding digits once the value passes 2^32. This keeps the int64 from overflowing on
    // long keys, and the range check below then rejects the key.
    if (n > (int64_t{1} << 32)) break;
  }
  if (neg) n = -n;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    throw ReadError(fmt::format("json: invalid map key \"{}\" in field {}", key, field));
  }
  out = static_cast<int32_t>(n);
}

Result<Json> ParseJson(std::string_view text) {
  // Parser exceptions never escape; their message becomes the error.
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace corvane::quorvel
