// Points in time that keep the zone offset they were read or made with, and their RFC 3339 form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the zero value is 0001-01-01T00:00:00Z.
  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;          // 0..999'999'999
  std::int32_t offsetSeconds = 0;  // east of UTC; 0 is written "Z"

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

  // The instant with the zone offset of the process's local zone at that instant.
  static Time local(SystemTime t);
  static Time utc(SystemTime t);
  SystemTime toSystem() const;

  bool operator==(const Time&) const = default;
};

// "2006-01-02T15:04:05Z07:00"; with `nanos`, the fraction of the second follows the seconds with
// its trailing zeros dropped (no fraction at all when it is zero).
std::string formatRFC3339(const Time& t, bool nanos);
void appendRFC3339(std::string& out, const Time& t, bool nanos);

// Reads RFC 3339: date, "T", time with optional fraction, then "Z" or a numeric offset.
std::optional<Time> parseRFC3339(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of a UTC date and time of the proleptic Gregorian calendar;
// nullopt when the date does not exist (2023-02-29) or a field is out of range.
std::optional<std::int64_t> unixSecondsOf(int year, int month, int day, int hour, int minute,
                                          int second);

// The local date and time as "2006/01/02 15:04:05", the prefix of plain log lines.
std::string localDateTimePrefix(SystemTime t);
void appendLocalDateTimePrefix(std::string& out, SystemTime t);

}  // namespace base
