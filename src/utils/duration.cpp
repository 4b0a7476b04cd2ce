/*
 * Converts duration texts to signed nanosecond counts and back. Parsing walks the text as
 * number-and-unit pairs and checks every step against the int64 maximum, failing instead of
 * wrapping. Formatting writes right to left into a fixed buffer. Below one second it picks ns, µs
 * or ms; from one second up it writes hours, minutes and seconds.
 */
#include "utils/duration.hpp"

#include <cstdint>
#include <limits>

namespace corvane {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

Error Invalid(std::string_view text) {
  return Error("time: invalid duration \"" + std::string(text) + "\"");
}

// Writes v / 10^prec with trailing zeros of the fraction removed, into buf ending at w.
// Returns the new start index.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Digits come lowest first, and printing starts at the first nonzero one, so trailing zeros are
  // dropped. For example, v=1500000 with prec=6 writes ".5" and leaves v=1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Nanos> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return Nanos(0);
  if (s.empty()) return Fail(Invalid(text));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Refuses another digit once whole*10+9 could exceed the maximum, so the accumulation never
      // overflows.
      if (whole > (kMax - 9) / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
      digits = true;
    }
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool fdigits = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond what fits are still consumed but ignored, and scale grows only
        // with the kept ones. Precision is lost rather than the parse failing.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
        fdigits = true;
      }
    }
    // Digits are needed on at least one side of the point: ".5s" and "5.s" pass, "." does not.
    if (!digits && !fdigits) return Fail(Invalid(text));
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "1m30s" yields "m", then the loop continues
    // with "30s".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Fail(Error("time: missing unit in duration \"" + std::string(text) + "\""));
    std::string_view uname = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits)
      if (cand.name == uname) unit = &cand;
    if (unit == nullptr)
      return Fail(Error("time: unknown unit \"" + std::string(uname) + "\" in duration \"" +
                        std::string(text) + "\""));
    s.remove_prefix(u);
    // Checked before multiplying, so whole*nanos cannot wrap.
    if (whole > kMax / unit->nanos) return Fail(Invalid(text));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // The fraction is scaled in double. For "1.5h", frac=5 and scale=10, which adds
      // 5*360000000000 to 3600000000000.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return Fail(Invalid(text));
    }
    total += v;
    if (total > kMax) return Fail(Invalid(text));
  }
  // total never exceeds the int64 maximum, so negating it cannot overflow.
  int64_t r = static_cast<int64_t>(total);
  return Nanos(neg ? -r : r);
}

std::string FormatDuration(Nanos d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Going through n+1 avoids negating the int64 minimum; adding 1 back gives its magnitude as
  // unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms.
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    // Leaves the slot before 's' for the unit letter, filled just below.
    w--;
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // For 1500000 ns, prec 6 writes ".5" before "ms" and then the integer 1, giving "1.5ms".
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FmtFrac leaves whole seconds in u. For example, 3723500000000 ns writes ".5", then 3, then
    // 62 minutes gives "2m" and one hour gives "1h": "1h2m3.5s". 300 s gives "5m0s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

}  // namespace corvane
