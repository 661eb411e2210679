#pragma once

// Schedulers of the jobs whose schedule is on: a task per job that checks
// once a minute, on local time, whether the schedule is due and then asks the
// page to run the job ("schedule-triggered"). A scheduler never starts a
// backup itself and never writes the configuration.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/config_records.h"
#include "support/events.h"
#include "triggers/stop_channel.h"
#include "support/result.h"
#include "support/rfc3339.h"
#include "support/runtime.h"

namespace mossgrove {

inline constexpr const char* kScheduleTriggeredEvent = "schedule-triggered";

// Two runs of one schedule are at least this far apart.
inline constexpr std::chrono::seconds kScheduleGuard{82800};

using WallClock = std::function<TimePoint()>;

struct SchedulerOptions {
  std::chrono::milliseconds check_interval{std::chrono::seconds(60)};
  // The wall clock the due test reads; empty: the real one.
  WallClock clock;
};

struct SchedulerEnv {
  std::shared_ptr<EventSink> events;
  SchedulerOptions options;
};

// Reads a schedule's "H:M" time of day; none when it is not two unsigned
// decimal numbers (one leading "+" allowed) with the hour at most 23 and the
// minute at most 59.
struct TimeOfDay {
  unsigned hour;
  unsigned minute;
};
std::optional<TimeOfDay> parse_schedule_time(std::string_view text);

// Whether the schedule is due at `now`, judged on the local clock: from its
// time of day until midnight, at least 23 hours after the last run (an
// unreadable last run counts as none), on its day (daily; a listed weekday,
// Monday = 0; the day of the month, never in a month that lacks it).
bool is_schedule_due(const Schedule& schedule, const std::optional<std::string>& last_run, TimePoint now);
bool is_schedule_due(const Schedule& schedule, const std::optional<std::string>& last_run);

// Starts the job's scheduler task; fails with "Schedule not enabled" when the
// schedule is off. The caller keeps the stop sender (as a rule in
// SchedulerState); dropping it ends the scheduler.
Result<StopSender> start_job_scheduler(const SchedulerEnv& env, const std::string& job_id, const Schedule& schedule,
                                       const std::optional<std::string>& last_scheduled_run);

// The running schedulers: job id -> stop sender, behind its own lock.
class SchedulerState : public TriggerRegistry {};

// Starts a scheduler for the job and records it, replacing any scheduler the
// job already had, so an edited schedule takes effect at once. Gives
// "Schedule not enabled" for a job whose schedule is off.
Status start_scheduler_for_job(const SchedulerEnv& env, SchedulerState& state, const BackupJob& job);

// Removes the job's entry and stops its scheduler, if it has one.
Status stop_scheduler_for_job(SchedulerState& state, const std::string& job_id);

// Starts a scheduler for every enabled job whose schedule is on, in
// configuration order; a job whose scheduler cannot start is skipped.
void start_schedulers_at_startup(const SchedulerEnv& env, SchedulerState& state,
                                 const std::function<AppConfig()>& load_config);

}  // namespace mossgrove
