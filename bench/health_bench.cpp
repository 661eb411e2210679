// Times the command `get_health_summary` over a data folder of 1000 jobs and
// a full history of 1000 records (about 4.7 MB, records as long as real runs
// leave them), and counts what the timed calls write.
//   health_bench [--per-job]
// --per-job also times the summary as it was computed before, one reading of
// the history per job, for comparison.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "store/health.h"
#include "store/history.h"
#include "support/events.h"
#include "support/rfc3339.h"

using namespace mossgrove;
namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 1000;
constexpr int kRecords = 1000;

// Jobs and history records both take their ids from here, which is what lets a record be matched
// to its job. The products wrap, and the modulus 2^48 keeps the last group at twelve hex digits:
// job 1 becomes 9e3779b1-d9cb-469f-a165-79b97f4a7c15.
std::string job_id(int i) {
  return fmt::format("{:08x}-d9cb-469f-a165-{:012x}", static_cast<unsigned>(i) * 2654435761u,
                     static_cast<unsigned long long>(i) * 11400714819323198485ull % 0x1000000000000ull);
}

AppConfig build_config() {
  AppConfig c;
  for (int i = 0; i < kJobs; ++i) {
    BackupJob j = new_backup_job(fmt::format("Projekte {} \xe2\x80\x93 Fotos", i),
                                 fmt::format("/home/user/Documents/Projects/project-{}", i),
                                 fmt::format("/media/user/Backup Drive/backups/project-{}", i));
    // Replaces the id set by new_backup_job with the computed one, because build_history refers to
    // jobs by job_id.
    j.id = job_id(i);
    // One job in five (i = 4, 9, 14 and so on) has its schedule switched on, 200 in all.
    j.schedule = {i % 5 == 4, static_cast<ScheduleType>(i % 3), "02:30", {0, 2, 4}, 15};
    j.last_backup = "2026-12-15T07:08:09.123456+00:00";
    c.jobs.push_back(std::move(j));
  }
  return c;
}

// Records run from newest to oldest, 7 minutes apart, so 1000 of them reach back 6993 minutes, a
// little under five days. Times are relative to now, so the history has the same age whenever the
// benchmark runs.
HistoryFile build_history(TimePoint now) {
  static const char* statuses[] = {"success", "success", "success", "partial_failure", "failed"};
  HistoryFile h;
  for (int i = 0; i < kRecords; ++i) {
    BackupRecord r;
    r.id = fmt::format("{:08x}-1111-4222-8333-{:012x}", i, i * 7919);
    // Most jobs have one record, some several, some none.
    const int job = (i * 37) % kJobs;
    // 37 and 1000 share no factor, so with both counts at 1000 the records land on 1000 different
    // jobs: record 1 belongs to job 37, record 28 to job 36 (1036 % 1000).
    r.job_id = job_id(job);
    r.job_name = fmt::format("Projekte {} \xe2\x80\x93 Fotos", job);
    r.started_at = format_rfc3339(now - std::chrono::minutes(7 * i));
    r.completed_at = format_rfc3339(now - std::chrono::minutes(7 * i) + std::chrono::seconds(42));
    r.duration_secs = 42;
    r.backup_type = i % 3 ? "manual" : "scheduled";
    // Out of five records three succeed, one fails in part and one fails, so 400 of the 1000 also
    // carry the error messages added below.
    r.status = statuses[i % 5];
    r.files_copied = 40 + static_cast<std::uint64_t>(i % 160);
    r.files_skipped = 1200;
    for (int f = 0; f < 44; ++f)
      r.copied_files.push_back(fmt::format("/home/user/Documents/Projects/project-{}/photos/2026/holiday/IMG_{:05}.jpg",
                                           job, f + i));
    if (r.status != "success") {
      r.errors_count = 3;
      for (int e = 0; e < 3; ++e)
        r.error_messages.push_back(fmt::format("Failed to copy /home/user/Documents/Projects/project-{}/locked-{}.db: "
                                               "Permission denied (os error 13)",
                                               job, e));
    }
    r.source_path = fmt::format("/home/user/Documents/Projects/project-{}", job);
    r.destination_path = fmt::format("/media/user/Backup Drive/backups/project-{}", job);
    h.records.push_back(std::move(r));
  }
  return h;
}

// Bytes this process handed to write calls so far (/proc/self/io "wchar").
long long written_bytes() {
  // The file holds pairs of a name and a number, read until the wanted name turns up. The counter
  // covers the whole process from its start, so main works with differences between two readings;
  // -1 means the value could not be read.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// Times a single call, so main can keep every sample and report median and worst beside the best.
template <class F>
double ms_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool per_job = argc > 1 && std::string(argv[1]) == "--per-job";
  // mkdtemp writes the final name over the X's, so this has to be a writable array, and home may
  // be built from it only afterwards.
  char pattern[] = "/tmp/health-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);

  // Everything that saves or asks for a path comes after XDG_CONFIG_HOME is set, so the data lands
  // in the temporary folder and not in the user's own configuration.
  const AppConfig config = build_config();
  if (auto r = save_config(config); !r) {
    fmt::print(stderr, "save_config: {}\n", r.error());
    return 1;
  }
  auto path = history_path();
  if (!path) return 1;
  if (auto r = save_history(*path, build_history(now_utc())); !r) {
    fmt::print(stderr, "save_history: {}\n", r.error());
    return 1;
  }

  NullEventSink sink;
  AppState app(sink);
  Dispatcher d(app);
  // Lives outside the lambda so that the last answer can be printed after the timing; turning it
  // into text is part of the measured time.
  std::string answer;
  auto call = [&] {
    auto r = d.invoke("get_health_summary", nullptr);
    if (!r) {
      fmt::print(stderr, "get_health_summary: {}\n", r.error());
      std::exit(1);
    }
    answer = r->dump();
  };
  // The first call after the saves makes the .bak copies of both files.
  const long long w0 = written_bytes();
  // The counter is read directly before and after the timed calls, and nothing is printed in
  // between on success, so the report's own output is not counted.
  const double first = ms_of(call);
  const long long w1 = written_bytes();
  std::vector<double> runs;
  for (int i = 0; i < 20; ++i) runs.push_back(ms_of(call));
  const long long w2 = written_bytes();
  // Sorting puts the best run first and the worst last; index 10 of the 20 is the upper of the two
  // middle values.
  std::sort(runs.begin(), runs.end());

  fmt::print("data folder: {} jobs ({} bytes), {} history records ({} bytes)\n", kJobs,
             fs::file_size(home / "MossGrove" / "config.json"), kRecords, fs::file_size(*path));
  fmt::print("answer: {}\n", answer);
  fmt::print("get_health_summary, first call after the saves: {:.1f} ms, wrote {} bytes\n", first, w1 - w0);
  fmt::print("get_health_summary, 20 calls: best {:.1f} ms, median {:.1f} ms, worst {:.1f} ms, wrote {} bytes\n",
             runs.front(), runs[runs.size() / 2], runs.back(), w2 - w1);
  if (per_job) {
    // Calls get_last_job_record once for each of the 1000 jobs. The sum of copied files keeps the
    // results in use, and a sum of 0 means no record was found, which ends the program with an
    // error.
    const double old_way = ms_of([&] {
      std::uint64_t files = 0;
      for (const auto& job : config.jobs)
        if (auto r = get_last_job_record(*path, job.id)) files += r->files_copied;
      if (files == 0) std::exit(1);
    });
    fmt::print("one reading of the history per job (the former way, without its .bak writes): {:.0f} ms\n", old_way);
  }
  // With an error code passed in, a failed clean-up does not throw and the benchmark still ends
  // with 0.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
