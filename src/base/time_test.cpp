/*
 * Checks parsing and formatting against fixed pairs of text and epoch seconds, then against each
 * other in a round trip over the years that have four digits. The arithmetic tests aim at the
 * places where nanoseconds carry into seconds and where results must stop at the limits of int64.
 * Only the last test reads the system clock.
 */
#include "base/time.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNanos = std::numeric_limits<std::int64_t>::min();

TEST(TimeTest, ParsesValidDateTimes) {
  struct Case {
    const char* text;
    std::int64_t sec;
    std::int32_t nsec;
  };
  // The rows with +05:30 and -05:30 name the same instant as the one with Z: 11:37:08 less 5:30
  // and 00:37:08 plus 5:30 are both 06:07:08. In the last row the offset is 23 * 3600 + 59 * 60 =
  // 86340 seconds and moves the instant into the previous day.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2031-04-05T06:07:08Z", 1933135628, 0},
      {"2031-04-05T06:07:08.123456789Z", 1933135628, 123456789},
      {"2031-04-05T11:37:08+05:30", 1933135628, 0},
      {"2031-04-05T00:37:08-05:30", 1933135628, 0},
      {"2031-04-05T06:07:08.5Z", 1933135628, 500000000},
      // Digits past nanoseconds are dropped, never rounded up.
      {"2031-04-05T06:07:08.1234567899999Z", 1933135628, 123456789},
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"2030-01-01T00:00:00+23:59", 1893456000 - 86340, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseRFC3339(c.text);
    // An assertion, not an expectation, because the lines below read the value.
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->sec, c.sec);
    EXPECT_EQ(t->nsec, c.nsec);
  }
}

TEST(TimeTest, RejectsMalformedOrOutOfRange) {
  // The sign in the last row fills one of the four places of the year; it is refused because
  // `digits` takes nothing but 0-9.
  const char* cases[] = {
      "",
      "2031-04-05 06:07:08Z",      // space instead of T
      "2031-04-05t06:07:08Z",      // lower-case t
      "2031-04-05T06:07:08+0530",  // offset without colon
      "2031-04-05T06:07:08",       // no zone
      "2031-04-05T06:07:08z",      // lower-case z
      "2031-04-05T06:07Z",         // no seconds
      "2031-04-05T06:07:08.Z",     // fraction without digits
      "2031-04-05T06:07:08ZZ",     // trailing text
      "2031-04-05T06:07:08+05:30 ",
      "31-04-05T06:07:08Z",
      "2031-4-05T06:07:08Z",
      "2031-00-05T06:07:08Z",
      "2031-13-05T06:07:08Z",
      "2031-04-00T06:07:08Z",
      "2031-04-31T06:07:08Z",  // April has 30 days
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2031-04-05T24:00:00Z",
      "2031-04-05T06:60:08Z",
      "2031-04-05T06:07:60Z",
      "2031-04-05T06:07:08+24:00",
      "2031-04-05T06:07:08+05:60",
      "2031-04-05T06:07:08+5:30",
      "+031-04-05T06:07:08Z",
  };
  for (const char* text : cases) {
    Result<Time> t = ParseRFC3339(text);
    EXPECT_FALSE(t.has_value()) << "accepted " << text;
    if (!t.has_value()) {
      // None of these texts holds a character that `Quote` escapes, so the message must contain
      // them unchanged between quotes.
      EXPECT_NE(t.error().message().find(std::string("\"") + text + "\""), std::string::npos)
          << t.error().message();
    }
  }
}

TEST(TimeTest, FormatsInUTC) {
  struct Case {
    Time t;
    const char* seconds;
    const char* nano;
  };
  // The row with 1000 ns needs its leading zeros kept and its trailing ones dropped. Whole seconds
  // cut the fraction off, so half a second past :08 still prints :08.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {{1933135628, 123456789}, "2031-04-05T06:07:08Z", "2031-04-05T06:07:08.123456789Z"},
      {{1933135628, 500000000}, "2031-04-05T06:07:08Z", "2031-04-05T06:07:08.5Z"},
      {{1933135628, 1000}, "2031-04-05T06:07:08Z", "2031-04-05T06:07:08.000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {{1709251199, 0}, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(TimeTest, FormatThenParseRoundTripsAcrossCenturies) {
  // Every 97 days and 13 seconds over four centuries, leap days and era edges included.
  for (std::int64_t sec = -62167219200; sec < 253402300799; sec += 97 * 86400 + 13) {
    // The odd 13 seconds in the step shift the time of day as well as the date, and 42 ns prints
    // as .000000042, which loses its value if the zeros go missing. The bounds keep the year
    // within 0000..9999, the widest the parser reads.
    const Time t{sec, 42};
    Result<Time> back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value()) << FormatRFC3339Nano(t);
    // Stops at the first mismatch; the loop makes over 37000 rounds.
    ASSERT_EQ(*back, t) << FormatRFC3339Nano(t);
  }
}

TEST(TimeTest, DiffAndAddNanos) {
  // One nanosecond short of a full second, so that adding 1 has to carry.
  const Time base{1000, 999999999};
  EXPECT_EQ(DiffNanos(AddNanos(base, 1), base), 1);
  EXPECT_EQ(AddNanos(base, 1), (Time{1001, 0}));
  // A whole second is taken off without touching the nanoseconds.
  EXPECT_EQ(AddNanos(base, -1000000000), (Time{999, 999999999}));
  EXPECT_EQ(AddNanos(Time{5, 0}, -1), (Time{4, 999999999}));
  // One second and 500 ns apart; the result is negative because the first argument is the earlier
  // time.
  EXPECT_EQ(DiffNanos(Time{0, 0}, Time{1, 500}), -1000000500);
  // Crosses the epoch: -10 s plus 10.5 s.
  EXPECT_EQ(AddNanos(Time{-10, 0}, 10'500'000'000), (Time{0, 500000000}));
}

TEST(TimeTest, DiffSaturatesInsteadOfOverflowing) {
  const Time far_future{253402300799, 0};
  const Time far_past{-62167219200, 0};
  // The two times are about 3.2e20 ns apart, while int64 ends near 9.2e18, which is roughly 292
  // years.
  EXPECT_EQ(DiffNanos(far_future, far_past), kMaxNanos);
  EXPECT_EQ(DiffNanos(far_past, far_future), kMinNanos);
  const Time edge{std::numeric_limits<std::int64_t>::max(), 0};
  // Here the seconds themselves overflow: some 9.2e9 of them are added to the largest value there
  // is, and `AddNanos` stays at that value instead of wrapping to a negative one.
  EXPECT_EQ(AddNanos(edge, kMaxNanos).sec, std::numeric_limits<std::int64_t>::max());
}

TEST(TimeTest, NowIsAfterThisCodeWasWritten) {
  const Time now = Now();
  // Times compare by seconds first and nanoseconds second, the order of the members.
  EXPECT_GT(now, *ParseRFC3339("2024-01-01T00:00:00Z"));
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1000000000);
}

}  // namespace
}  // namespace corvane
