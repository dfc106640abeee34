/*
 * Checks the reading and writing of RFC 3339 times and the count of Unix seconds for a civil date.
 * A Time holds UTC seconds beside the offset it was written with, so a text comes back in its own
 * zone while the seconds can be compared. Unreadable texts and impossible dates give an empty
 * optional.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The fraction loses its trailing zeros, .500 becoming .5, and an offset of +00:00 becomes Z, so
// the text that comes back is not always the one that went in.
TEST(TimeTest, Rfc3339RoundTripKeepsOffsetAndTrimsFraction) {
  const struct {
    std::string in;
    std::string wantNano;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.500+02:00", "2024-01-02T03:04:05.5+02:00"},
      {"2024-01-02T03:04:05.123456789-07:30", "2024-01-02T03:04:05.123456789-07:30"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.000000001+23:59", "9999-12-31T23:59:59.000000001+23:59"},
      {"1970-01-01T00:00:00-00:01", "1970-01-01T00:00:00-00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(formatRFC3339(*t, true), c.wantNano);
  }
  // A Time left at its defaults is the first moment of year 1, not of 1970, and isZero() tells it.
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(formatRFC3339(Time{}, true), "0001-01-01T00:00:00Z");
  // Years of more than four digits, or before year zero, are written in full.
  EXPECT_EQ(formatRFC3339(Time{253402300800, 0, 0}, true), "10000-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(Time{-62198755200, 0, 0}, true), "-001-01-01T00:00:00Z");
  for (const char* bad :
       {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05",
        "2024-01-02T03:04:05.Z", "x2024-01-02T03:04:05Z", "2023-02-29T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
}

// A field out of its range gives no value instead of being carried into the next: hour 24 and
// second 60 are refused, so a leap second cannot be expressed.
TEST(TimeTest, UnixSecondsOfACivilDate) {
  const struct {
    int year, month, day, hour, minute, second;
    std::optional<std::int64_t> want;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {1969, 12, 31, 23, 59, 59, -1},
      {1, 1, 1, 0, 0, 0, Time::kZeroUnixSeconds},
      {2000, 2, 29, 0, 0, 0, 951782400},  // divisible by 400: leap
      {2024, 2, 29, 12, 30, 15, 1709209815},
      {9999, 12, 31, 23, 59, 59, 253402300799},
      {1900, 2, 29, 0, 0, 0, std::nullopt},  // divisible by 100 only: not leap
      {2023, 2, 29, 0, 0, 0, std::nullopt},
      {2023, 4, 31, 0, 0, 0, std::nullopt},
      {2023, 0, 1, 0, 0, 0, std::nullopt},
      {2023, 13, 1, 0, 0, 0, std::nullopt},
      {2023, 1, 0, 0, 0, 0, std::nullopt},
      {2023, 1, 1, 24, 0, 0, std::nullopt},
      {2023, 1, 1, 0, 60, 0, std::nullopt},
      {2023, 1, 1, 0, 0, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                    << ":" << c.minute << ":" << c.second);
    EXPECT_EQ(unixSecondsOf(c.year, c.month, c.day, c.hour, c.minute, c.second), c.want);
  }
}

TEST(TimeTest, Rfc3339OfTheFirstAndLastYears) {
  EXPECT_EQ(formatRFC3339(Time{}, false), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(Time{-1, 0, 0}, false), "1969-12-31T23:59:59Z");
  std::optional<Time> last = parseRFC3339("9999-12-31T23:59:59+01:00");
  ASSERT_TRUE(last.has_value());
  // 23:59:59 at +01:00 is 22:59:59 UTC, one hour earlier, so 3600 is taken off.
  EXPECT_EQ(last->unixSeconds, 253402300799 - 3600);
  EXPECT_EQ(formatRFC3339(*last, false), "9999-12-31T23:59:59+01:00");
  EXPECT_FALSE(parseRFC3339("2023-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(parseRFC3339("2024-02-29T00:00:00Z").has_value());
}

}  // namespace
}  // namespace base
