#pragma once
// Zero-copy JSON scanning over a payload: validates and skips values without building a
// document, walks object members and array elements, and decodes only what is asked for.
// Nesting is bounded (kMaxDepth) and tracked without recursion.
// Thread-safety: stateless functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::zelk::scan {

inline constexpr size_t kMaxDepth = 512;

enum class Kind { Null, Bool, Number, String, Object, Array };

// One JSON value inside a payload: its whole text (quotes and brackets included).
struct Span {
  std::string_view text;
  Kind kind = Kind::Null;
  bool escaped = false;  // a string holding backslash escapes

  // For strings, the characters between the quotes, escapes not decoded.
  std::string_view Inner() const {
    return kind == Kind::String ? text.substr(1, text.size() - 2) : text;
  }
};

// Validates the value that starts at `pos` (after optional white space) and returns it;
// `pos` is moved past it. Strict JSON: bad escapes, raw control characters, invalid UTF-8,
// malformed numbers, truncation and nesting deeper than kMaxDepth are errors.
Result<Span> ScanValue(std::string_view s, size_t& pos);

// Walks the members of the object that makes up the whole of `s` (white space around it
// allowed), validating as it goes, and calls f(key, value) for each in document order. Returns
// the first fault: one pass over the payload both checks it and finds the members.
template <class F>
Status ForEachDocumentMember(std::string_view s, F&& f);

// Calls f(key, value) for each member of a validated object span, in document order. The key
// is the raw key span (a string). f returns false to stop early.
template <class F>
void ForEachMember(const Span& obj, F&& f);
// Calls f(value) for each element of a validated array span, in order.
template <class F>
void ForEachElement(const Span& arr, F&& f);

// Appends the decoded text of a validated string span (escapes resolved; lone surrogates
// become U+FFFD).
void DecodeString(const Span& str, std::string& out);
std::string DecodeString(const Span& str);

// An optional minus sign and decimal digits within the signed 64-bit range.
Result<int64_t> ParseInt(std::string_view text);
// A JSON number that fits a double (overflow is an error, underflow reads as zero).
Result<double> ParseFloat(std::string_view text);

// ---- implementation of the walkers ----

namespace detail {
size_t SkipWs(std::string_view s, size_t pos);
Error Malformed(std::string_view what, size_t pos);
}  // namespace detail

template <class F>
Status ForEachDocumentMember(std::string_view s, F&& f) {
  const size_t n = s.size();
  size_t p = detail::SkipWs(s, 0);
  if (p >= n) return Fail(detail::Malformed("unexpected end of input", p));
  if (s[p] != '{') return Fail("malformed JSON: payload is not an object");
  p = detail::SkipWs(s, p + 1);
  if (p < n && s[p] == '}') {
    p++;
  } else {
    while (true) {
      if (p >= n) return Fail(detail::Malformed("unexpected end of input", p));
      if (s[p] != '"') return Fail(detail::Malformed("expected object key", p));
      auto key = ScanValue(s, p);
      if (!key) return std::unexpected(key.error());
      p = detail::SkipWs(s, p);
      if (p >= n) return Fail(detail::Malformed("unexpected end of input", p));
      if (s[p] != ':') return Fail(detail::Malformed("expected ':'", p));
      p++;
      auto val = ScanValue(s, p);
      if (!val) return std::unexpected(val.error());
      f(*key, *val);
      p = detail::SkipWs(s, p);
      if (p >= n) return Fail(detail::Malformed("unexpected end of input", p));
      if (s[p] == ',') {
        p = detail::SkipWs(s, p + 1);
        continue;
      }
      if (s[p] != '}') return Fail(detail::Malformed("expected ',' or '}'", p));
      p++;
      break;
    }
  }
  p = detail::SkipWs(s, p);
  if (p != n) return Fail(detail::Malformed("trailing data", p));
  return {};
}

template <class F>
void ForEachMember(const Span& obj, F&& f) {
  std::string_view s = obj.text;
  size_t pos = detail::SkipWs(s, 1);
  if (pos >= s.size() || s[pos] == '}') return;
  while (pos < s.size()) {
    auto key = ScanValue(s, pos);
    if (!key) return;                  // validated already; defensive only
    pos = detail::SkipWs(s, pos) + 1;  // ':'
    auto val = ScanValue(s, pos);
    if (!val) return;
    if (!f(*key, *val)) return;
    pos = detail::SkipWs(s, pos);
    if (pos >= s.size() || s[pos] != ',') return;
    pos++;
  }
}

template <class F>
void ForEachElement(const Span& arr, F&& f) {
  std::string_view s = arr.text;
  size_t pos = detail::SkipWs(s, 1);
  if (pos >= s.size() || s[pos] == ']') return;
  while (pos < s.size()) {
    auto val = ScanValue(s, pos);
    if (!val) return;
    if (!f(*val)) return;
    pos = detail::SkipWs(s, pos);
    if (pos >= s.size() || s[pos] != ',') return;
    pos++;
  }
}

}  // namespace corvane::zelk::scan
