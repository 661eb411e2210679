// Reads and writes a configuration of 1000 realistic jobs and prints the best
// of several runs in milliseconds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "store/config_records.h"

using namespace mossgrove;

namespace {

// Builds jobs whose optional parts depend on the index, so the text mixes longer and shorter
// records: of 1000 jobs, 500 have a cloud destination (odd i), 334 sync automatically (multiples
// of 3) and 250 compress (multiples of 4). The same count gives the same content, so runs can be
// compared.
AppConfig build_config(int jobs) {
  AppConfig c;
  c.cloud_credentials = {"1234567890-abcdefghijklmnop.apps.googleusercontent.com", std::nullopt};
  for (int i = 0; i < jobs; ++i) {
    BackupJob j;
    j.id = fmt::format("{:08x}-d9cb-469f-a165-{:012x}", i * 2654435761u, i * 11400714819323198485ull);
    // The escaped bytes are an en dash in UTF-8, so each name takes non-ASCII text through writer
    // and reader.
    j.name = fmt::format("Projekte {} \xe2\x80\x93 Fotos", i);
    j.source_path = fmt::format("/home/user/Documents/Projects/project-{}", i);
    j.destination_path = fmt::format("/media/user/Backup Drive/backups/project-{}", i);
    j.versioning = {i % 2 == 0, 10};
    j.last_backup = "2024-03-05T07:08:09.123456+00:00";
    j.auto_sync = i % 3 == 0;
    j.sync_delay_secs = 30 + static_cast<std::uint32_t>(i % 60);
    j.last_backup_type = "manual";
    j.last_auto_sync = "2024-03-04T01:02:03+00:00";
    j.exclusion_patterns = {"*.tmp", "*.temp", "~$*", ".DS_Store", "Thumbs.db", "desktop.ini",
                            "node_modules", ".git"};
    j.schedule = {true, static_cast<ScheduleType>(i % 3), "02:30", {0, 2, 4}, 15};
    j.last_scheduled_run = "2024-03-01T02:30:00+00:00";
    if (i % 2)
      j.cloud_destinations = {{fmt::format("dest-{}", i), CloudProvider::GoogleDrive, "My Drive",
                               true, "MossGrove Backups", fmt::format("keyring:cloud_dest-{}", i)}};
    j.compression = i % 4 == 0;
    j.encryption_password_hash =
        "$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHRzb21lc2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2g";
    c.jobs.push_back(std::move(j));
  }
  return c;
}

// Keeps the shortest run, because other work on the machine can only lengthen one. With runs at 0
// the starting value 1e300 comes back.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const AppConfig config = build_config(1000);
  const std::string text = serialize_app_config_pretty(config);
  // Summing the result sizes gives the timed work a visible effect, so the compiler can't drop it
  // as unused; the exit status depends on the sum.
  std::size_t sink = 0;
  const double read_ms = best_ms(20, [&] {
    auto r = deserialize_app_config(text);
    // A failed or short read ends the program before any time is printed.
    if (!r || r->jobs.size() != 1000) {
      std::fprintf(stderr, "read failed: %s\n", r ? "wrong count" : r.error().c_str());
      std::exit(1);
    }
    sink += r->jobs.size();
  });
  const double write_pretty_ms = best_ms(20, [&] { sink += serialize_app_config_pretty(config).size(); });
  // Covers the job list alone, so it differs from the pretty time in content as well as layout.
  const double write_compact_ms =
      best_ms(20, [&] { sink += backup_jobs_to_compact_json(config.jobs).size(); });
  fmt::print("configuration of 1000 jobs: {} bytes (pretty)\n", text.size());
  fmt::print("read (text to records):      {:.2f} ms\n", read_ms);
  fmt::print("write pretty (configuration): {:.2f} ms\n", write_pretty_ms);
  fmt::print("write compact (job list):    {:.2f} ms\n", write_compact_ms);
  return sink == 0;
}
