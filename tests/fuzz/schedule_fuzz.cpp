// The schedule's time-of-day reader and the due test, with the last run read
// from outside text (the configuration, or a command) and any clock reading.
//
// Input: the schedule's time text, a newline, the last run's text, a newline,
// then bytes for the type, the listed days, the day of the month and the
// clock's reading.

#include <chrono>
#include <cstring>

#include "fuzz_support.h"
#include "triggers/scheduler.h"

using namespace mossgrove;
using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::as_text(data, size);
  Schedule schedule;
  schedule.enabled = true;
  schedule.time = std::string(fuzz::take_until(in, '\n'));
  const std::string last_run(fuzz::take_until(in, '\n'));

  auto byte = [&](std::uint8_t fallback) -> std::uint8_t {
    if (in.empty()) return fallback;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  };
  schedule.schedule_type = static_cast<ScheduleType>(byte(0) % 3);
  const std::uint8_t days = byte(0);
  for (std::uint8_t d = 0; d < 8; ++d)
    if (days & (1u << d)) schedule.days.push_back(d);
  if (const std::uint8_t dom = byte(0)) schedule.day_of_month = dom;
  // Any reading of the wall clock the nanosecond clock can hold.
  std::int64_t ticks = 0;
  if (!in.empty()) std::memcpy(&ticks, in.data(), std::min(in.size(), sizeof ticks));
  const TimePoint now{nanoseconds{ticks}};

  const auto at = parse_schedule_time(schedule.time);
  if (at) MG_FUZZ_CHECK(at->hour <= 23 && at->minute <= 59);
  const bool due = is_schedule_due(schedule, last_run, now);
  if (!at) MG_FUZZ_CHECK(!due);
  // No last run never blocks what a last run allows.
  if (due) MG_FUZZ_CHECK(is_schedule_due(schedule, std::nullopt, now));
  return 0;
}
