/*
 * Builds, parses and serialises bus messages. NewMessageFromBytes walks the payload's top-level
 * members once, keeps the first span for each key in kKeys, then decodes the envelope strings, the
 * value according to val_t, and the optional props, storage and tags. Most value problems leave a
 * pending error that does not stop parsing, and the message comes back together with that error. A
 * missing or wrongly kinded map or array value, or a broken optional member, returns only the
 * error. SerializeToJson writes the members in a fixed order through JsonWriter, splicing in a
 * kept raw object value; NewMessage and its shortcuts fill in the version, the creation time and a
 * fresh UID.
 */
#include "zelk/message.hpp"
#include "utils/clock.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"
#include "zelk/scan.hpp"
#include "zelk/uuid.hpp"

namespace corvane::zelk {
namespace {

using scan::Kind;
using scan::Span;

constexpr std::string_view kKeyNotFound = "Key path not found";

// Top-level keys the message reads, in one table so the payload is walked once.
enum Key : size_t {
  kType,
  kServ,
  kValT,
  kVal,
  kUid,
  kCorid,
  kCtime,
  kRespTo,
  kSrc,
  kTopic,
  kVer,
  kProps,
  kStorage,
  kTags,
  kKeyCount
};
// The entries must follow the order of the Key enum one for one.
constexpr std::array<std::string_view, kKeyCount> kKeys = {
    "type",    "serv", "val_t", "val", "uid",   "corid",   "ctime",
    "resp_to", "src",  "topic", "ver", "props", "storage", "tags"};

// Returns the key's index in kKeys, or kKeyCount for any other key.
size_t KeyIndex(const Span& key) {
  std::string decoded;
  std::string_view k = key.Inner();
  // Keys written with escapes are decoded first, so they still match; plain keys are compared
  // without a copy.
  if (key.escaped) {
    decoded = scan::DecodeString(key);
    k = decoded;
  }
  for (size_t i = 0; i < kKeyCount; i++) {
    if (kKeys[i] == k) return i;
  }
  return kKeyCount;
}

struct Found {
  std::array<Span, kKeyCount> span;
  std::array<bool, kKeyCount> present{};
  // Null when the key was absent from the payload.
  const Span* get(Key k) const { return present[k] ? &span[k] : nullptr; }
};

// On a missing or non-string member, returns the error and leaves out unchanged.
std::optional<Error> ReadString(const Span* s, std::string& out) {
  if (!s) return Error(std::string(kKeyNotFound));
  if (s->kind != Kind::String) return Error("Value is not a string");
  scan::DecodeString(*s, out);
  return std::nullopt;
}

// Turns a Result into the optional-error form that the pending error uses.
template <class T>
std::optional<Error> Outcome(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Converting a map member or array element from its text: a JSON string counts by the text
// between its quotes, so "5" converts like 5.
Result<int64_t> ToInt(const Span& v) {
  return scan::ParseInt(v.Inner());
}
Result<double> ToFloat(const Span& v) {
  return scan::ParseFloat(v.Inner());
}
Result<bool> ToBool(const Span& v) {
  std::string_view t = v.Inner();
  if (t == "true") return true;
  if (t == "false") return false;
  // Only the first 64 characters of the bad text appear in the error.
  return Fail(fmt::format("parsing \"{}\": invalid syntax", t.substr(0, 64)));
}
// Non-string members keep their JSON text: 5 reads as "5", true as "true", and an object as its
// raw text.
std::string ToStr(const Span& v) {
  if (v.kind == Kind::String) return scan::DecodeString(v);
  return std::string(v.text);
}

// Fills a map from the members of `val`; the pending error follows the last member.
template <class M, class Conv>
void ReadMap(const Span& val, M& out, std::optional<Error>& pending, Conv conv) {
  // Every member is kept, and one that fails to convert stores the zero value. The pending error
  // reflects only the last member, so a failure followed by a good member leaves no error.
  scan::ForEachMember(val, [&](const Span& k, const Span& v) {
    auto r = conv(v);
    pending = Outcome(r);
    // A later duplicate key overwrites the earlier one.
    out.insert_or_assign(scan::DecodeString(k), r ? std::move(*r) : typename M::mapped_type{});
    return true;
  });
}

template <class A, class Conv>
void ReadArray(const Span& val, A& out, Conv conv) {
  // Elements that fail to convert become zero values, and no error is raised for them.
  scan::ForEachElement(val, [&](const Span& v) {
    auto r = conv(v);
    out.push_back(r ? std::move(*r) : typename A::value_type{});
    return true;
  });
}

// "props": a text-to-text map; null members read as empty text.
Result<Props> DecodeProps(const Span& s) {
  if (s.kind != Kind::Object) return Fail("cannot decode \"props\": not an object");
  Props out;
  std::optional<Error> err;
  scan::ForEachMember(s, [&](const Span& k, const Span& v) {
    // The first member that is neither a string nor null stops the walk and fails the whole
    // decode.
    if (v.kind != Kind::String && v.kind != Kind::Null) {
      err = Error(fmt::format("cannot decode \"props\": member \"{}\" is not a string",
                              scan::DecodeString(k)));
      return false;
    }
    out.insert_or_assign(scan::DecodeString(k),
                         v.kind == Kind::String ? scan::DecodeString(v) : std::string());
    return true;
  });
  if (err) return Fail(*err);
  return out;
}

Result<Tags> DecodeTags(const Span& s) {
  if (s.kind != Kind::Array) return Fail("cannot decode \"tags\": not an array");
  Tags out;
  std::optional<Error> err;
  scan::ForEachElement(s, [&](const Span& v) {
    if (v.kind != Kind::String && v.kind != Kind::Null) {
      err = Error("cannot decode \"tags\": element is not a string");
      return false;
    }
    // Null elements become empty strings, so element positions are kept.
    out.push_back(v.kind == Kind::String ? scan::DecodeString(v) : std::string());
    return true;
  });
  if (err) return Fail(*err);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // ASCII-only case folding.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "storage": record keys match case-insensitively, unknown keys are ignored, null leaves a
// field empty.
Result<zelk::Storage> DecodeStorage(const Span& s) {
  if (s.kind != Kind::Object) return Fail("cannot decode \"storage\": not an object");
  zelk::Storage out;
  std::optional<Error> err;
  scan::ForEachMember(s, [&](const Span& k, const Span& v) {
    std::string key = scan::DecodeString(k);
    std::string* field = EqualFold(key, "strategy")    ? &out.Strategy
                         : EqualFold(key, "sub_value") ? &out.SubValue
                                                       : nullptr;
    // Unknown keys and null values are skipped and leave the record as it was.
    if (!field || v.kind == Kind::Null) return true;
    if (v.kind != Kind::String) {
      err = Error(fmt::format("cannot decode \"storage\": member \"{}\" is not a string", key));
      return false;
    }
    *field = scan::DecodeString(v);
    return true;
  });
  if (err) return Fail(*err);
  return out;
}

// Decodes an envelope member that may be absent or null; false (error set) when it is broken.
template <class T, class Decode>
bool DecodeOptional(const Span* s, std::optional<T>& field, Decode decode,
                    std::optional<Error>& err) {
  // Absent and null both leave the field unset and are not errors.
  if (!s || s->kind == Kind::Null) return true;
  auto v = decode(*s);
  if (!v) {
    err = v.error();
    return false;
  }
  field = std::move(*v);
  return true;
}

// "int" and "float": a bare JSON number; the zero value when it does not fit.
template <class T, class Parse>
void ReadNumber(const Span* val, ZelkMessage& m, std::optional<Error>& pending, Parse parse) {
  // Value is set to T's zero on every failure, so m.Value always holds the kind that val_t names.
  T v{};
  if (!val) {
    pending = Error(std::string(kKeyNotFound));
  } else if (val->kind != Kind::Number) {
    pending = Error("Value is not a number");
  } else if (auto r = parse(val->text); r) {
    v = *r;
    pending.reset();
  } else {
    pending = r.error();
  }
  m.Value = v;
}

// Reads "val" by value type. Returns false when parsing must stop without a message.
bool ReadValue(const Found& f, ZelkMessage& m, std::optional<Error>& pending) {
  const std::string& vt = m.ValueType;
  const Span* val = f.get(kVal);
  auto notFound = [] { return Error(std::string(kKeyNotFound)); };
  // A map or an array: a missing "val" or one of another kind ends parsing without a message.
  auto container = [&](Kind kind, const char* otherKind) {
    if (!val) {
      pending = notFound();
      return false;
    }
    if (val->kind != kind) {
      pending = Error(otherKind);
      return false;
    }
    return true;
  };

  // "bin" is read exactly like "string": the decoded text of a JSON string.
  if (vt == "string" || vt == "bin") {
    std::string s;
    pending = ReadString(val, s);
    m.Value = std::move(s);
  } else if (vt == "int") {
    ReadNumber<int64_t>(val, m, pending, scan::ParseInt);
  } else if (vt == "float") {
    ReadNumber<double>(val, m, pending, scan::ParseFloat);
  } else if (vt == "bool") {
    bool v = false;
    if (!val) {
      pending = notFound();
    } else if (val->kind != Kind::Bool) {
      pending = Error("Value is not a boolean");
    } else {
      // A Bool span's text is either true or false.
      v = val->text == "true";
      pending.reset();
    }
    m.Value = v;
  } else if (vt == "object") {
    // Any JSON kind is accepted, null included; the text goes to ValueObj and Value is not set
    // here.
    if (!val) {
      pending = notFound();
    } else {
      // Kept with its quotes when it is a string, so it splices back as valid JSON.
      m.ValueObj.assign(val->text);
      pending.reset();
    }
  } else if (vt == "int_map" || vt == "str_map" || vt == "bool_map" || vt == "float_map") {
    // A map value keeps every member, with the pending error set by ReadMap.
    if (!container(Kind::Object, "Value is not an object")) return false;
    if (vt == "int_map") {
      IntMap out;
      ReadMap(*val, out, pending, ToInt);
      m.Value = std::move(out);
    } else if (vt == "str_map") {
      StrMap out;
      ReadMap(*val, out, pending, [](const Span& v) { return Result<std::string>(ToStr(v)); });
      m.Value = std::move(out);
    } else if (vt == "bool_map") {
      BoolMap out;
      ReadMap(*val, out, pending, ToBool);
      m.Value = std::move(out);
    } else {
      FloatMap out;
      ReadMap(*val, out, pending, ToFloat);
      m.Value = std::move(out);
    }
  } else if (vt == "int_array" || vt == "str_array" || vt == "bool_array" || vt == "float_array") {
    // Conversion failures in arrays never raise an error: pending is cleared after any array kind.
    if (!container(Kind::Array, "Value is not an array")) return false;
    if (vt == "int_array") {
      IntArray out;
      ReadArray(*val, out, ToInt);
      m.Value = std::move(out);
    } else if (vt == "str_array") {
      StrArray out;
      ReadArray(*val, out, [](const Span& v) { return Result<std::string>(ToStr(v)); });
      m.Value = std::move(out);
    } else if (vt == "bool_array") {
      BoolArray out;
      // An element reads as true only when its text, between any quotes, is true; every other
      // element reads as false, without error.
      ReadArray(*val, out, [](const Span& v) { return Result<bool>(v.Inner() == "true"); });
      m.Value = std::move(out);
    } else {
      FloatArray out;
      ReadArray(*val, out, ToFloat);
      m.Value = std::move(out);
    }
    pending.reset();
  }
  // An unknown val_t leaves Value unset and keeps the pending error from reading val_t.
  return true;
}

// One member of a map or array value.
template <class V>
void WriteScalar(JsonWriter& w, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else {
    w.Float(v);
  }
}

template <class M>
void WriteMap(JsonWriter& w, const M& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteScalar<typename M::mapped_type>(w, v);
  }
  w.EndObject();
}

template <class A>
void WriteArray(JsonWriter& w, const A& a) {
  w.BeginArray();
  // A named element type: a bool array's elements are proxies.
  for (const auto& e : a) WriteScalar<typename A::value_type>(w, e);
  w.EndArray();
}

void WriteValue(JsonWriter& w, const ZelkValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // An empty value is written as null.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, ObjectValue>) {
          // An object value writes its own JSON.
          v.Write(w);
        } else if constexpr (std::is_same_v<T, IntMap> || std::is_same_v<T, StrMap> ||
                             std::is_same_v<T, BoolMap> || std::is_same_v<T, FloatMap>) {
          WriteMap(w, v);
        } else {
          // Every other alternative is written as an array.
          WriteArray(w, v);
        }
      },
      value);
}

// Names the kind of value found, never the value: callers log this error, and a value of the
// wrong kind may well be a token or a key sent the wrong way.
Error WrongType(std::string_view expected, const ZelkValue& got) {
  return Error(fmt::format("wrong value type. expected {}, got a value of type {}", expected,
                           ValueKindName(got)));
}

}  // namespace

ZelkMessage NewMessage(std::string_view type, std::string_view service, std::string_view valueType,
                       ZelkValue value, std::optional<Props> props, std::optional<zelk::Tags> tags,
                       const ZelkMessage* request) {
  ZelkMessage m;
  m.Type = type;
  m.Service = service;
  m.ValueType = valueType;
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = "1";
  // Local wall time, with milliseconds truncated.
  m.CreationTime = FormatRfc3339Milli(RealClock()->WallNow(), TimeZone::Local);
  m.UID = NewUuidV4();
  // A reply carries the request's UID as its correlation id; without a request the id stays empty.
  if (request) m.CorrelationID = request->UID;
  return m;
}

ZelkMessage NewStringMessage(std::string_view type, std::string_view service, std::string value,
                             std::optional<Props> props, std::optional<zelk::Tags> tags,
                             const ZelkMessage* request) {
  return NewMessage(type, service, "string", std::move(value), std::move(props), std::move(tags),
                    request);
}

ZelkMessage NewStrMapMessage(std::string_view type, std::string_view service, StrMap value,
                             std::optional<Props> props, std::optional<zelk::Tags> tags,
                             const ZelkMessage* request) {
  return NewMessage(type, service, "str_map", std::move(value), std::move(props), std::move(tags),
                    request);
}

ZelkMessage NewObjectMessage(std::string_view type, std::string_view service, ObjectValue value,
                             std::optional<Props> props, std::optional<zelk::Tags> tags,
                             const ZelkMessage* request) {
  return NewMessage(type, service, "object", std::move(value), std::move(props), std::move(tags),
                    request);
}

ParsedMessage NewMessageFromBytes(std::string_view payload) {
  ParsedMessage out;
  Found f;
  auto walked = scan::ForEachDocumentMember(payload, [&](const Span& k, const Span& v) {
    size_t i = KeyIndex(k);
    if (i < kKeyCount && !f.present[i]) {  // the first of duplicate keys counts
      f.span[i] = v;
      f.present[i] = true;
    }
  });
  // When the walk fails, nothing is decoded and only its error is returned.
  if (!walked) {
    out.error = walked.error();
    return out;
  }

  ZelkMessage m;
  std::optional<Error> pending;
  // Only the outcome of "val_t" survives: a message without type or service is no error.
  pending = ReadString(f.get(kType), m.Type);
  pending = ReadString(f.get(kServ), m.Service);
  pending = ReadString(f.get(kValT), m.ValueType);

  // The remaining envelope strings are optional: their errors are dropped and each field stays
  // empty.
  ReadString(f.get(kUid), m.UID);
  ReadString(f.get(kCorid), m.CorrelationID);
  ReadString(f.get(kCtime), m.CreationTime);
  ReadString(f.get(kRespTo), m.ResponseToTopic);
  ReadString(f.get(kSrc), m.Source);
  ReadString(f.get(kTopic), m.Topic);
  ReadString(f.get(kVer), m.Version);

  // ReadValue fails only for map and array kinds; the pending error then becomes the result's
  // error, with no message.
  if (!ReadValue(f, m, pending)) {
    out.error = std::move(pending);
    return out;
  }

  // Checked in the order props, storage, tags. The first broken one returns its error without a
  // message, dropping any pending value error.
  if (!DecodeOptional(f.get(kProps), m.Properties, DecodeProps, out.error) ||
      !DecodeOptional(f.get(kStorage), m.Storage, DecodeStorage, out.error) ||
      !DecodeOptional(f.get(kTags), m.Tags, DecodeTags, out.error)) {
    return out;
  }
  out.msg = std::move(m);
  // The message comes back with the value's pending error, if there is one.
  out.error = std::move(pending);
  return out;
}

Result<std::string> ZelkMessage::SerializeToJson() const {
  // The reserve is an estimate: a fixed 256 bytes plus the fields that are most likely to be long.
  JsonWriter w(256 + ValueObj.size() + Type.size() + ResponseToTopic.size() + Topic.size());
  w.BeginObject();
  // Member order is fixed: type, serv, val_t, val, tags, props, optional storage, ver, corid,
  // optional resp_to and src, ctime, uid, optional topic.
  w.Field("type", Type).Field("serv", Service).Field("val_t", ValueType);
  w.Key("val");
  // A parsed object value is spliced back from the ValueObj text; if Value holds something, or
  // ValueObj is empty, Value is written instead.
  if (ValueType == "object" && std::holds_alternative<std::monostate>(Value) && !ValueObj.empty()) {
    w.Raw(ValueObj);
  } else {
    WriteValue(w, Value);
  }
  w.Key("tags");
  // Absent tags and props are written as null, while absent storage is left out entirely.
  if (Tags) {
    WriteArray(w, *Tags);
  } else {
    w.Null();
  }
  w.Key("props");
  if (Properties) {
    WriteMap(w, *Properties);
  } else {
    w.Null();
  }
  if (Storage) {
    w.Key("storage").BeginObject();
    // Empty storage fields are left out, so a record with both fields empty writes {}.
    if (!Storage->Strategy.empty()) w.Field("strategy", Storage->Strategy);
    if (!Storage->SubValue.empty()) w.Field("sub_value", Storage->SubValue);
    w.EndObject();
  }
  w.Field("ver", Version).Field("corid", CorrelationID);
  if (!ResponseToTopic.empty()) w.Field("resp_to", ResponseToTopic);
  if (!Source.empty()) w.Field("src", Source);
  w.Field("ctime", CreationTime).Field("uid", UID);
  if (!Topic.empty()) w.Field("topic", Topic);
  w.EndObject();
  return std::move(w).Finish();
}

Result<int64_t> ZelkMessage::GetIntValue() const {
  if (const auto* v = std::get_if<int64_t>(&Value)) return *v;
  // The error names the kind of value held, never the value itself.
  return std::unexpected(WrongType("int64", Value));
}

Result<std::string> ZelkMessage::GetStringValue() const {
  if (const auto* v = std::get_if<std::string>(&Value)) return *v;
  return std::unexpected(WrongType("string", Value));
}

Result<StrMap> ZelkMessage::GetStrMapValue() const {
  if (const auto* v = std::get_if<StrMap>(&Value)) return *v;
  return std::unexpected(WrongType("map[string]string", Value));
}

Result<nlohmann::json> ZelkMessage::ParseValueObj() const {
  // Empty ValueObj reports the same text as parsing empty input.
  if (ValueObj.empty()) return Fail("unexpected end of JSON input");
  // Parses without exceptions; a parse error comes back as a discarded value.
  auto j = nlohmann::json::parse(ValueObj, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in object value");
  return j;
}

}  // namespace corvane::zelk
