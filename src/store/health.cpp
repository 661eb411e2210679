/*
 * Sorts each job into healthy, warning or critical by the status and age of its newest history
 * record, so the three counts add up to the number of jobs. The history is loaded once, indexed by
 * job, then looked up in one pass over the jobs; the summary can also be written as compact JSON.
 */
#include "store/health.h"

#include "store/history.h"
#include "store/outcome_words.h"
#include "support/json_writer.h"

namespace mossgrove {

namespace {

constexpr std::int64_t kHealthyAge = 90'000;   // 25 hours
constexpr std::int64_t kWarningAge = 262'800;  // 73 hours

const char* schedule_word(ScheduleType t) {
  switch (t) {
    case ScheduleType::Daily: return "Daily";
    case ScheduleType::Weekly: return "Weekly";
    case ScheduleType::Monthly: return "Monthly";
  }
  return "Daily";
}

}  // namespace

HealthSummary compute_health_summary_at(const std::filesystem::path& history, const std::vector<BackupJob>& jobs,
                                        TimePoint now) {
  HealthSummary s;
  s.total_jobs = static_cast<std::uint32_t>(jobs.size());
  const Instant at = to_instant(now);
  // The history is read once for all jobs: reading it per job made the
  // summary of a thousand jobs read (and parse) the whole file a thousand
  // times.
  const std::vector<BackupRecord> records = load_history_records(history);
  // The map holds pointers to records, so the vector must stay alive and unchanged during the
  // loop.
  const auto newest = newest_record_per_job(records);
  for (const auto& job : jobs) {
    const auto found = newest.find(job.id);
    if (found != newest.end()) {
      const BackupRecord* record = found->second;
      // Only the newest record of a job counts here, not its whole history.
      s.total_files_backed += record->files_copied + record->cloud_files_uploaded;
      if (auto started = parse_rfc3339(record->started_at)) {
        const std::int64_t age = seconds_between(*started, at).count();
        // At 100,000 seconds a success is a warning; at 300,000 it is critical, but a partial
        // failure stays a warning at any age.
        if (age < kHealthyAge) {
          (record->status == kSuccessStatus ? s.healthy : s.warning)++;
        } else if (age < kWarningAge || record->status == kPartialFailureStatus) {
          s.warning++;
        } else {
          s.critical++;
        }
      } else {
        s.critical++;
      }
    } else {
      // A job with no record counts as critical, like one whose start time cannot be parsed.
      s.critical++;
    }
    // The first enabled schedule in list order is kept, as in "Weekly at 02:00".
    if (job.schedule.enabled && !s.next_scheduled) {
      s.next_scheduled = std::string(schedule_word(job.schedule.schedule_type)) + " at " + job.schedule.time;
    }
  }
  return s;
}

HealthSummary compute_health_summary(const std::filesystem::path& history, const std::vector<BackupJob>& jobs) {
  return compute_health_summary_at(history, jobs, now_utc());
}

std::string health_summary_to_compact_json(const HealthSummary& s) {
  std::string out;
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.member("totalJobs", s.total_jobs);
  w.member("healthy", s.healthy);
  w.member("warning", s.warning);
  w.member("critical", s.critical);
  w.member("totalFilesBacked", s.total_files_backed);
  w.member("nextScheduled", s.next_scheduled);
  w.end_object();
  return out;
}

}  // namespace mossgrove
