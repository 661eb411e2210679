/*
 * Converts between clock readings, RFC 3339 texts and Instants. Writing starts from a TimePoint
 * and ends in +00:00; reading accepts other offsets too and folds them into UTC. to_instant()
 * brings a clock reading into the form the parser returns, so that the two can be compared or
 * passed to seconds_between(). The strftime-style functions share one formatting step and differ
 * in the time zone they break the time down in.
 */
#include "support/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace mossgrove {

using namespace std::chrono;

TimePoint now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(TimePoint t) {
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  const long long nanos = (in_day - secs).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Half a second is written .500 and 2,000 ns .000002, but 1,500 ns needs all nine digits:
    // .000001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

namespace {

std::string strftime_text(const std::tm& tm, const char* fmt) {
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit the buffer, which makes the
  // result empty.
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string format_time_utc(TimePoint t, const char* strftime_format) {
  const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return strftime_text(tm, strftime_format);
}

std::string format_time_local(TimePoint t, const char* strftime_format) {
  const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return strftime_text(tm, strftime_format);
}

std::string now_rfc3339() { return format_rfc3339(now_utc()); }

namespace {

// Reads exactly n decimal digits at pos, refusing signs and spaces; out is left untouched on
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Instant to_instant(TimePoint t) {
  // Split the count itself: converting the floored seconds back to
  // nanoseconds would overflow within a second of the clock's lowest reading.
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  std::int64_t whole = t.time_since_epoch().count() / kPerSecond;
  std::int64_t rest = t.time_since_epoch().count() % kPerSecond;
  // Division truncates toward zero, so -1 ns gives 0 s and -1 ns; the borrow turns that into -1 s
  // and 999,999,999 ns.
  if (rest < 0) {
    whole -= 1;
    rest += kPerSecond;
  }
  return Instant{sys_seconds{seconds{whole}}, nanoseconds{rest}};
}

seconds seconds_between(Instant from, Instant to) {
  // Neither part can overflow: 10000 years are about 2^38 seconds, and the
  // fractions differ by less than a second.
  seconds whole = to.seconds - from.seconds;
  const nanoseconds part = to.fraction - from.fraction;
  // A fraction of opposite sign means the whole count is one too far from zero: from 0.9 s to 2.1
  // s gives 2 s and -0.8 s, so 1 s.
  if (whole > 0s && part < 0ns) whole -= 1s;
  if (whole < 0s && part > 0ns) whole += 1s;
  return whole;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length check comes before the first direct index, so the fixed positions up to 18 exist.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100,000,000 ns, so .25 adds up to 250,000,000; after the ninth
      // digit scale is 0 and further digits add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // An offset is required: a text that ends after its seconds or fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below, so 12:00+02:00 gives 120 minutes here and 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second is read as the last second of its minute plus one second.
  const sys_seconds t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes};
  return Instant{t, nanoseconds{nanos}};
}

}  // namespace mossgrove
