/*
 * Checks the conversion between RFC 3339 texts and points in time, and the whole-second difference
 * between two such points. Formatting starts from a TimePoint, while parsing yields an Instant of
 * whole seconds plus a fraction, so to_instant brings both to one form for comparison. The Instant
 * reaches years that a 64-bit nanosecond count can't hold, and the edge cases sit where that count
 * ends.
 */
#include "support/rfc3339.h"

#include <gtest/gtest.h>

#include <limits>

using namespace mossgrove;
using namespace std::chrono;

TEST(Rfc3339, FormatsUtcWithFewestExactFractionDigits) {
  const TimePoint base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  // Fraction digits come in groups of three: none, 3, 6 or 9. So 120ms is written .120 and 100us
  // is .000100, with the trailing zeros of the group kept.
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {0ns, "2024-03-05T07:08:09+00:00"},
      {120ms, "2024-03-05T07:08:09.120+00:00"},
      {123456us, "2024-03-05T07:08:09.123456+00:00"},
      {1ns, "2024-03-05T07:08:09.000000001+00:00"},
      {100us, "2024-03-05T07:08:09.000100+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(base + c.frac), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), to_instant(base + c.frac)) << c.text;
  }
}

TEST(Rfc3339, SplitsClockReadingsAtTheEdgesOfTheNanosecondRange) {
  // A clock reading within a second of the lowest the nanosecond clock holds
  // once overflowed when split into whole seconds and a fraction.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  // Seconds are rounded down and the fraction is never negative, so -1 tick is second -1 plus
  // 999999999. The lowest reading gives second -9223372037, which is itself below the nanosecond
  // range when turned back into nanoseconds; a fraction computed that way would overflow.
  struct Case {
    std::int64_t ticks;
    std::int64_t seconds;
    std::int64_t fraction;
  } cases[] = {
      {lowest, -9223372037, 145224192},
      {static_cast<std::int64_t>(0x8000000001001640ULL), -9223372037, 162007104},
      {highest, 9223372036, 854775807},
      {-1, -1, 999999999},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    const Instant i = to_instant(TimePoint{nanoseconds{c.ticks}});
    EXPECT_EQ(i.seconds.time_since_epoch().count(), c.seconds) << c.ticks;
    EXPECT_EQ(i.fraction.count(), c.fraction) << c.ticks;
  }
}

TEST(Rfc3339, ParsesSeparatorsOffsetsAndRejectsJunk) {
  const TimePoint want = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  // All five name the same moment. The offset is subtracted: 09:38:09+02:30 is 07:08:09 UTC, and
  // 23:08:09-08:00 on the 4th falls on the 5th.
  for (const char* t : {"2024-03-05T07:08:09Z", "2024-03-05t07:08:09z", "2024-03-05 07:08:09+00:00",
                        "2024-03-05T09:38:09+02:30", "2024-03-04T23:08:09-08:00"}) {
    EXPECT_EQ(parse_rfc3339(t), to_instant(want)) << t;
  }
  // Besides malformed text this covers well-formed but impossible dates such as February 30, a
  // time without an offset, a point without digits after it, and a trailing space.
  for (const char* t : {"", "2024-03-05", "2024-03-05T07:08:09", "2024-13-05T07:08:09Z",
                        "2024-02-30T07:08:09Z", "2024-03-05X07:08:09Z", "2024-03-05T07:08:09.Z",
                        "2024-03-05T07:08:09Z ", "2024-03-05T24:00:00Z", "not a time"}) {
    EXPECT_FALSE(parse_rfc3339(t).has_value()) << t;
  }
}

// A 64-bit nanosecond count ends in 1677 and 2262; texts name any year from
// 0000 to 9999 and must read (and subtract) exactly there too.
TEST(Rfc3339, ReadsEveryYearExactly) {
  // The 1677 and 2262 texts lie one nanosecond outside the 64-bit range at either end. A second of
  // 60 is accepted and runs into the next minute, which together with the offset -23:59 reaches
  // the year 10000. Of thirteen fraction digits the first nine are kept.
  struct Case {
    const char* text;
    sys_seconds seconds;
    nanoseconds fraction;
  } cases[] = {
      {"0000-01-01T00:00:00Z", sys_days{year{0} / January / 1}, 0ns},
      {"0000-01-01T00:00:00+23:59", sys_days{year{0} / January / 1} - 23h - 59min, 0ns},
      {"1677-09-21T00:12:43.145224191Z", sys_days{1677y / September / 21} + 12min + 43s, 145224191ns},
      {"2262-04-11T23:47:16.854775808Z", sys_days{2262y / April / 11} + 23h + 47min + 16s, 854775808ns},
      {"3994-07-01T12:00:00.5-01:00", sys_days{3994y / July / 1} + 13h, 500ms},
      {"9999-12-31T23:59:60.999999999-23:59", sys_days{year{10000} / January / 1} + 23h + 59min, 999999999ns},
      {"2024-03-05T07:08:09.1234567891234Z", sys_days{2024y / March / 5} + 7h + 8min + 9s, 123456789ns},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), (Instant{c.seconds, c.fraction})) << c.text;
  }
  const Instant first = *parse_rfc3339("0000-01-01T00:00:00Z");
  const Instant last = *parse_rfc3339("9999-12-31T23:59:59.5Z");
  // The exact span ends in half a second, which is cut off. Swapping the arguments must only
  // change the sign; rounding down would make the negative span one second longer.
  EXPECT_EQ(seconds_between(first, last), sys_days{year{10000} / January / 1} - sys_days{year{0} / January / 1} - 1s);
  EXPECT_EQ(seconds_between(last, first), -seconds_between(first, last));
}

TEST(Rfc3339, SecondsBetweenTruncatesTowardZero) {
  // The starting point is 100.6 s. Going to 99.7 s is -0.9 s and gives 0, and going to 98.999 s is
  // -1.601 s and gives -1.
  const Instant t0{sys_seconds{100s}, 600ms};
  struct Case {
    Instant to;
    seconds want;
  } cases[] = {
      {{sys_seconds{101s}, 599ms}, 0s},   {{sys_seconds{101s}, 600ms}, 1s}, {{sys_seconds{102s}, 0ns}, 1s},
      {{sys_seconds{100s}, 0ns}, 0s},     {{sys_seconds{99s}, 700ms}, 0s},  {{sys_seconds{99s}, 600ms}, -1s},
      {{sys_seconds{98s}, 999ms}, -1s},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_between(t0, c.to), c.want) << c.to.seconds.time_since_epoch().count();
}
