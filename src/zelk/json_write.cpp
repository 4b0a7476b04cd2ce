/*
 * Writes compact JSON text. AppendJsonString escapes byte by byte, copies runs of bytes that need
 * no escaping in one append and validates UTF-8 with Utf8Len; AppendJsonFloat picks fixed or
 * exponent notation. JsonWriter keeps a stack of "nothing written yet" flags, one per open
 * container, and an after-key flag, and each value call runs Separate first to add a comma where
 * one is needed. Callers must pair each Begin with its End and give a Key before each object
 * member; the writer does not check either. The first encoding error is stored and makes Finish
 * fail, while a null takes the place of the bad value in the text.
 */
#include "zelk/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utils/textfmt.hpp"

namespace corvane::zelk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  // A single ASCII byte.
  if (c < 0x80) return 1;
  // Continuation bytes 0x80..0xBF, and 0xC0 and 0xC1, which could only start overlong forms, never
  // begin a valid sequence.
  if (c < 0xC2) return 0;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0xE0) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  // 0xF0 followed by less than 0x90 is overlong and 0xF4 followed by 0x90 or more is above
  // U+10FFFF; lead bytes from 0xF5 on are always invalid.
  if (c < 0xF5) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Any 64-bit integer fits in 20 digits and a sign.
template <class N>
void AppendInteger(std::string& out, N v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  // Appends the run of bytes that needed no escaping, from start up to upto.
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Control bytes below 0x20, the quote, the backslash and < > & leave the run for the switch
      // below; every other ASCII byte stays in the run.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9).
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // Valid multi-byte sequences stay in the run and are copied unescaped.
    i += n;
  }
  flush(i);
  out.push_back('"');
}

bool AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Exponent form only for magnitudes below 1e-6 or from 1e21 on; zero takes the fixed branch and
  // prints as 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    (void)ec;
    // "1e-07" -> "1e-7"
    char* e = std::find(buf, end, 'e');
    out.append(buf, static_cast<size_t>(e - buf) + 2);  // mantissa, 'e', sign
    // to_chars always writes a sign after 'e'. The exponent's leading zeros are skipped but its
    // last digit is kept, so e+00 would become e+0.
    char* d = e + 2;
    while (d + 1 < end && *d == '0') d++;
    out.append(d, static_cast<size_t>(end - d));
    return true;
  }
  // Fixed notation without a precision gives the shortest text that reads back as the same double,
  // e.g. 0.1, or 1e20 as 100000000000000000000.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  (void)ec;
  out.append(buf, end);
  return true;
}

void JsonWriter::Separate() {
  // The value right after a key takes no comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // With no container open nothing is separated, so several top-level values run together.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Ends add no separator: the next value in the parent gets its comma from the parent's flag.
  if (!first_.empty()) first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  AppendInteger(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  AppendInteger(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Float(double v) {
  Separate();
  if (!AppendJsonFloat(out_, v)) {
    // Only the first error is kept, with the bad number printed through FormatFloatV.
    if (error_.empty()) error_ = "json: unsupported value: " + FormatFloatV(v);
    out_ += "null";
  }
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

template <class J>
void JsonWriter::WriteValue(const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Null();
      break;
    case T::object:
      BeginObject();
      // For nlohmann::json this iterates the object's sorted key order; ordered_json keeps its
      // insertion order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        WriteValue(it.value());
      }
      EndObject();
      break;
    case T::array:
      BeginArray();
      for (const auto& e : v) WriteValue(e);
      EndArray();
      break;
    case T::string:
      String(v.template get_ref<const typename J::string_t&>());
      break;
    case T::boolean:
      Bool(v.template get<bool>());
      break;
    case T::number_integer:
      Int(v.template get<int64_t>());
      break;
    case T::number_unsigned:
      Uint(v.template get<uint64_t>());
      break;
    case T::number_float:
      Float(v.template get<double>());
      break;
    case T::binary:
      Null();
      // A binary value writes null in its place and marks the writer failed.
      if (error_.empty()) error_ = "json: unsupported type: binary";
      break;
  }
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v) {
  WriteValue(v);
  return *this;
}
JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& v) {
  WriteValue(v);
  return *this;
}

Result<std::string> JsonWriter::Finish() && {
  // A failed writer returns only its error and discards the text.
  if (!error_.empty()) return Fail(error_);
  return std::move(out_);
}

Result<std::string> ToJson(const nlohmann::json& v) {
  JsonWriter w;
  w.Value(v);
  return std::move(w).Finish();
}
Result<std::string> ToJson(const nlohmann::ordered_json& v) {
  JsonWriter w;
  w.Value(v);
  return std::move(w).Finish();
}

}  // namespace corvane::zelk
