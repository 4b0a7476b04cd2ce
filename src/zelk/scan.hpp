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

// Validates that `s` is exactly one JSON value with only white space around it.
Result<Span> ScanDocument(std::string_view s);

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
}  // namespace detail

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
