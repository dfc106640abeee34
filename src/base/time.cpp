/*
 * Converts between instants and their civil text, in UTC or with an offset. A Time holds seconds
 * since the Unix epoch, a fraction in nanoseconds and an offset; to format one, the offset is
 * added to the seconds and the sum is split into calendar fields as if it were UTC. Parsing goes
 * the other way: the fields are read in order, checked by unixSecondsOf, and the offset is
 * subtracted last.
 */
#include "base/time.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace base {
namespace {

struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

Civil civilFromSeconds(std::int64_t secs) {
  using namespace std::chrono;
  const sys_seconds t{seconds{secs}};
  // Rounds down, not towards zero, so times before 1970 work: second -1 falls on 1969-12-31 and
  // leaves 23:59:59, where truncation would give a negative time of day.
  const sys_days date = floor<days>(t);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> time{t - date};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(time.hours().count()),
          static_cast<long>(time.minutes().count()),
          static_cast<long>(time.seconds().count())};
}

// The offset in seconds east of UTC at that very instant, so summer and winter times of one zone
// can differ.
std::int32_t localOffsetAt(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Writes `value` as `width` digits ending at out[end].
void putDigits(std::string& out, std::size_t end, std::int64_t value, int width) {
  for (int k = 0; k < width; ++k, value /= 10) {
    out[end - static_cast<std::size_t>(k)] = static_cast<char>('0' + value % 10);
  }
}

// Appends "YYYY<d>MM<d>DD<t>hh:mm:ss" for a year of four digits, written digit by digit: every
// record of an answer and every line of the request log has one.
void appendCivilDigits(std::string& out, const Civil& c, char dateSeparator, char timeSeparator) {
  // `out` may already hold text, as it does for a log line, so positions count from its old end.
  const std::size_t at = out.size();
  out.append("0000-00-00T00:00:00");
  // The template's separators are overwritten, but its colons at 13 and 16 stay.
  out[at + 4] = out[at + 7] = dateSeparator;
  out[at + 10] = timeSeparator;
  putDigits(out, at + 3, c.year, 4);
  putDigits(out, at + 6, c.month, 2);
  putDigits(out, at + 9, c.day, 2);
  putDigits(out, at + 12, c.hour, 2);
  putDigits(out, at + 15, c.minute, 2);
  putDigits(out, at + 18, c.second, 2);
}

}  // namespace

std::optional<std::int64_t> unixSecondsOf(int year, int month, int day, int hour, int minute,
                                          int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() refuses days the month lacks, such as 30 February, or the 29th outside a leap year.
  // Second 60 is refused too, so a leap second has no value here.
  if (month < 1 || day < 1 || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const sys_seconds at = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  return at.time_since_epoch().count();
}

Time Time::utc(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  std::int64_t secs = ns.count() / 1'000'000'000;
  std::int64_t frac = ns.count() % 1'000'000'000;
  // Division truncates towards zero, but the fraction must lie in 0..999999999. One nanosecond
  // before the epoch gives 0 and -1 at first, then -1 second and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return Time{secs, static_cast<std::int32_t>(frac), 0};
}

Time Time::local(SystemTime t) {
  Time out = utc(t);
  out.offsetSeconds = localOffsetAt(static_cast<std::time_t>(out.unixSeconds));
  return out;
}

// The offset plays no part, because unixSeconds already counts in UTC.
SystemTime Time::toSystem() const {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

std::string formatRFC3339(const Time& t, bool nanos) {
  std::string out;
  // The longest usual text ("2006-01-02T15:04:05.999999999+07:00") in one allocation.
  out.reserve(35);
  appendRFC3339(out, t, nanos);
  return out;
}

void appendRFC3339(std::string& out, const Time& t, bool nanos) {
  const Civil c = civilFromSeconds(t.unixSeconds + t.offsetSeconds);
  // putDigits needs a value that is not negative and fits its width: a negative remainder would
  // give characters below '0', and a fifth digit would be lost.
  if (c.year >= 0 && c.year <= 9999) {
    appendCivilDigits(out, c, '-', 'T');
  } else {
    fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year,
                   c.month, c.day, c.hour, c.minute, c.second);
  }
  if (nanos && t.nanos != 0) {
    // Padded to nine digits before the zeros are cut: 50000000 gives "050000000" and then "05". As
    // the value is not zero, at least one digit remains.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so the divisions work on the absolute value: -19800 gives 5 and
    // 30, printed as -05:30.
    const int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+',
                   off / 3600, off % 3600 / 60);
  }
}

std::optional<Time> parseRFC3339(std::string_view s) {
  std::size_t i = 0;
  // Exactly `n` digits; unsigned, so that no sign is taken.
  const auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    unsigned value = 0;
    const char* end = s.data() + i + n;
    const auto [at, problem] = std::from_chars(s.data() + i, end, value);
    // from_chars stops quietly at the first character that is no digit, so "1-" read as two digits
    // is caught only by comparing the end.
    if (problem != std::errc() || at != end) return false;
    out = static_cast<int>(value);
    i += n;
    return true;
  };
  const auto expect = [&](char ch) {
    if (i < s.size() && s[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of the calls is the grammar: each one moves `i` on when it succeeds, and the first
  // failure ends the chain. Only a capital T is taken.
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> local = unixSecondsOf(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    // Nanoseconds: digits past the ninth are dropped.
    std::int64_t value = 0;
    std::from_chars(s.data() + i, s.data() + i + std::min<std::size_t>(n, 9), value);
    // Steps over the dropped digits as well, so that the offset is looked for after the whole
    // fraction.
    i += n;
    // Scales a short fraction up: ".123" reads as 123 and is multiplied by ten six times, to
    // 123000000.
    for (std::size_t k = n; k < 9; ++k) value *= 10;
    nanos = static_cast<std::int32_t>(value);
  }
  int offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Anything after the offset makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  // The fields gave the wall clock: 12:00 at +02:00 less 7200 seconds is 10:00 UTC. The offset is
  // kept, so that formatting shows 12:00 again.
  return Time{*local - offset, nanos, offset};
}

std::string localDateTimePrefix(SystemTime t) {
  std::string out;
  appendLocalDateTimePrefix(out, t);
  return out;
}

void appendLocalDateTimePrefix(std::string& out, SystemTime t) {
  const Time lt = Time::local(t);
  const Civil c = civilFromSeconds(lt.unixSeconds + lt.offsetSeconds);
  // The digit template holds four-digit years only, as in appendRFC3339.
  if (c.year < 0 || c.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year,
                   c.month, c.day, c.hour, c.minute, c.second);
    return;
  }
  appendCivilDigits(out, c, '/', ' ');
}

}  // namespace base
