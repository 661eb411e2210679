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

// Reads an RFC 3339 text: date, "T", "t" or a space, time with an optional
// fraction, then "Z", "z" or a numeric offset. Gives the instant in UTC.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The current instant with nanosecond precision.
TimePoint now_utc();

// strftime-style stamps for file names, in UTC or in local time.
std::string format_time_utc(TimePoint t, const char* strftime_format);
std::string format_time_local(TimePoint t, const char* strftime_format);

}  // namespace mossgrove
