#pragma once
// Records as JSON. A record type lists its fields once, next to its definition, and that one
// list drives both reading and writing:
//
//   struct Area { int32_t ID = 0; std::string Name; };
//   constexpr auto JsonFields(record::Tag<Area>) {
//     return record::Describe("Area", record::Field("id", &Area::ID),
//                             record::Field("name", &Area::Name, record::kOmitEmpty));
//   }
//
// `JsonFields` is found by argument-dependent lookup, so it lives in the record's namespace.
// Reading: a key matches its field exactly first, then without regard to letter case; unknown
// keys are ignored; null leaves the field as it is; a wrong type, a whole number with a fraction
// or out of range fails the record with an error naming where (see ErrorStyle). Writing: keys in
// the listed order, to any writer with the JSON writer's calls (zelk::JsonWriter for text,
// DomWriter for an nlohmann::ordered_json).
// Value types: std::string, bool, integers, double, TimePoint (RFC 3339 text), nlohmann::json
// (a free value, kept as it came), std::optional, std::vector, std::map keyed by text or by
// int32_t (decimal keys) and described records.
// Thread-safety: free functions over values.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/timefmt.hpp"

namespace corvane::record {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Field options, or-ed together.
inline constexpr unsigned kOmitEmpty = 1;  // left out when "", 0, false, nullopt, [], {} or null
inline constexpr unsigned kObject = 2;     // a free value that must be an object (or null)
inline constexpr unsigned kNullWhenEmpty = 4;  // an empty map or list is written as null
inline constexpr unsigned kWriteOnly = 8;      // written, never read
inline constexpr unsigned kOmitDefault = 16;   // a record left out when equal to a default-made one

// How a reading error says where it happened. Each peer has always seen one of these forms.
enum class ErrorStyle : uint8_t {
  kField,   // json: cannot unmarshal string into field id of type int
  kRecord,  // json: cannot unmarshal number 1.5 into Task.id of type int
  // kRecord without the value found: for records that hold secrets (the configuration's
  // password), whose errors reach logs and outputs. json: cannot unmarshal number into
  // BrokerConfig.Password of type string
  kRecordNoValue,
};

// Where a value is read: the record holding it and the key it sits under.
struct Where {
  ErrorStyle style = ErrorStyle::kField;
  std::string_view record;
  std::string_view key;
};

template <class T>
struct Tag {};

// One member of record R under `key`. `read`/`write`, when set, replace the rules for this
// member (a custom reader also sees null).
template <class R, class M>
struct Member {
  std::string_view key;
  M R::*ptr;
  unsigned flags = 0;
  Status (*read)(const Json& v, M& out, const Where& at) = nullptr;
  OJson (*write)(const M& v) = nullptr;
};

// A key always written as null and never read.
struct NullKey {
  std::string_view key;
};

template <class R, class M>
constexpr Member<R, M> Field(std::string_view key, M R::*ptr, unsigned flags = 0) {
  return {key, ptr, flags};
}
template <class R, class M>
constexpr Member<R, M> Field(std::string_view key, M R::*ptr, unsigned flags,
                             std::type_identity_t<Status (*)(const Json&, M&, const Where&)> read,
                             std::type_identity_t<OJson (*)(const M&)> write) {
  return {key, ptr, flags, read, write};
}
constexpr NullKey Null(std::string_view key) {
  return {key};
}

template <class... F>
struct Table {
  std::string_view name;  // the record's name in kRecord errors
  std::tuple<F...> fields;
};
template <class... F>
constexpr Table<F...> Describe(std::string_view name, F... fields) {
  return {name, {fields...}};
}

template <class T>
concept Described = requires {
  JsonFields(Tag<T>{});
};

// The member for `key`: exact name first, then the first case-insensitive match (in the
// object's key order); nullptr when missing or when `obj` is not an object.
const Json* Find(const Json& obj, std::string_view key);

// Parses JSON text; the parser's complaint becomes the error.
Result<Json> Parse(std::string_view text);

// ASCII letters compared without regard to case, as keys are matched.
bool EqualFold(std::string_view a, std::string_view b);

// True when reading a `T` would use `key`: it names one of the fields, exactly or ignoring case.
template <class T>
bool IsKnownKey(std::string_view key) {
  static constexpr auto table = JsonFields(Tag<T>{});
  return std::apply([&](const auto&... f) { return (EqualFold(key, f.key) || ...); }, table.fields);
}

// Errors in the style of `at`, for custom readers.
Status WrongType(const Json& v, const Where& at, std::string_view want);
Status NotRecord(const Json& v, const Where& at, std::string_view record);
Status NotList(const Json& v, const Where& at);
Status NotMap(const Json& v, const Where& at);
Status BadMapKey(const std::string& key, const Where& at);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsIdMap : std::false_type {};
template <class T>
struct IsIdMap<std::map<int32_t, T>> : std::true_type {};
template <class T>
constexpr bool kIsJson = std::is_same_v<T, Json> || std::is_same_v<T, OJson>;
template <class T>
constexpr bool kIsWhole = std::is_integral_v<T> && !std::is_same_v<T, bool>;

Status ReadText(const Json& v, std::string& out, const Where& at);
Status ReadBool(const Json& v, bool& out, const Where& at);
Status ReadFloat(const Json& v, double& out, const Where& at);
Status ReadSigned(const Json& v, int64_t& out, int64_t min, int64_t max, std::string_view want,
                  const Where& at);
Status ReadUnsigned(const Json& v, uint64_t& out, uint64_t max, std::string_view want,
                    const Where& at);
Status ReadTime(const Json& v, TimePoint& out, const Where& at);
Status ReadMapKey(const std::string& key, int32_t& out, const Where& at);

template <class I>
constexpr std::string_view WholeName() {
  if constexpr (std::is_same_v<I, uint8_t>) return "uint8";
  if constexpr (sizeof(I) == 8) return "int64";
  return "int";
}

// Elements of a list or map: in kRecord errors, scalars are named "list.v".
inline Where ElementOf(const Where& at) {
  if (at.style != ErrorStyle::kField) return {at.style, "list", "v"};
  return at;
}

}  // namespace detail

template <class T>
Status Read(const Json& v, T& out, const Where& at);

namespace detail {

template <class R, class M>
Status ReadMember(const Json& obj, R& out, const Member<R, M>& f, const Where& rec) {
  if (f.flags & kWriteOnly) return {};
  const Json* v = Find(obj, f.key);
  if (v == nullptr) return {};
  const Where at{rec.style, rec.record, f.key};
  if (f.read != nullptr) return f.read(*v, out.*f.ptr, at);
  if constexpr (kIsJson<M>) {
    if ((f.flags & kObject) && !v->is_null() && !v->is_object()) return NotMap(*v, at);
  }
  return Read(*v, out.*f.ptr, at);
}

template <class R>
Status ReadMember(const Json&, R&, const NullKey&, const Where&) {
  return {};
}

template <class T>
Status ReadRecord(const Json& v, T& out, const Where& at) {
  static constexpr auto table = JsonFields(Tag<T>{});
  if (!v.is_object()) return NotRecord(v, at, table.name);
  const Where rec{at.style, table.name, {}};
  Status st;
  std::apply([&](const auto&... f) { (void)((st = ReadMember(v, out, f, rec)) && ...); },
             table.fields);
  return st;
}

}  // namespace detail

// Reads `v` into `out` by the rules above; `at` names the place for errors.
template <class T>
Status Read(const Json& v, T& out, const Where& at) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::ReadText(v, out, at);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::ReadBool(v, out, at);
  } else if constexpr (detail::kIsWhole<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    auto st = detail::ReadSigned(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::WholeName<T>(), at);
    if (st) out = static_cast<T>(n);
    return st;
  } else if constexpr (detail::kIsWhole<T>) {
    uint64_t n = 0;
    auto st = detail::ReadUnsigned(v, n, std::numeric_limits<T>::max(), detail::WholeName<T>(), at);
    if (st) out = static_cast<T>(n);
    return st;
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::ReadFloat(v, out, at);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return detail::ReadTime(v, out, at);
  } else if constexpr (detail::IsOptional<T>::value) {
    typename T::value_type item{};
    auto st = Read(v, item, at);
    if (st) out = std::move(item);
    return st;
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return NotList(v, at);
    T items(v.size());
    const Where each = detail::ElementOf(at);
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto st = Read(v[i], items[i], each); !st) return st;
    }
    out = std::move(items);
    return {};
  } else if constexpr (detail::IsTextMap<T>::value || detail::IsIdMap<T>::value) {
    if (!v.is_object()) return NotMap(v, at);
    const Where each = detail::ElementOf(at);
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::key_type key{};
      if constexpr (detail::IsIdMap<T>::value) {
        if (auto st = detail::ReadMapKey(it.key(), key, at); !st) return st;
      } else {
        key = it.key();
      }
      typename T::mapped_type item{};
      if (auto st = Read(it.value(), item, each); !st) return st;
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return {};
  } else {
    static_assert(Described<T>, "not a value the record codec reads");
    return detail::ReadRecord(v, out, at);
  }
}

// Reads with errors in `style`; at the top the record's own name is the place.
template <class T>
Status Read(const Json& v, T& out, ErrorStyle style) {
  return Read(v, out, Where{style, {}, {}});
}

// A fresh value read from `v`.
template <class T>
Result<T> Decode(const Json& v, ErrorStyle style) {
  T out{};
  if (auto st = Read(v, out, style); !st) return std::unexpected(st.error());
  return out;
}

// ---- writing ----

// Builds an nlohmann::ordered_json with the JSON writer's calls.
class DomWriter {
 public:
  DomWriter& BeginObject() { return Open(OJson::object()); }
  DomWriter& BeginArray() { return Open(OJson::array()); }
  DomWriter& EndObject() { return Close(); }
  DomWriter& EndArray() { return Close(); }
  DomWriter& Key(std::string_view key) {
    key_.assign(key);
    return *this;
  }
  DomWriter& String(std::string_view v) { return Put(OJson(v)); }
  DomWriter& Int(int64_t v) { return Put(OJson(v)); }
  DomWriter& Uint(uint64_t v) { return Put(OJson(v)); }
  DomWriter& Float(double v) { return Put(OJson(v)); }
  DomWriter& Bool(bool v) { return Put(OJson(v)); }
  DomWriter& Null() { return Put(OJson(nullptr)); }
  DomWriter& Value(const Json& v) { return Put(OJson(v)); }
  DomWriter& Value(const OJson& v) { return Put(OJson(v)); }

  OJson Take() && { return std::move(root_); }

 private:
  DomWriter& Put(OJson v);
  DomWriter& Open(OJson v);
  DomWriter& Close();

  OJson root_;
  std::vector<OJson*> open_;  // the containers being filled, innermost last
  std::string key_;
};

namespace detail {

template <class T>
bool IsEmpty(const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsTextMap<T>::value ||
                IsIdMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (kIsJson<T>) {
    return v.is_null() || ((flags & kObject) && v.is_object() && v.empty());
  } else {
    return false;  // records and times are always written
  }
}

}  // namespace detail

template <class W, class T>
void Write(W& w, const T& v);

namespace detail {

template <class W, class R, class M>
void WriteMember(W& w, const R& rec, const Member<R, M>& f) {
  const M& v = rec.*f.ptr;
  if ((f.flags & kOmitEmpty) && IsEmpty(v, f.flags)) return;
  if constexpr (Described<M> && std::equality_comparable<M>) {
    if ((f.flags & kOmitDefault) && v == M{}) return;
  }
  w.Key(f.key);
  if (f.write != nullptr) {
    w.Value(f.write(v));
    return;
  }
  if constexpr (IsTextMap<M>::value || IsIdMap<M>::value || IsVector<M>::value) {
    if ((f.flags & kNullWhenEmpty) && v.empty()) {
      w.Null();
      return;
    }
  }
  Write(w, v);
}

template <class W, class R>
void WriteMember(W& w, const R&, const NullKey& f) {
  w.Key(f.key);
  w.Null();
}

}  // namespace detail

// Writes `v` through `w`, a zelk::JsonWriter or a DomWriter.
template <class W, class T>
void Write(W& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (detail::kIsWhole<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (detail::kIsWhole<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v);
  } else if constexpr (detail::kIsJson<T>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    w.String(FormatRfc3339Nano(v, TimeZone::Local));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsTextMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (detail::IsIdMap<T>::value) {
    // Keys as text, in text order, as a map with text keys is written.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, e] : v) items.emplace_back(std::to_string(k), &e);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, e] : items) {
      w.Key(k);
      Write(w, *e);
    }
    w.EndObject();
  } else {
    static_assert(Described<T>, "not a value the record codec writes");
    static constexpr auto table = JsonFields(Tag<T>{});
    w.BeginObject();
    std::apply([&](const auto&... f) { (detail::WriteMember(w, v, f), ...); }, table.fields);
    w.EndObject();
  }
}

// `v` as an nlohmann::ordered_json, keys in the listed order.
template <class T>
OJson ToDom(const T& v) {
  DomWriter w;
  Write(w, v);
  return std::move(w).Take();
}

}  // namespace corvane::record
