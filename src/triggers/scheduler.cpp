/*
 * Runs one background task per scheduled job that wakes at a fixed interval, tests the schedule
 * against local time and emits an event with the job id when it is due. The task works on copies
 * of the schedule and last run taken at its start, so a configuration edit reaches it only when a
 * new scheduler is started for the job. The stop channel is both its timer and its lifeline: the
 * loop goes on while the waits time out and ends on any other result.
 */
#include "triggers/scheduler.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "store/logging.h"

namespace mossgrove {
namespace {

constexpr const char* kLog = "scheduler";

// Checks the digits by hand because from_chars alone would stop quietly at the first other
// character. "+7" and "007" give 7; "", "+" and "-1" give none, as does "4294967296", which
// from_chars reports as out of range.
std::optional<unsigned> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// localtime_r fills a buffer of this call, so schedulers running side by side do not overwrite
// each other's broken-down time as they could with localtime.
std::tm local_tm(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Swallows whatever the sink throws, so the loop survives and still records the trigger time after
// a failed emission.
void emit_quietly(EventSink& sink, const char* name, const nlohmann::ordered_json& payload) {
  try {
    sink.emit(name, payload);
  } catch (...) {
  }
}

struct SchedulerTask {
  std::string job_id;
  Schedule schedule;
  // RFC 3339 text. It starts as the saved run and is then overwritten in memory at each trigger,
  // which is what keeps the next tick from firing again.
  std::optional<std::string> last_run;
  StopReceiver stop;
  std::shared_ptr<EventSink> events;
  SchedulerOptions options;

  TimePoint now() const { return options.clock ? options.clock() : now_utc(); }

  void run() {
    for (;;) {
      // The first test comes one full interval after the start, never immediately.
      auto r = stop.recv_for(options.check_interval);
      if (r.status != RecvStatus::Timeout) break;
      if (!is_schedule_due(schedule, last_run, now())) continue;
      log_info(kLog, "Triggering scheduled backup", {{"job_id", job_id}});
      emit_quietly(*events, kScheduleTriggeredEvent, job_id);
      // Set whether or not the page then runs the backup: a dropped trigger
      // waits for the next due time rather than repeating every minute.
      last_run = format_rfc3339(now());
    }
    log_info(kLog, "Stopping scheduler", {{"job_id", job_id}});
    events.reset();
    options.clock = nullptr;
  }
};

}  // namespace

std::optional<TimeOfDay> parse_schedule_time(std::string_view text) {
  const auto colon = text.find(':');
  // Exactly one colon is accepted: "8:5" is 08:05, while "8:30:00" and "830" give none.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto hour = parse_u32(text.substr(0, colon));
  auto minute = parse_u32(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

bool is_schedule_due(const Schedule& schedule, const std::optional<std::string>& last_run, TimePoint now) {
  const auto at = parse_schedule_time(schedule.time);
  if (!at) {
    log_error(kLog, "Invalid schedule time format", {{"time", schedule.time}});
    return false;
  }
  const std::tm local = local_tm(now);
  const unsigned hour = static_cast<unsigned>(local.tm_hour);
  const unsigned minute = static_cast<unsigned>(local.tm_min);
  // With a time of 21:30, 21:29 is too early and 23:59 is still due, but 00:10 is early again. A
  // run missed before midnight is therefore not caught up after it.
  if (hour < at->hour || (hour == at->hour && minute < at->minute)) return false;

  if (last_run) {
    // The guard is 23 hours rather than 24 so that tick drift cannot skip a day: after a trigger
    // at 09:00:30, a check at 09:00:10 the next day is 86380 seconds later and passes 82800.
    if (auto last = parse_rfc3339(*last_run)) {
      // Truncated toward zero; a last run in the future is negative and blocks.
      if (seconds_between(*last, to_instant(now)) < kScheduleGuard) return false;
    }
  }

  switch (schedule.schedule_type) {
    case ScheduleType::Daily:
      return true;
    case ScheduleType::Weekly: {
      // tm_wday counts from Sunday = 0, so Monday gives (1 + 6) % 7 = 0 and Sunday gives (0 + 6) %
      // 7 = 6.
      const unsigned weekday = static_cast<unsigned>((local.tm_wday + 6) % 7);  // Monday = 0
      for (auto d : schedule.days)
        if (d == weekday) return true;
      return false;
    }
    case ScheduleType::Monthly:
      // A monthly schedule without a day is never due.
      return schedule.day_of_month && *schedule.day_of_month == static_cast<unsigned>(local.tm_mday);
  }
  return false;
}

bool is_schedule_due(const Schedule& schedule, const std::optional<std::string>& last_run) {
  return is_schedule_due(schedule, last_run, now_utc());
}

Result<StopSender> start_job_scheduler(const SchedulerEnv& env, const std::string& job_id, const Schedule& schedule,
                                       const std::optional<std::string>& last_scheduled_run) {
  if (!schedule.enabled) return fail("Schedule not enabled");
  log_info(kLog, "Starting job scheduler",
           {{"job_id", job_id}, {"schedule_type", schedule_type_text(schedule.schedule_type)}, {"time", schedule.time}});
  auto [stop_tx, stop_rx] = make_stop_channel();
  // A null sink is replaced here because run() dereferences events without a test.
  auto task = std::make_shared<SchedulerTask>(
      SchedulerTask{job_id, schedule, last_scheduled_run, std::move(stop_rx),
                    env.events ? env.events : std::make_shared<NullEventSink>(), env.options});
  spawn_task([task] { task->run(); });
  return std::move(stop_tx);
}

Status start_scheduler_for_job(const SchedulerEnv& env, SchedulerState& state, const BackupJob& job) {
  // The old scheduler is replaced only after the new one has started, so an error here, such as a
  // schedule now switched off, leaves the earlier entry running until it is stopped.
  auto sender = start_job_scheduler(env, job.id, job.schedule, job.last_scheduled_run);
  if (!sender) return fail(sender.error());
  return state.replace(job.id, std::move(*sender));
}

Status stop_scheduler_for_job(SchedulerState& state, const std::string& job_id) { return state.stop(job_id); }

void start_schedulers_at_startup(const SchedulerEnv& env, SchedulerState& state,
                                 const std::function<AppConfig()>& load_config) {
  const AppConfig config = load_config();
  for (const auto& job : config.jobs) {
    if (!job.enabled || !job.schedule.enabled) continue;
    (void)start_scheduler_for_job(env, state, job);
  }
}

}  // namespace mossgrove
