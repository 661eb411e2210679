#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mossgrove {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// UTC as "YYYY-MM-DDTHH:MM:SS[.f]+00:00" with 0, 3, 6 or 9 fraction digits,
// the fewest that hold the value exactly. Every stored time goes through this,
// since stored times are compared as texts.
std::string format_rfc3339(TimePoint t);

// The current time in that form.
std::string now_rfc3339();

// An instant as read from a text. A nanosecond count since 1970 in 64 bits
// holds only the years 1677 to 2262, but a stored text may name any year from
// 0000 to 9999; whole seconds hold them all, so times read from outside are
// kept, compared and subtracted in this form.
struct Instant {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds fraction{};  // into the next second: 0 <= fraction < 1 s

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant to_instant(TimePoint t);

// Whole seconds from `from` to `to`, truncated toward zero (negative when
// `to` lies before `from`). Exact over the reader's whole range.
std::chrono::seconds seconds_between(Instant from, Instant to);

// Reads an RFC 3339 text: date, "T", "t" or a space, time with an optional
// fraction (digits past the ninth are dropped), then "Z", "z" or a numeric
// offset. Gives the instant in UTC.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The current instant with nanosecond precision.
TimePoint now_utc();

// strftime-style stamps for file names, in UTC or in local time.
std::string format_time_utc(TimePoint t, const char* strftime_format);
std::string format_time_local(TimePoint t, const char* strftime_format);

}  // namespace mossgrove
