// The time reader: any text either fails or gives an instant in the range a
// four-digit year with an offset can name, and within the years a nanosecond
// clock holds the writer's text reads back as the same instant.

#include <chrono>

#include "fuzz_support.h"
#include "support/rfc3339.h"

using namespace mossgrove;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto read = parse_rfc3339(text);
  if (!read) return 0;
  MG_FUZZ_CHECK(read->fraction >= 0ns && read->fraction < 1s);
  const sys_seconds lowest = sys_days{year{0} / January / 1} - 24h;
  const sys_seconds highest = sys_days{year{10000} / January / 2};
  MG_FUZZ_CHECK(read->seconds >= lowest && read->seconds < highest);

  const Instant now = to_instant(now_utc());
  MG_FUZZ_CHECK(seconds_between(*read, *read) == 0s);
  MG_FUZZ_CHECK(seconds_between(*read, now) == -seconds_between(now, *read));

  const sys_seconds clock_first = sys_days{1678y / January / 1};
  const sys_seconds clock_last = sys_days{2262y / January / 1};
  if (read->seconds >= clock_first && read->seconds < clock_last) {
    const TimePoint t = time_point_cast<nanoseconds>(read->seconds) + read->fraction;
    MG_FUZZ_CHECK(to_instant(t) == *read);
    MG_FUZZ_CHECK(parse_rfc3339(format_rfc3339(t)) == *read);
  }
  return 0;
}
