/*
 * Out-of-line parts of the record JSON codec: key lookup, the scalar readers that check type and
 * range, the error texts for each ErrorStyle, and the DomWriter that builds an ordered_json tree.
 * Each reader returns a failed Status and leaves `out` as it was when the value does not fit. All
 * type errors go through Unmarshal or NotContainer, so the three styles share one wording.
 * DomWriter keeps a stack of pointers to its open containers, and each value lands in the root,
 * the innermost array, or the innermost object under the last Key.
 */
#include "utils/record.hpp"

#include <fmt/format.h>

namespace corvane::record {

// Only ASCII 'A'-'Z' are folded; any other byte, including UTF-8, must match exactly, and lengths
// that differ never match.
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

namespace {

// What was found, as the error names it: "number 1.5" (kRecord, with the number) or "number".
std::string Got(const Json& v, ErrorStyle style, bool withNumber) {
  // kField uses the library's own type name; the other styles use the codec's names below.
  if (style == ErrorStyle::kField) return v.type_name();
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // For 1.5, kRecord gives "number 1.5", while kRecordNoValue gives only "number", so the
      // value never reaches the text.
      return withNumber && style == ErrorStyle::kRecord ? "number " + v.dump() : "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Status Unmarshal(const Json& v, const Where& at, std::string_view want) {
  if (at.style == ErrorStyle::kField) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(),
                            at.key, want));
  }
  // Example: 1.5 under key id of record Task, wanted as int, gives "json: cannot unmarshal number
  // 1.5 into Task.id of type int".
  return Fail(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", Got(v, at.style, true),
                          at.record, at.key, want));
}

// A container of the wrong kind: kRecord names the place without a type.
Status NotContainer(const Json& v, const Where& at, std::string_view want) {
  if (at.style == ErrorStyle::kField) return Unmarshal(v, at, want);
  return Fail(fmt::format("json: cannot unmarshal {} into {}.{}", Got(v, at.style, false),
                          at.record, at.key));
}

}  // namespace

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The exact key is tried first; only then comes a linear scan in the object's iteration order
  // (sorted keys for nlohmann::json), and the first case-insensitive match wins.
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    // Any exception from the parser becomes the error, with its message as the text.
    return Fail(e.what());
  }
}

Status WrongType(const Json& v, const Where& at, std::string_view want) {
  return Unmarshal(v, at, want);
}

Status NotRecord(const Json& v, const Where& at, std::string_view record) {
  // In kField style, a value that is not an object is reported with "object" as the wanted type.
  if (at.style == ErrorStyle::kField) return Unmarshal(v, at, "object");
  return Fail(fmt::format("json: cannot unmarshal {} into {}", Got(v, at.style, false), record));
}

Status NotList(const Json& v, const Where& at) {
  return NotContainer(v, at, "list");
}

Status NotMap(const Json& v, const Where& at) {
  return NotContainer(v, at, "map");
}

Status BadMapKey(const std::string& key, const Where& at) {
  // kRecordNoValue leaves the offending key text out of the message.
  if (at.style == ErrorStyle::kRecordNoValue)
    return Fail(fmt::format("json: invalid map key in field {}", at.key));
  return Fail(fmt::format("json: invalid map key \"{}\" in field {}", key, at.key));
}

namespace detail {

Status ReadText(const Json& v, std::string& out, const Where& at) {
  if (!v.is_string()) return WrongType(v, at, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status ReadBool(const Json& v, bool& out, const Where& at) {
  if (!v.is_boolean()) return WrongType(v, at, "bool");
  out = v.get<bool>();
  return {};
}

Status ReadFloat(const Json& v, double& out, const Where& at) {
  if (!v.is_number()) return WrongType(v, at, "float64");
  out = v.get<double>();
  return {};
}

// 12.0 and 1e3 are floats to the parser, and a whole-number field refuses them.
Status ReadSigned(const Json& v, int64_t& out, int64_t min, int64_t max, std::string_view want,
                  const Where& at) {
  // Non-negative whole numbers come from the parser as unsigned; `max` is never negative here, so
  // it is compared as uint64_t.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return WrongType(v, at, want);
    out = static_cast<int64_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < min || n > max) return WrongType(v, at, want);
    out = n;
    return {};
  }
  return WrongType(v, at, want);
}

Status ReadUnsigned(const Json& v, uint64_t& out, uint64_t max, std::string_view want,
                    const Where& at) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return WrongType(v, at, want);
    out = n;
    return {};
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // A negative value is rejected before the cast, so the cast cannot wrap it into range.
    if (n < 0 || static_cast<uint64_t>(n) > max) return WrongType(v, at, want);
    out = static_cast<uint64_t>(n);
    return {};
  }
  return WrongType(v, at, want);
}

// RFC 3339 text; an empty text leaves the time unset.
Status ReadTime(const Json& v, TimePoint& out, const Where& at) {
  std::string text;
  if (auto st = ReadText(v, text, at); !st) return st;
  if (text.empty()) return {};
  auto t = ParseRfc3339(text);
  // kRecordNoValue does not quote the text or the parser's complaint.
  if (!t && at.style == ErrorStyle::kRecordNoValue)
    return Fail(fmt::format("json: {}.{} is not an RFC 3339 time", at.record, at.key));
  if (!t) return Fail(fmt::format("parsing time \"{}\": {}", text, t.error()));
  out = *t;
  return {};
}

// Decimal, with an optional sign, within int32.
Status ReadMapKey(const std::string& key, int32_t& out, const Where& at) {
  int64_t n = 0;
  size_t i = 0;
  bool neg = false;
  // One leading sign is consumed; an empty key or a lone sign fails just below.
  if (i < key.size() && (key[i] == '-' || key[i] == '+')) neg = key[i++] == '-';
  if (i == key.size()) return BadMapKey(key, at);
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return BadMapKey(key, at);
    n = n * 10 + (key[i] - '0');
    // Accumulation stops once past 2^32, so `n` cannot overflow int64_t; such a value is already
    // outside int32 and fails the range check. Example: "-2147483648" gives 2147483648, negated to
    // the int32 minimum, and is accepted.
    if (n > (int64_t{1} << 32)) break;
  }
  if (neg) n = -n;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return BadMapKey(key, at);
  }
  out = static_cast<int32_t>(n);
  return {};
}

}  // namespace detail

DomWriter& DomWriter::Put(OJson v) {
  if (open_.empty()) {
    // With nothing open, Put replaces the root value.
    root_ = std::move(v);
  } else if (open_.back()->is_array()) {
    open_.back()->push_back(std::move(v));
  } else {
    (*open_.back())[key_] = std::move(v);
  }
  return *this;
}

DomWriter& DomWriter::Open(OJson v) {
  OJson* slot = nullptr;
  if (open_.empty()) {
    root_ = std::move(v);
    slot = &root_;
  } else if (open_.back()->is_array()) {
    open_.back()->push_back(std::move(v));
    // The slot is the element just appended, so later values go inside it.
    slot = &open_.back()->back();
  } else {
    slot = &((*open_.back())[key_] = std::move(v));
  }
  // Only the innermost container grows, so the pointers to the outer ones stay valid.
  open_.push_back(slot);
  return *this;
}

DomWriter& DomWriter::Close() {
  // Close with no open container does nothing.
  if (!open_.empty()) open_.pop_back();
  return *this;
}

}  // namespace corvane::record
