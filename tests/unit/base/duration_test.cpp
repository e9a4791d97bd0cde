/*
 * Holds the duration and timestamp helpers to the text forms of Go's time package. Durations are
 * checked in both directions, with exact error messages, and then by a round trip through
 * formatDuration and parseDuration. Timestamps are asymmetric: parseRFC3339Nanos returns
 * nanoseconds since 1970 while formatRFC3339 takes whole seconds, so a round trip has to scale by
 * 1000000000.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    Nanos want;
  };
  // Terms add up: 1h1m1s is 3661 s, and 1ms, 1us and 1ns then give 3661001001001 ns. One digit run
  // may be missing around the point, as in ".5s" and "5.s". The minimum's digits,
  // 9223372036854775808, fit int64 only with the minus sign, so the sign must be taken into
  // account before the range check.
  const Case cases[] = {
      {"0", Nanos(0)},
      {"-0", Nanos(0)},
      {"30s", seconds(30)},
      {"+5s", seconds(5)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-2m", minutes(-2)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"300ms", milliseconds(300)},
      {"2us", microseconds(2)},
      {"2\xC2\xB5s", microseconds(2)},  // micro sign
      {"2\xCE\xBCs", microseconds(2)},  // Greek mu
      {"7ns", Nanos(7)},
      {"1h1m1s1ms1us1ns", Nanos(3661001001001)},
      {"0.000000001s", Nanos(1)},
      {"1.0000000019s", Nanos(1000000001)},  // digits past the nanosecond are dropped
      {"9223372036854775807ns", Nanos(INT64_MAX)},
      {"-9223372036854775808ns", Nanos(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* err;
  };
  // "0" is the one number accepted without a unit; "5" and a trailing "1h5" are refused. The unit
  // is whatever follows the digits, so in "1 s" it includes the space. Without a minus sign
  // 9223372036854775808 is one past INT64_MAX and must fail, not wrap. Invalid bytes are quoted as
  // \xff in the message.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"3\xff", "time: unknown unit \"\\xff\" in duration \"3\\xff\""},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text, c.err);
  }
}

TEST(FormatDuration, MatchesGoStringForm) {
  struct Case {
    Nanos in;
    const char* want;
  };
  // Below one second a single smaller unit is used, with trailing zeros of the fraction dropped:
  // 1500 ns is 1.5 of the micro unit. From a minute up the lower units are written even when zero,
  // as in "6h0m0s". INT64_MIN has no positive counterpart in int64, so it cannot be formatted by
  // simply negating it.
  const Case cases[] = {
      {Nanos(0), "0s"},
      {Nanos(1), "1ns"},
      {Nanos(999), "999ns"},
      {microseconds(2), "2\xC2\xB5s"},
      {Nanos(1500), "1.5\xC2\xB5s"},
      {milliseconds(300), "300ms"},
      {Nanos(1234567), "1.234567ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(6), "6h0m0s"},
      {minutes(-2), "-2m0s"},
      {Nanos(3661001001001), "1h1m1.001001001s"},
      {Nanos(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatDuration, RoundTripsThroughParse) {
  // The last value is two hours and one nanosecond, negative: the sign covers the whole text, and
  // the nanosecond must survive as a fraction of a second.
  for (int64_t n : {int64_t{1}, int64_t{1500}, int64_t{61000000000}, int64_t{-7200000000001}}) {
    auto r = parseDuration(formatDuration(Nanos(n)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count(), n);
  }
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The offset is subtracted to reach UTC: 12:30 at +02:30 and 05:00 at -05:00 are both 10:00Z.
  // Times before 1970 are negative.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T10:00:00Z", 1714557600000000000},
      {"2024-05-01T10:00:00.5Z", 1714557600500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600123456789},
      {"2024-05-01T12:30:00+02:30", 1714557600000000000},
      {"2024-05-01T05:00:00-05:00", 1714557600000000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
      {"1969-12-31T23:59:59Z", -1000000000},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339Nanos(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(RFC3339, RejectsMalformed) {
  // Some of these are well formed but impossible: month 13, hour 24, and 29 February in 2023,
  // which is not a leap year. The year 9999 is a real date but overflows int64 nanoseconds, which
  // end in 2262.
  for (const char* in :
       {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
        "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
        "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zjunk", "24-05-01T10:00:00Z",
        "9999-12-31T23:59:59Z"}) {
    auto r = parseRFC3339Nanos(in);
    EXPECT_FALSE(r.ok()) << in;
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read on a
    // success.
    if (!r.ok()) {
      EXPECT_NE(r.error().text.find("parsing time"), std::string::npos);
    }
  }
}

TEST(RFC3339, FormatsUTC) {
  EXPECT_EQ(formatRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(1714557600), "2024-05-01T10:00:00Z");
  // One second before the epoch must borrow from the previous day, so division has to round down,
  // not toward zero.
  EXPECT_EQ(formatRFC3339(-1), "1969-12-31T23:59:59Z");
  // 2000 is divisible by 100 but also by 400, so it has a 29 February.
  EXPECT_EQ(formatRFC3339(951782400), "2000-02-29T00:00:00Z");
  auto back = parseRFC3339Nanos(formatRFC3339(1234567890));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, int64_t{1234567890} * 1000000000);
}

TEST(NowUnixNanos, IsWallClock) {
  // After 2020-01-01 and before 2100: a steady clock would fail this.
  EXPECT_GT(nowUnixNanos(), int64_t{1577836800} * 1000000000);
  EXPECT_LT(nowUnixNanos(), int64_t{4102444800} * 1000000000);
}

}  // namespace
}  // namespace bf
