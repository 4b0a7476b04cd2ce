/*
 * Formats and parses RFC 3339 time texts for TimePoint, doing all calendar arithmetic in 64-bit
 * integers. Format splits a time into whole seconds and nanoseconds and adds the local zone offset
 * when asked. It then turns the day count into a civil date with CivilFromDays and appends a
 * trimmed fraction and a Z or ±hh:mm suffix. ParseRfc3339 checks the fixed-position layout with
 * Digits, converts the date back with DaysFromCivil, subtracts the offset and saturates results
 * outside the clock's range. The zero time is handled as text on both paths: kZeroText is printed,
 * and recognised, before any arithmetic.
 */
#include "utils/timefmt.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace corvane {
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Civil date for days since 1970-01-01 (proleptic Gregorian), in 64 bits.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the epoch to 0000-03-01, which is 719468 days before 1970-01-01, so each year starts in
  // March and the leap day falls at its end.
  z += 719468;
  // 146097 is the number of days in 400 Gregorian years; the negative branch makes the division
  // round toward minus infinity, so doe stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Year of era, 0..399: the subtractions remove the leap days of every 4th, 100th and 400th year
  // before dividing by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March (0) to February (11); each five-month run of 31/30-day months spans 153
  // days. Example: doy 0 gives mp 0 and day 1, that is 1 March.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February count in the March-based year before them, so they add one to the civil
  // year.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string Format(TimePoint t, TimeZone zone, int maxFrac) {
  // Checked first: TimePoint::min() has no date the clock can hold, so it prints the fixed text.
  if (IsZeroTime(t)) return std::string(kZeroText);
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder,
  // which is folded into the second before. Example: -1.5 s gives secs -1 and frac -500000000,
  // then secs -2 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  long offset = 0;
  if (zone == TimeZone::Local) {
    // time_t is 32 bits on the hub: only the zone offset comes from the C library (at the
    // nearest time it can hold); the date is computed in 64 bits.
    std::time_t tt = static_cast<std::time_t>(std::clamp<int64_t>(
        secs, std::numeric_limits<std::time_t>::min(), std::numeric_limits<std::time_t>::max()));
    std::tm tm{};
    localtime_r(&tt, &tm);
    // tm_gmtoff is in seconds east of UTC; the Utc zone keeps offset 0 and so always prints Z.
    offset = tm.tm_gmtoff;
  }
  int64_t local = secs + offset;
  int64_t days = local / 86400;
  int64_t sod = local % 86400;
  // The same folding for times before 1970: the second of the day stays in 0..86399.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day,
                                sod / 3600, sod % 3600 / 60, sod % 60);
  if (maxFrac > 0) {
    // Padded to nine digits and then cut to maxFrac, so the fraction is truncated, not rounded:
    // 123456789 ns with maxFrac 3 gives 123.
    std::string digits = fmt::format("{:09d}", frac).substr(0, static_cast<size_t>(maxFrac));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty()) out += "." + digits;
  }
  // A local zone that is at UTC offset zero also prints Z, not +00:00.
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    // Offset seconds within a minute are dropped from the suffix.
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

// Reads exactly n decimal digits at pos into out. Returns false when the text is too short or any
// character is not a digit, and out may then be partly filled.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The inverse of CivilFromDays: January and February count with the year before, so the leap day
  // ends the year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: the added term maps March..February to 0..11. Example: 1 March
  // gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRfc3339(TimePoint t, TimeZone zone) {
  return Format(t, zone, 0);
}
std::string FormatRfc3339Nano(TimePoint t, TimeZone zone) {
  return Format(t, zone, 9);
}
std::string FormatRfc3339Milli(TimePoint t, TimeZone zone) {
  return Format(t, zone, 3);
}

Result<TimePoint> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  // Matched before the general parse, because year 1 lies below the clock's range and would
  // otherwise read back as one tick after kZeroTime.
  if (s == kZeroText) return kZeroTime;
  int Y, M, D, h, m, sec;
  // Digits at 0 bounds-checks the first four characters. The size of at least 20 then covers the
  // fixed layout at indices 0..18 plus one character for the zone. The date and time may be
  // separated by T, t or a space.
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' ||
      !Digits(s, 17, 2, sec))
    return bad();
  // Day 31 is accepted in any month and second 60 allows a leap second; DaysFromCivil then carries
  // a date such as 31 February on into March.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int n = 0;
    // Digits past the ninth are consumed but ignored, which truncates the fraction to nanoseconds.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[i] - '0');
        n++;
      }
      i++;
    }
    if (n == 0) return bad();
    // Scales the fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; n++) frac *= 10;
  }
  // A zone designator is required after the seconds or the fraction.
  if (i >= s.size()) return bad();
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // Expects exactly ±hh:mm, six characters, which the i += 6 below consumes.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om))
      return bad();
    // Subtracted below to reach UTC: 10:00+01:00 is 09:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262): times beyond saturate
  // rather than overflow.
  constexpr int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (secs > kLimit) return TimePoint::max();
  // Times below the range map to one tick above kZeroTime, so they are not taken for the unset
  // time.
  if (secs < -kLimit) return kZeroTime + system_clock::duration(1);
  return TimePoint(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac)));
}

}  // namespace corvane
