/*
 * Checks the history file and the health summary computed from it. Records are built by a helper,
 * stored through save_history or add_history_record, and read back sorted, per job or as a graded
 * summary. Reading works without the lock file, while adding, deleting and cleaning up are refused
 * when the lock cannot be taken. The thread and process tests add records from several writers at
 * once and count what is left. The health tests pass in their own current time, so the ages they
 * grade are exact.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatcher.h"
#include "fakes/data_home.h"
#include "fakes/processes.h"
#include "fakes/recording_sink.h"
#include "store/health.h"
#include "store/history.h"
#include "support/rfc3339.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The fixed counts matter to other tests: 2 copied plus 1 uploaded make the 3 files per record
// that the health totals expect, and the pretty-file test spells these values out.
BackupRecord record(std::string id, std::string job, std::string started, std::string status = "success") {
  BackupRecord r;
  r.id = std::move(id);
  r.job_id = std::move(job);
  r.job_name = "Job";
  r.started_at = std::move(started);
  r.backup_type = "manual";
  r.status = std::move(status);
  r.files_copied = 2;
  r.cloud_files_uploaded = 1;
  r.source_path = "/src";
  r.destination_path = "/dst";
  return r;
}

// Keeps the order of the records, so comparing its result checks the sorting as well as the
// contents.
std::vector<std::string> ids(const std::vector<BackupRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(History, FirstRecordWritesThePrettyFile) {
  DataHome home;
  auto path = history_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(load_history_sorted(*path).empty());
  // Reading a history that does not exist gives an empty list and must not create the file.
  EXPECT_FALSE(fs::exists(*path));
  BackupRecord r = record("r1", "j1", "2026-01-02T03:04:05+00:00");
  ASSERT_TRUE(add_history_record(*path, r));
  // The full text is fixed: two-space indent, an unset completion time written as null, no newline
  // at the end, and no "outcome" or "bytesCopied" key while these are unknown.
  EXPECT_EQ(read_file(*path),
            "{\n  \"version\": 1,\n  \"records\": [\n    {\n      \"id\": \"r1\",\n      \"jobId\": \"j1\",\n"
            "      \"jobName\": \"Job\",\n      \"startedAt\": \"2026-01-02T03:04:05+00:00\",\n"
            "      \"completedAt\": null,\n      \"durationSecs\": 0,\n      \"backupType\": \"manual\",\n"
            "      \"status\": \"success\",\n      \"filesCopied\": 2,\n      \"filesSkipped\": 0,\n"
            "      \"errorsCount\": 0,\n      \"errorMessages\": [],\n      \"copiedFiles\": [],\n"
            "      \"sourcePath\": \"/src\",\n      \"destinationPath\": \"/dst\",\n      \"cloudFilesUploaded\": 1\n"
            "    }\n  ]\n}");
  EXPECT_EQ(load_history_sorted(*path), std::vector<BackupRecord>{r});

  // How the run ended follows the other keys, only where it is known.
  BackupRecord refused = record("r2", "j1", "2026-01-03T03:04:05+00:00", "failed");
  refused.outcome = "refused";
  EXPECT_TRUE(backup_record_to_compact_json(refused).ends_with(R"("cloudFilesUploaded":1,"outcome":"refused"})"));
  ASSERT_TRUE(add_history_record(*path, refused));
  // Newest start first: r2 was appended after r1 but is listed before it.
  EXPECT_EQ(load_history_sorted(*path), (std::vector<BackupRecord>{refused, r}));
  // The bytes a run copied come last, where known; records without them
  // (older ones) still read.
  BackupRecord cancelled = record("r3", "j1", "2026-01-04T03:04:05+00:00", "partial_failure");
  cancelled.outcome = "cancelled";
  cancelled.bytes_copied = 1'600'000'000;
  EXPECT_TRUE(backup_record_to_compact_json(cancelled).ends_with(R"("outcome":"cancelled","bytesCopied":1600000000})"));
  ASSERT_TRUE(add_history_record(*path, cancelled));
  EXPECT_EQ(load_history_sorted(*path), (std::vector<BackupRecord>{cancelled, refused, r}));
}

TEST(History, ReadingRulesOfTheFile) {
  // Optional keys default; the array form needs "completedAt"; a bad record damages the file.
  auto ok = parse_history_file(R"({"version":7,"records":[{"id":"a","jobId":"j","jobName":"n","startedAt":"s",
      "durationSecs":1,"backupType":"manual","status":"success","filesCopied":0,"filesSkipped":0,"errorsCount":0,
      "errorMessages":[],"sourcePath":"/s","destinationPath":"/d"}]})");
  ASSERT_TRUE(ok) << ok.error();
  // A version other than 1 is accepted and kept as read, not set back to 1.
  EXPECT_EQ(ok->version, 7u);
  // The object form may leave out "completedAt" and "copiedFiles", as this text does.
  EXPECT_FALSE(ok->records[0].completed_at);
  // The array form goes by position: 15 values, with null in the place of the completion time.
  auto array = parse_history_file(R"([1,[["a","j","n","s",null,1,"manual","success",0,0,0,[],[],"/s","/d"]]])");
  ASSERT_TRUE(array) << array.error();
  // The same record with 14 values, lacking the destination, is refused, since a missing place
  // cannot be told from a shifted one.
  EXPECT_FALSE(parse_history_file(R"([1,[["a","j","n","s",null,1,"manual","success",0,0,0,[],[],"/s"]]])"));
  // Differs from the accepted object above in its version and in the -1. A negative count fails
  // the whole file; the record is not skipped or set to zero.
  auto negative = parse_history_file(R"({"version":1,"records":[{"id":"a","jobId":"j","jobName":"n","startedAt":"s",
      "durationSecs":1,"backupType":"manual","status":"success","filesCopied":-1,"filesSkipped":0,"errorsCount":0,
      "errorMessages":[],"sourcePath":"/s","destinationPath":"/d"}]})");
  EXPECT_FALSE(negative);
}

TEST(History, CapOrderDeleteAndCleanup) {
  DataHome home;
  const fs::path path = *history_path();
  HistoryFile big;
  big.version = 7;
  for (int i = 0; i < 1200; ++i) big.records.push_back(record("r" + std::to_string(i), "j", "2026-01-01T00:00:00+00:00"));
  ASSERT_TRUE(save_history(path, big));
  ASSERT_TRUE(add_history_record(path, record("new", "j", "2026-01-01T00:00:00+00:00")));
  auto all = load_history_sorted(path);
  // The cap cuts from the front: of 1200 + 1 records r0 to r200 go, and the 999 older survivors
  // plus the new one make 1000.
  ASSERT_EQ(all.size(), 1000u);
  // Equal start texts keep file order: the first survivor is r201, the new one is last.
  EXPECT_EQ(all.front().id, "r201");
  EXPECT_EQ(all.back().id, "new");
  // Adding a record rewrites the file but must carry over the version it found.
  EXPECT_NE(read_file(path).find("\"version\": 7"), std::string::npos);

  HistoryFile small;
  small.records = {record("old", "j1", "2020-01-01T00:00:00+00:00"), record("mid", "j2", "2026-01-01T00:00:00+00:00"),
                   record("word", "j1", "zzz"), record("new", "j1", format_rfc3339(now_utc() + hours(1))),
                   record("dup", "j1", "2020-01-01T00:00:00+00:00"), record("dup", "j2", "2021-01-01T00:00:00+00:00")};
  ASSERT_TRUE(save_history(path, small));
  // Sorting compares the start as text, descending, so "zzz" comes before every date. "old" and
  // the first "dup" have the same text and keep their file order at the end, behind the "dup" of
  // 2021.
  EXPECT_EQ(ids(load_history_sorted(path)), (std::vector<std::string>{"word", "new", "mid", "dup", "old", "dup"}));
  // The limit applies after filtering by job and sorting: j1 has four records here and the two
  // that sort first are returned.
  EXPECT_EQ(ids(get_job_history(path, "j1", 2)), (std::vector<std::string>{"word", "new"}));
  // A limit of 0 means no records, not an unlimited number.
  EXPECT_TRUE(get_job_history(path, "j1", 0).empty());
  EXPECT_FALSE(get_last_job_record(path, "nobody"));
  ASSERT_TRUE(delete_record_by_id(path, "dup"));
  // Deleting by id removes every match, even across jobs: both "dup" records go, 6 - 2 = 4.
  EXPECT_EQ(load_history_sorted(path).size(), 4u);
  // An unknown id counts as success and leaves the records as they are.
  ASSERT_TRUE(delete_record_by_id(path, "missing"));
  EXPECT_EQ(load_history_sorted(path).size(), 4u);

  // The result is the number of records removed. "word" survives each of these calls because its
  // start is no time and so has no age.
  EXPECT_EQ(cleanup_old_records(path, 365 * 3), 1u);  // "old" is gone
  // The largest 32-bit number of days is millions of years, far beyond a 64-bit nanosecond count.
  // A cutoff that wrapped around could land in the future and delete everything.
  EXPECT_EQ(cleanup_old_records(path, 4294967295u), 0u);  // a huge span keeps everything
  EXPECT_EQ(cleanup_old_records(path, 0), 1u);  // "mid"; the future one and the word stay
  EXPECT_EQ(ids(load_history_sorted(path)), (std::vector<std::string>{"word", "new"}));
}

// With a limit of one day the cleanup finds nothing old enough to remove. A record could only
// vanish if a cleanup wrote back a list it had read before that record was added.
TEST(History, RecordsAddedDuringCleanupAreKept) {
  DataHome home;
  RecordingSink sink;
  AppState app(sink);
  Dispatcher d(app);
  const fs::path path = *history_path();
  std::atomic<bool> done{false};
  std::jthread cleaner([&] {
    while (!done) ASSERT_TRUE(d.invoke("cleanup_history", {{"days", 1}}));
  });
  std::vector<std::jthread> adders;
  for (int t = 0; t < 4; ++t)
    adders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(add_history_record(path, record(std::to_string(t) + "-" + std::to_string(i), "j", now_rfc3339())));
    });
  // Joins the adders first, so the cleaner keeps running through all of their writes.
  adders.clear();
  // Must come before the join: the cleaner loops until it sees this flag, and the join would
  // otherwise never return.
  done = true;
  cleaner.join();
  EXPECT_EQ(load_history_sorted(path).size(), 100u);
}

// Runs finishing in separate processes at once each keep their record.
TEST(History, RecordsAddedFromSeparateProcessesAreAllKept) {
  DataHome home;
  auto path = history_path();
  ASSERT_TRUE(path);
  const int ok = run_in_processes(16, [&](int i) {
    for (int n = 0; n < 3; ++n) {
      // Process and round together make each id unique, so the 16 * 3 = 48 records can be told
      // apart.
      const std::string id = std::to_string(i) + "-" + std::to_string(n);
      if (!add_history_record(*path, record(id, "job", "2026-12-01T00:00:00+00:00"))) return false;
    }
    return true;
  });
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(load_history_sorted(*path).size(), 48u);
}

// A history lock that cannot be taken (a folder or a link in its file's
// place) refuses every change with a text naming it, like the other locks:
// made without it, concurrent runs lose records.
TEST(History, ALockThatCannotBeTakenRefusesTheChange) {
  DataHome home;
  auto path = history_path();
  ASSERT_TRUE(path);
  ASSERT_TRUE(add_history_record(*path, record("r1", "j1", "2026-01-02T03:04:05+00:00")));
  const fs::path lock = path->string() + ".lock";
  // The first record was added with a working lock; clearing the path lets a folder take the place
  // of the lock file.
  fs::remove(lock);
  fs::create_directories(lock);
  // Opening a folder for writing fails on Linux with error 21, and the refusal has to carry that
  // reason after the prefix and the path of the lock.
  const std::string refusal = std::string(kHistoryLockUnavailablePrefix) + lock.string() + ": Is a directory (os error 21)";
  const auto added = add_history_record(*path, record("r2", "j1", "2026-01-03T03:04:05+00:00"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), refusal);
  const auto deleted = delete_record_by_id(*path, "r1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), refusal);
  // With 0 days this call would remove r1 if it went ahead without the lock.
  const auto cleaned = cleanup_old_records(*path, 0);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), refusal);
  // The unchanged list shows that none of the three calls touched the file, and that reading still
  // works while the lock is unavailable.
  EXPECT_EQ(ids(load_history_sorted(*path)), std::vector<std::string>{"r1"});
}

TEST(Health, GradesAtBoundaryAges) {
  DataHome home;
  const fs::path path = *history_path();
  // A fixed time handed to the summary, so that ages a tenth of a second from a limit do not
  // depend on how fast the test runs.
  const TimePoint now = sys_days{2026y / June / 1} + 12h;
  auto at = [&](nanoseconds age) { return format_rfc3339(now - age); };
  // For a success the limits are 90,000 s (25 h) and 262,800 s (73 h), and reaching one already
  // gives the worse grade: 89,999.9 s is healthy, 90,000 s a warning, 262,799 s still a warning,
  // 262,800 s critical. A start in the future is healthy. A failed or partly failed run is a
  // warning, at 1 h as well as at 100 h, where a success would be critical.
  struct Case {
    nanoseconds age;
    const char* status;
    int grade;  // 0 healthy, 1 warning, 2 critical
  } cases[] = {
      {89'999'900ms, "success", 0}, {90'000s, "success", 1}, {-5h, "success", 0},   {1h, "failed", 1},
      {30h, "failed", 1},           {262'799s, "success", 1}, {262'800s, "success", 2}, {100h, "success", 2},
      {100h, "partial_failure", 1},
  };
  HistoryFile file;
  std::vector<BackupJob> jobs;
  std::vector<std::pair<BackupJob, int>> far_jobs;
  // Every case gets a job of its own with a single record, so jobs[i] is graded by cases[i] alone.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "job" + std::to_string(i);
    file.records.push_back(record("r" + std::to_string(i), id, at(cases[i].age), cases[i].status));
    BackupJob j;
    j.id = id;
    jobs.push_back(j);
  }
  // Start times beyond the years a nanosecond count holds grade by their true age.
  const struct {
    // A 64-bit nanosecond count from 1970 reaches from about 1677 to 2262. These starts lie
    // outside it, so a plain conversion would wrap and turn an ancient run into a recent one or a
    // future one into an old one.
    const char* started_at;
    int grade;
  } far[] = {{"0000-01-01T00:00:00Z", 2}, {"1500-06-01T00:00:00.5+01:00", 2}, {"3994-01-01T00:00:00Z", 0},
             {"9999-12-31T23:59:60.999999999-23:59", 0}};
  for (std::size_t i = 0; i < std::size(far); ++i) {
    const std::string id = "far" + std::to_string(i);
    file.records.push_back(record("rf" + std::to_string(i), id, far[i].started_at, "success"));
    BackupJob j;
    j.id = id;
    far_jobs.push_back({j, far[i].grade});
  }
  file.records.push_back(record("bad", "jobBad", "not a time"));
  BackupJob bad;
  bad.id = "jobBad";
  bad.schedule.enabled = true;
  bad.schedule.schedule_type = ScheduleType::Weekly;
  bad.schedule.time = "21:30";
  // The job itself is switched off while its schedule is on; the summary below still counts it and
  // takes its schedule text.
  bad.enabled = false;
  jobs.push_back(bad);
  BackupJob none;
  none.id = "jobNone";
  none.schedule.enabled = true;
  jobs.push_back(none);
  ASSERT_TRUE(save_history(path, file));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HealthSummary s = compute_health_summary_at(path, {jobs[i]}, now);
    // Healthy and warning weigh 1 and critical weighs 2, so this sum together with the next check
    // shows that the other two counters are zero.
    EXPECT_EQ(s.healthy + 2 * s.critical + s.warning * 1, cases[i].grade == 0 ? 1u : cases[i].grade == 1 ? 1u : 2u);
    EXPECT_EQ(cases[i].grade == 0 ? s.healthy : cases[i].grade == 1 ? s.warning : s.critical, 1u) << i;
  }
  for (const auto& [job, grade] : far_jobs) {
    HealthSummary s = compute_health_summary_at(path, {job}, now);
    EXPECT_EQ(grade == 0 ? s.healthy : grade == 1 ? s.warning : s.critical, 1u) << job.id;
  }
  HealthSummary all = compute_health_summary_at(path, jobs, now);
  EXPECT_EQ(all.total_jobs, jobs.size());
  // Also covers the job whose start is no time and the job without records: each must land in
  // exactly one grade.
  EXPECT_EQ(all.healthy + all.warning + all.critical, all.total_jobs);
  // The 9 case records and the "bad" one count 3 files each, 30 in all. The "far" records are in
  // the file too, but their jobs are not passed in and add nothing.
  EXPECT_EQ(all.total_files_backed, 3u * (std::size(cases) + 1));
  // Two jobs have their schedule on; the text comes from the one listed first.
  EXPECT_EQ(all.next_scheduled, "Weekly at 21:30");
  // With no jobs the totals stay zero and the schedule null, although the history still holds
  // records.
  EXPECT_EQ(health_summary_to_compact_json(compute_health_summary_at(path, {}, now)),
            R"({"totalJobs":0,"healthy":0,"warning":0,"critical":0,"totalFilesBacked":0,"nextScheduled":null})");
}

// The summary reads the history once and picks each job's newest record from
// that one read: the picks must be the records that the per-job reading gives,
// through equal start texts, texts that are prefixes of others, texts that are
// no times, bytes above ASCII, jobs without records and records of jobs that
// are gone, and the summary of all jobs the sum of the summaries of each.
TEST(Health, OneReadGivesWhatEachJobsOwnReadGives) {
  DataHome home;
  const fs::path path = *history_path();
  const TimePoint now = sys_days{2026y / June / 1} + 12h;
  const std::string started[] = {
      format_rfc3339(now - 1h),  format_rfc3339(now - 30h), format_rfc3339(now - 100h), format_rfc3339(now - 1h),
      "2026-05-31T11:00:00",     "2026-05-31T11:00:00+00:00", "not a time",          "",
      "2026-05-31T11:00:00\xC3\xA9", format_rfc3339(now + 2h), "2026-05-31T10:00:00Z", format_rfc3339(now - 80h),
  };
  const char* statuses[] = {"success", "failed", "partial_failure", "success", "cancelled"};
  HistoryFile file;
  for (int i = 0; i < 240; ++i) {
    // job0..job7 get every kind of text; the others only real times, among
    // them two equal newest ones.
    const int job = i % 23;
    // i / 23 is the round, so a job moves one text further with each of its records, starting at
    // its own number: job 2 takes text 2, then 3, then 4. With only four texts, the jobs from 8 on
    // meet texts 0 and 3, which are the same time.
    const int text = job < 8 ? (i / 23 + job) % 12 : (i / 23 + job) % 4;
    BackupRecord r = record("r" + std::to_string(i), "job" + std::to_string(job), started[text], statuses[i % 5]);
    r.files_copied = static_cast<std::uint64_t>(i);
    r.cloud_files_uploaded = static_cast<std::uint64_t>(i % 3);
    file.records.push_back(std::move(r));
  }
  ASSERT_TRUE(save_history(path, file));

  std::vector<BackupJob> jobs;
  // job0..job19 have records (job20..job22 only in the history), job30 and
  // job31 none, and job5 is listed twice.
  for (const char* id : {"job30", "job5"}) {
    BackupJob j;
    j.id = id;
    jobs.push_back(j);
  }
  for (int i = 0; i < 20; ++i) {
    BackupJob j;
    j.id = "job" + std::to_string(i);
    // Turns the schedule on for jobs 3, 7, 11, 15 and 19 only, so the first one in the list, job3
    // at "03:15", has to win in both ways of computing the summary.
    j.schedule.enabled = i % 4 == 3;
    j.schedule.schedule_type = static_cast<ScheduleType>(i % 3);
    j.schedule.time = "0" + std::to_string(i % 10) + ":15";
    jobs.push_back(j);
  }
  // Copying an element of the vector into itself is allowed by the standard even if it has to
  // grow; the copy is then renamed.
  jobs.push_back(jobs[0]);
  jobs.back().id = "job31";

  const auto records = load_history_records(path);
  ASSERT_EQ(records.size(), file.records.size());
  const auto newest = newest_record_per_job(records);
  // Jobs 0 to 22 all appear in the history, including the three that are not in the job list.
  EXPECT_EQ(newest.size(), 23u);
  // Goes past the 23 jobs with records, so that ids without any must be absent from both ways of
  // reading.
  for (int i = 0; i < 32; ++i) {
    const std::string id = "job" + std::to_string(i);
    const auto own = get_last_job_record(path, id);
    const auto found = newest.find(id);
    // Has to stop the test on a mismatch, because the comparison below dereferences the entry that
    // was found.
    ASSERT_EQ(found != newest.end(), own.has_value()) << id;
    if (own) {
      EXPECT_EQ(*found->second, *own) << id;
    }
  }

  HealthSummary sum;
  for (const auto& job : jobs) {
    const HealthSummary one = compute_health_summary_at(path, {job}, now);
    sum.total_jobs += one.total_jobs;
    sum.healthy += one.healthy;
    sum.warning += one.warning;
    sum.critical += one.critical;
    sum.total_files_backed += one.total_files_backed;
    // Keeps the first schedule met, in list order, as the summary of all jobs does.
    if (!sum.next_scheduled) sum.next_scheduled = one.next_scheduled;
  }
  const HealthSummary all = compute_health_summary_at(path, jobs, now);
  EXPECT_EQ(health_summary_to_compact_json(all), health_summary_to_compact_json(sum));
  // Each grade is reached by the fixture.
  EXPECT_GT(all.healthy, 0u);
  EXPECT_GT(all.warning, 0u);
  EXPECT_GT(all.critical, 2u);
}
