/*
 * Checks and measures JSON values inside a payload by byte position without building a document,
 * and converts the pieces that callers pick out. ScanValue walks one complete value in a loop
 * rather than by recursion, using ScanString, ScanNumber and ScanKey for the grammar, and returns
 * a Span holding the raw text, the kind of the outermost value and whether a top-level string
 * contains escapes. DecodeString then turns such a string span into UTF-8 text, and ParseInt and
 * ParseFloat convert number text. Scanner errors read "malformed JSON: <what> at offset <n>", and
 * conversion errors read "parsing \"<text>\": ...".
 */
#include "zelk/scan.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace corvane::zelk::scan {
namespace {

using detail::Malformed;

// Bytes a string can hold without a closer look: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Only bytes 0x20 to 0x7F can be plain, so control bytes and every byte of 0x80 or above fall
  // through to the checks in ScanString.
  for (int c = 0x20; c < 0x80; c++) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A result of -1 marks a non-hex byte. ScanString rejects such bytes before Hex4 shifts these
// values together unchecked.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[p] (lead byte >= 0x80), 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8Seq(std::string_view s, size_t p) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(p);
  size_t need;
  // The lead byte narrows the second byte's range. E0 needs A0 or above (no overlong three-byte
  // form), ED caps it at 9F (no surrogates), F0 needs 90 (no overlong four-byte form) and F4 caps
  // it at 8F (nothing above U+10FFFF). For example, ED A0 80 fails because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // This rejects C0, C1, F5 and above, and bare continuation bytes used as a lead.
    return 0;
  }
  // The caller always has p < size, so this subtraction cannot wrap.
  if (s.size() - p < need) return 0;
  if (b(p + 1) < lo || b(p + 1) > hi) return 0;
  for (size_t k = 2; k < need; k++) {
    if ((b(p + k) & 0xC0) != 0x80) return 0;
  }
  return need;
}

// s[p] is '"'. Moves p past the closing quote.
Status ScanString(std::string_view s, size_t& p, bool& escaped) {
  size_t n = s.size();
  p++;
  while (true) {
    while (p < n && kPlain[static_cast<unsigned char>(s[p])]) p++;
    if (p >= n) return Fail(Malformed("unterminated string", p));
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      p++;
      return {};
    }
    if (c == '\\') {
      // The flag is set by any escape, so DecodeString can copy unescaped strings as they stand.
      escaped = true;
      if (p + 1 >= n) return Fail(Malformed("unterminated string", p));
      switch (s[p + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          p += 2;
          break;
        case 'u':
          // The escape needs six bytes: backslash, 'u' and four hex digits. Surrogate pairing is
          // not checked here; DecodeString deals with it.
          if (n - p < 6) return Fail(Malformed("unterminated string", p));
          for (size_t k = p + 2; k < p + 6; k++) {
            if (HexVal(s[k]) < 0) return Fail(Malformed("invalid \\u escape", p));
          }
          p += 6;
          break;
        default:
          return Fail(Malformed("invalid escape", p));
      }
    } else if (c < 0x20) {
      return Fail(Malformed("control character in string", p));
    } else {
      size_t len = Utf8Seq(s, p);
      if (len == 0) return Fail(Malformed("invalid UTF-8", p));
      p += len;
    }
  }
}

// p moves only on success. A leading zero stands alone, so "012" scans as "0" and leaves the '1'
// for the caller to reject. For "-1.5e+3", q ends at 7.
Status ScanNumber(std::string_view s, size_t& p) {
  size_t n = s.size();
  size_t q = p;
  if (q < n && s[q] == '-') q++;
  if (q >= n) return Fail(Malformed("truncated number", q));
  if (s[q] == '0') {
    q++;
  } else if (IsDigit(s[q])) {
    while (q < n && IsDigit(s[q])) q++;
  } else {
    return Fail(Malformed("invalid number", q));
  }
  if (q < n && s[q] == '.') {
    q++;
    if (q >= n || !IsDigit(s[q])) return Fail(Malformed("invalid number", q));
    while (q < n && IsDigit(s[q])) q++;
  }
  if (q < n && (s[q] == 'e' || s[q] == 'E')) {
    q++;
    if (q < n && (s[q] == '+' || s[q] == '-')) q++;
    if (q >= n || !IsDigit(s[q])) return Fail(Malformed("invalid number", q));
    while (q < n && IsDigit(s[q])) q++;
  }
  p = q;
  return {};
}

// A key's escapes are validated but not reported. On success p sits just after the colon, where a
// value is expected.
Status ScanKey(std::string_view s, size_t& p) {
  p = detail::SkipWs(s, p);
  if (p >= s.size()) return Fail(Malformed("unexpected end of input", p));
  if (s[p] != '"') return Fail(Malformed("expected object key", p));
  bool esc = false;
  if (auto st = ScanString(s, p, esc); !st) return st;
  p = detail::SkipWs(s, p);
  if (p >= s.size()) return Fail(Malformed("unexpected end of input", p));
  if (s[p] != ':') return Fail(Malformed("expected ':'", p));
  p++;
  return {};
}

std::string Quote(std::string_view text) {
  // Long texts are cut to 64 bytes so that error messages stay short.
  constexpr size_t kMax = 64;
  if (text.size() <= kMax) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\"", text.substr(0, kMax));
}

// Callers pass at most U+10FFFF, the largest value a surrogate pair can combine to, so four bytes
// are enough.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Callers must ensure four hex digits at p. An unchecked -1 from HexVal would set every bit.
uint32_t Hex4(std::string_view s, size_t p) {
  uint32_t v = 0;
  for (size_t k = p; k < p + 4; k++) v = (v << 4) | static_cast<uint32_t>(HexVal(s[k]));
  return v;
}

// For a number out of the double range: whether it is below 1 in magnitude (an underflow)
// rather than above the largest double.
bool Tiny(std::string_view text) {
  // The sign has no effect on magnitude; ParseFloat picks the sign of the zero.
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = text.substr(e + 1);
    bool neg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(es.data(), es.data() + es.size(), exp);
    (void)ptr;
    // from_chars fails only when the exponent does not fit in int64, so its sign alone decides.
    if (ec != std::errc()) return neg;  // an exponent beyond int64 decides alone
    if (neg) exp = -exp;
    // Capping the exponent keeps mag + exp from overflowing, and any exponent this large outweighs
    // the mantissa's length.
    if (exp > (int64_t{1} << 40) || exp < -(int64_t{1} << 40)) return exp < 0;
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // mag counts the integer digits after leading zeros, or minus the leading zeros of the fraction.
  // For "0.001e-320", mag is -2 and -2 - 320 <= 0, so the value is tiny. For "123e400", 3 + 400 >
  // 0, so it overflows.
  int64_t mag;  // the value is about 10^mag
  size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    mag = static_cast<int64_t>(ip.size() - nz);
  } else {
    size_t fz = fp.find_first_not_of('0');
    if (fz == std::string_view::npos) return true;
    mag = -static_cast<int64_t>(fz);
  }
  return mag + exp <= 0;
}

}  // namespace

namespace detail {
// Offsets are byte positions in the scanned text.
Error Malformed(std::string_view what, size_t pos) {
  return Error(fmt::format("malformed JSON: {} at offset {}", what, pos));
}

// Only JSON's four whitespace bytes are skipped.
size_t SkipWs(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    char c = s[pos];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    pos++;
  }
  return pos;
}
}  // namespace detail

// Leading whitespace is skipped and left out of span.text; whitespace after the value is not
// consumed. pos changes only on success. The kind recorded is that of the outermost value, and
// `escaped` is only set when that value is a string.
Result<Span> ScanValue(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  // One bit per open container: 1 for an object, 0 for an array.
  std::array<uint64_t, kMaxDepth / 64> objBits{};
  size_t depth = 0;
  auto isObj = [&](size_t d) { return (objBits[d / 64] >> (d % 64)) & 1u; };

  const size_t start = detail::SkipWs(s, pos);
  size_t p = start;
  Span span;
  bool first = true;
  while (true) {
    // A value is expected at p.
    p = detail::SkipWs(s, p);
    if (p >= n) return Fail(Malformed("unexpected end of input", p));
    char c = s[p];
    Kind kind;
    bool escaped = false;
    if (c == '{' || c == '[') {
      bool obj = c == '{';
      kind = obj ? Kind::Object : Kind::Array;
      // The depth is checked before the bit is written, which keeps depth / 64 inside objBits.
      if (depth == kMaxDepth) return Fail(Malformed("nesting too deep", p));
      if (obj) {
        objBits[depth / 64] |= uint64_t{1} << (depth % 64);
      } else {
        objBits[depth / 64] &= ~(uint64_t{1} << (depth % 64));
      }
      depth++;
      p = detail::SkipWs(s, p + 1);
      if (p >= n) return Fail(Malformed("unexpected end of input", p));
      // An empty container closes at once and drops into the after-value handling like a scalar,
      // so its kind is recorded there.
      if (s[p] == (obj ? '}' : ']')) {
        p++;
        depth--;
      } else {
        // A non-empty container records its kind here because the `continue` skips the bookkeeping
        // below. An object also reads its first key so that the loop next expects a value.
        if (first) span.kind = kind;
        first = false;
        if (obj) {
          if (auto st = ScanKey(s, p); !st) return std::unexpected(st.error());
        }
        continue;
      }
    } else if (c == '"') {
      kind = Kind::String;
      if (auto st = ScanString(s, p, escaped); !st) return std::unexpected(st.error());
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (s.substr(p, lit.size()) != lit) return Fail(Malformed("invalid literal", p));
      p += lit.size();
      kind = c == 'n' ? Kind::Null : Kind::Bool;
    } else if (c == '-' || IsDigit(c)) {
      kind = Kind::Number;
      if (auto st = ScanNumber(s, p); !st) return std::unexpected(st.error());
    } else {
      return Fail(Malformed("unexpected character", p));
    }
    if (first) {
      span.kind = kind;
      span.escaped = escaped;
      first = false;
    }
    // After a value: close finished containers, or move to the next member/element.
    bool more = false;
    // After a comma, an object reads its next key and the outer loop scans another value. Each
    // matching closer pops one level. "[1,]" fails on the ']' as an unexpected character, and
    // "[1}" fails here.
    while (depth > 0) {
      p = detail::SkipWs(s, p);
      if (p >= n) return Fail(Malformed("unexpected end of input", p));
      bool obj = isObj(depth - 1);
      if (s[p] == ',') {
        p++;
        if (obj) {
          if (auto st = ScanKey(s, p); !st) return std::unexpected(st.error());
        }
        more = true;
        break;
      }
      if (s[p] != (obj ? '}' : ']')) return Fail(Malformed("expected ',' or end of container", p));
      p++;
      depth--;
    }
    if (!more) break;
  }
  // For "  [1, 2] x" with pos 0, text is "[1, 2]" and pos ends at 8.
  span.text = s.substr(start, p - start);
  pos = p;
  return span;
}

// The result is appended to `out`, which is not cleared. Bytes between escapes are copied in runs.
void DecodeString(const Span& str, std::string& out) {
  std::string_view in = str.Inner();
  if (!str.escaped) {
    out.append(in);
    return;
  }
  size_t i = 0;
  while (i < in.size()) {
    size_t bs = in.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(in.substr(i));
      return;
    }
    out.append(in.substr(i, bs - i));
    if (bs + 1 >= in.size()) return;  // cannot happen on a validated span
    char e = in[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (bs + 6 > in.size()) return;
        uint32_t cp = Hex4(in, bs + 2);
        i = bs + 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= in.size() && in[i] == '\\' &&
            in[i + 1] == 'u') {
          uint32_t lo = Hex4(in, i + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A high surrogate with no low partner, or a low one on its own, becomes U+FFFD. An escape
        // that follows and is not a low surrogate is left for the next pass.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
}

std::string DecodeString(const Span& str) {
  std::string out;
  DecodeString(str, out);
  return out;
}

// from_chars accepts a leading '-' but no '+' and no whitespace. The whole text must be consumed,
// so "12abc" is invalid syntax and "9223372036854775808" is out of range.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  return v;
}

Result<double> ParseFloat(std::string_view text) {
  size_t p = 0;
  // ScanNumber limits input to JSON number syntax, since from_chars alone would also accept forms
  // such as "inf" or "nan".
  if (text.empty() || !ScanNumber(text, p) || p != text.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no finite value.
    if (Tiny(text)) return text[0] == '-' ? -0.0 : 0.0;
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  return v;
}

}  // namespace corvane::zelk::scan
