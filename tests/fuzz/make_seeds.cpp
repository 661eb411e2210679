// Writes the seed corpus of the fuzz targets with the program's own writers:
//   fuzz_make_seeds <folder>   (normally tests/fuzz/corpus)
// One folder per target; each seed is a small, valid input that leads the
// fuzzer straight into the reader's deeper paths.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/encryption.h"
#include "engine/manifest.h"
#include "fuzz_support.h"
#include "store/config.h"
#include "store/config_records.h"
#include "store/history.h"
#include "store/record_values.h"
#include "support/json_writer.h"
#include "support/rfc3339.h"

using namespace mossgrove;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Fills the corpus by running one function per kind of input, each building its bytes in memory
// and passing them to seed(), which writes them under the root folder that main sets first. The
// sample job and the fixed instant are shared, so the configuration, argument and request seeds
// carry the same job. Each seed has to follow the layout its fuzz target splits the input by, such
// as a newline or NUL between parts, so a change to a target's input layout needs the same change
// here.
fs::path root;

// The length comes from the view, so bytes after a NUL are written too. Opening the stream
// truncates an older seed of the same name, so a second run replaces it.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fixed instant, 2026-03-14 09:26:53.589 UTC, rather than the clock, so times derived from it
// are the same on every run.
const TimePoint kWhen = sys_days{2026y / March / 14} + 9h + 26min + 53s + 589ms;

BackupJob sample_job() {
  BackupJob j = new_backup_job("Photos", "/home/u/Photos", "/media/u/disk/Photos");
  // Replaces the id with the one the hand-written run_backup seeds name, so those requests refer
  // to this job.
  j.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  j.compression = true;
  j.versioning.enabled = true;
  j.versioning.max_versions = 5;
  // The listed days and the day of the month are both filled, although the type is weekly, so that
  // the seed carries a value for each.
  j.schedule = {true, ScheduleType::Weekly, "02:30", {0, 3}, 15};
  j.cloud_destinations = {{"d1", CloudProvider::GoogleDrive, "Drive", true, "Backups/Photos", ""}};
  j.last_backup = format_rfc3339(kWhen);
  j.last_scheduled_run = format_rfc3339(kWhen - 24h);
  return j;
}

void records() {
  AppConfig config = default_config();
  config.jobs.push_back(sample_job());
  // Has no destination, so the seed shows the optional path both filled and absent.
  config.jobs.push_back(new_backup_job("Docs", "/home/u/Documents", std::nullopt));
  config.upload_speed_limit_kbps = 512;
  seed("records", "config", serialize_app_config_pretty(config));

  HistoryFile history;
  BackupRecord r;
  r.id = "r1";
  r.job_id = config.jobs[0].id;
  r.job_name = "Photos";
  r.started_at = format_rfc3339(kWhen);
  r.completed_at = format_rfc3339(kWhen + 90s);
  r.backup_type = "manual";
  r.status = "partial_failure";
  r.files_copied = 12;
  r.error_messages = {"Failed to copy a.jpg: Permission denied"};
  r.copied_files = {"a/b.jpg", "c.png"};
  r.source_path = "/home/u/Photos";
  r.destination_path = "/media/u/disk/Photos";
  history.records.push_back(r);
  // Shares the folder with the configuration because the records target gives every input to both
  // readers.
  seed("records", "history", history_file_to_pretty_json(history));

  // The two former formats, written with the same record writer.
  std::string v1;
  {
    JsonWriter w(v1, JsonLayout::Pretty);
    w.begin_object();
    w.member("source_path", std::string("/home/u/Music"));
    w.member("destination_path", std::string("/media/u/disk"));
    w.member("last_backup", format_rfc3339(kWhen));
    w.end_object();
  }
  seed("records", "former-single", v1);
  std::string v2;
  {
    JsonWriter w(v2, JsonLayout::Pretty);
    w.begin_object();
    w.member("version", std::uint32_t{2});
    w.key("profiles");
    w.begin_object();
    // The key, the id inside the profile and active_profile_id below all say p1; keep them the
    // same so the active profile can be found.
    w.key("p1");
    w.begin_object();
    w.member("id", std::string("p1"));
    w.member("name", std::string("Home"));
    // One path ends in a slash and one does not, so both spellings reach the reader.
    w.member("source_paths", std::vector<std::string>{"/home/u/a", "/home/u/b/"});
    w.member("destination_path", std::string("/media/u/disk"));
    w.member("versioning", VersioningSettings{true, 3});
    w.member("last_backup", std::optional<std::string>{});
    w.end_object();
    w.end_object();
    w.member("active_profile_id", std::string("p1"));
    w.end_object();
  }
  seed("records", "former-profiles", v2);
}

void command_args() {
  // A string and a value in the inner braces make an object with the one member "job", a key that
  // read_command_args looks up.
  nlohmann::ordered_json job_args{{"job", backup_job_to_json(sample_job())}};
  seed("command_args", "update_job", job_args.dump());
  seed("command_args", "run_backup", R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","backupType":"manual"})");
  seed("command_args", "numbers", R"({"limit":50,"days":30,"kbps":null,"enabled":true})");
}

// Requests on the command channel: the path as the page's fetch escapes the
// name, a newline, the JSON body.
void bridge_request() {
  const nlohmann::ordered_json job_args{{"job", backup_job_to_json(sample_job())}};
  seed("bridge_request", "update_job", "/update_job\n" + job_args.dump());
  seed("bridge_request", "run_backup",
       "/run_backup\n" R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","backupType":"manual"})");
  // Nothing follows the newline, so the body is empty, which the target expects to read as an
  // empty argument object.
  seed("bridge_request", "no_body", "/get_jobs\n");
  // %3A is a colon and %7C a bar, so the path names plugin:app|version.
  seed("bridge_request", "framework", "/plugin%3Aapp%7Cversion\n{}");
  seed("bridge_request", "refused", "/plugin%3Awindow%7Cset_focus\n{}");
}

void manifest() {
  BackupManifest m;
  m["a/b.txt"] = {1234, 1767225600, std::string(64, 'a')};
  m["c.bin"] = {0, 0, std::nullopt};
  // The name holds two-byte UTF-8 letters and quotes that JSON must escape; the first number is
  // the largest an unsigned 64-bit integer holds.
  m["d\xC3\xA9j\xC3\xA0/\"q\".txt"] = {18446744073709551615ull, 4102444800, std::nullopt};
  seed("manifest", "three", manifest_to_json(m));
}

void encrypted_file() {
  const fs::path dir = fs::temp_directory_path() / "mossgrove-fuzz-seeds";
  fs::create_directories(dir);
  for (const auto& [name, text] : {std::pair{"empty", std::string()}, std::pair{"short", std::string("hello, backup")}}) {
    const fs::path plain = dir / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // encrypt_file opens it.
    std::ofstream(plain, std::ios::binary) << text;
    // Must use the same key derivation as the encrypted file target, or that target could not
    // decrypt the seeds.
    auto enc = encrypt_file(plain, KeyDerivation(fuzz::cheap_key));
    if (!enc) {
      std::fprintf(stderr, "encrypt failed: %s\n", enc.error().c_str());
      std::exit(1);
    }
    std::ifstream in(*enc, std::ios::binary);
    // Stream buffer iterators copy raw bytes; formatted reading would skip those that look like
    // white space.
    seed("encrypted_file", name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  fs::remove_all(dir);
}

void times() {
  seed("rfc3339", "utc", format_rfc3339(kWhen));
  seed("rfc3339", "nanos", format_rfc3339(kWhen + 123ns));
  // Written by hand for a space in place of the T and an offset: 11:26:53.5 at -02:00 is
  // 13:26:53.5 UTC.
  seed("rfc3339", "offset", "2026-03-14 11:26:53.5-02:00");
  std::string due = "02:30\n" + format_rfc3339(kWhen - 30h) + "\n";
  // The target takes these bytes in turn: 1 % 3 picks type 1, 0x09 has bits 0 and 3 set and so
  // lists days 0 and 3, and 0x0f is day 15 of the month.
  due += std::string("\x01\x09\x0f", 3);
  const std::int64_t ticks = kWhen.time_since_epoch().count();
  // Appends the count in the machine's own byte order, as the target copies it back with memcpy.
  due.append(reinterpret_cast<const char*>(&ticks), sizeof ticks);
  seed("schedule", "weekly", due);
  // Ends after the second newline, so the target falls back to zero for the type, the days, the
  // day of the month and the clock.
  seed("schedule", "daily", "+9:05\n" + format_rfc3339(kWhen) + "\n");
}

void exclusion() {
  // The NUL is added as a character of its own, since a NUL inside the literal would end the
  // string there and lose the path.
  seed("exclusion", "new-job", std::string("*.tmp\n*.log\nnode_modules\n**/.git\ntarget\n.next\n.turbo\ndist") +
                                   '\0' + "/home/u/proj/web/.next/cache/x.js");
  seed("exclusion", "classes", std::string("a/**/b\n[!a-c]x\n{foo,bar}.txt\nsrc\\*.o") + '\0' + "a/x/y/b");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Must come before the writers, as seed() joins every path to it.
  root = argv[1];
  records();
  command_args();
  bridge_request();
  manifest();
  encrypted_file();
  times();
  exclusion();
  return 0;
}
