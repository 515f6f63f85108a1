/*
 * Converts between RFC 3339 texts and seconds plus nanoseconds, in integer arithmetic throughout.
 * Parsing checks the fields, turns the date into a day count with `daysFromCivil` and takes off
 * the zone offset; formatting goes the other way through `formatSeconds` and `civilFromDays`.
 * Times before 1970 have negative seconds while the nanoseconds still count forward from 0 to
 * 999999999, a rule that `AddNanos` restores after each sum.
 */
#include "base/time.hpp"

#include <chrono>
#include <limits>

#include "base/strings.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date. Works in 400-year eras so that no time
// zone database or timegm is needed and years before 1970 come out right.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted to round down: year -1 gives
  // era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The term with 153 is the number of days before the month, counted from March: for April it is
  // (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of `daysFromCivil`, with the same eras and the same year starting in March.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 1460 is the leap day that ends the fourth
  // year: 1459 / 365 gives year 3, where 1460 / 365 would already give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 counted from March are January and February, which is why the year goes up by
  // one below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1..12, as it indexes the table.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads text[pos, pos+n) as decimal digits into *out; false when any is not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}


// "YYYY-MM-DDTHH:MM:SS" in UTC.
std::string formatSeconds(std::int64_t sec) {
  std::int64_t days = sec / kSecondsPerDay;
  std::int64_t rem = sec % kSecondsPerDay;
  // The remainder of a negative time is negative. For -1 the day is 0 and the rest -1, which
  // becomes day -1 and 86399 seconds: 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  std::string out;
  out.reserve(32);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, rem / 3600, 2);
  out += ':';
  AppendPadded(out, rem / 60 % 60, 2);
  out += ':';
  AppendPadded(out, rem % 60, 2);
  return out;
}

Error parseError(std::string_view text) {
  // Quoting escapes control characters, so a hostile or broken text still gives a one-line
  // message.
  return Error("time: cannot parse " + Quote(text) + " as an RFC 3339 date-time");
}

}  // namespace

Time Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return AddNanos(Time{}, ns);
}

std::int64_t DiffNanos(Time a, Time b) {
  // Computed in 128 bits, since int64 seconds times a billion do not fit in 64.
  const __int128 d =
      (static_cast<__int128>(a.sec) - b.sec) * kNanosPerSecond + (a.nsec - b.nsec);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (d > kMax) return kMax;
  if (d < kMin) return kMin;
  return static_cast<std::int64_t>(d);
}

// Expects `t.nsec` in 0..999999999. The sum then lies between -999999999 and 1999999998, so one
// carry or borrow is enough: {5, 0} minus 1 ns gives -1, which becomes {4, 999999999}.
Time AddNanos(Time t, std::int64_t ns) {
  std::int64_t sec = ns / kNanosPerSecond;
  std::int64_t nsec = t.nsec + ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  std::int64_t out;
  if (__builtin_add_overflow(t.sec, sec, &out)) {
    // Saturate like DiffNanos does: a time past the end of int64 seconds is no use to anyone.
    return sec > 0 ? Time{std::numeric_limits<std::int64_t>::max(), 999'999'999}
                   : Time{std::numeric_limits<std::int64_t>::min(), 0};
  }
  return Time{out, static_cast<std::int32_t>(nsec)};
}

Result<Time> ParseRFC3339(std::string_view text) {
  // Fixed layout: 0123456789012345678
  //               YYYY-MM-DDTHH:MM:SS
  int year, month, day, hour, min, sec;
  // The order matters: `digits` checks the length itself, and the size test comes before any
  // character is indexed directly.
  if (!digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day) ||
      text[10] != 'T' || !digits(text, 11, 2, &hour) || text[13] != ':' ||
      !digits(text, 14, 2, &min) || text[16] != ':' || !digits(text, 17, 2, &sec)) {
    return Fail(parseError(text));
  }
  // The month is checked before `daysIn` uses it as an index. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || min > 59 ||
      sec > 59) {
    return Fail(parseError(text));
  }
  std::size_t pos = 19;

  std::int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits the scale
    // has reached 0 and further ones add nothing.
    std::int32_t scale = 100'000'000;
    while (pos < text.size() && isDigit(text[pos])) {
      // Digits past nanoseconds are dropped, not rounded.
      nsec += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(parseError(text));
  }

  std::int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int oh, om;
    // Requiring exactly six characters also rejects anything after the offset, as the comparison
    // with "Z" does for that form.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, &oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return Fail(parseError(text));
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }

  const std::int64_t local = daysFromCivil(year, static_cast<unsigned>(month),
                                           static_cast<unsigned>(day)) *
                                 kSecondsPerDay +
                             hour * 3600 + min * 60 + sec;
  // Local time runs ahead of UTC by the offset, so it is subtracted: 11:37:08+05:30 is 06:07:08Z.
  return Time{local - offset, nsec};
}

std::string FormatRFC3339(Time t) { return formatSeconds(t.sec) + "Z"; }

std::string FormatRFC3339Nano(Time t) {
  std::string out = formatSeconds(t.sec);
  if (t.nsec != 0) {
    std::string frac = std::to_string(t.nsec);
    // `to_string` gives no leading zeros: 1000 ns becomes "000001000" and, once trimmed, "000001".
    // The value is not 0, so trimming stops at a digit before the string is empty.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace corvane
