#pragma once
// How the configuration, route and registration records have always named a value of the wrong
// kind: "json: cannot unmarshal string into Route. of type Route" for a record, the list's type
// for a list. Field errors are the record codec's own ("...into Route.Topic of type string").
// Thread-safety: free functions over values.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/record.hpp"

namespace corvane::app {

// `style` is kRecord, or kRecordNoValue for records whose values must not reach an error text.
inline Status NotObject(const record::Json& v, std::string_view rec,
                        record::ErrorStyle style = record::ErrorStyle::kRecord) {
  return record::WrongType(v, record::Where{style, rec, {}}, rec);
}

// A record in its own error style; null leaves it as it is.
template <class T>
Status ReadObject(const record::Json& v, T& out, std::string_view rec,
                  record::ErrorStyle style = record::ErrorStyle::kRecord) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotObject(v, rec, style);
  return record::Read(v, out, style);
}

// A record held under a key of another record: a non-object is "Config.Forwarding of type
// object".
template <class T>
Status ReadSection(const record::Json& v, T& out, const record::Where& at) {
  if (v.is_null()) return {};
  if (!v.is_object()) return record::WrongType(v, at, "object");
  return record::Read(v, out, at.style);
}

// A list of records named `listType` ("[]Route"); a null item stays a default-made record.
template <class T>
Status ReadObjects(const record::Json& v, std::vector<T>& out, const record::Where& at,
                   std::string_view listType, std::string_view rec) {
  if (v.is_null()) return {};
  if (!v.is_array()) return record::WrongType(v, at, listType);
  std::vector<T> items(v.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto st = ReadObject(v[i], items[i], rec, at.style); !st) return st;
  }
  out = std::move(items);
  return {};
}

}  // namespace corvane::app
