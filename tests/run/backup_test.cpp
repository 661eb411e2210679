// The backup run end to end, through the command surface, on real trees in
// temporary folders.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/app_state.h"
#include "run/backup.h"
#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "fakes/child_process.h"
#include "fakes/data_home.h"
#include "fakes/eventually.h"
#include "fakes/fake_cloud_backend.h"
#include "fakes/processes.h"
#include "fakes/sample_bytes.h"
#include "fakes/recording_sink.h"
#include "fakes/file_helpers.h"
#include "fakes/fuse_drive.h"
#include "fakes/loop_drive.h"
#include "fakes/mounts.h"
#include "fakes/temp_dir.h"
#include "fakes/tmpfs_mount.h"
#include "fakes/unprivileged.h"
#include "store/history.h"
#include "engine/job_folders.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/restore.h"
#include "engine/verification.h"
#include "engine/versions.h"
#include "run/destination_lock.h"
#include "run/drives.h"
#include "run/operations.h"
#include "support/file_io.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::b3sum;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class BackupRun : public ::testing::Test {
 protected:
  BackupRun() : app(sink), dispatcher(app) {
    app.backup_env.ransomware_wait = std::chrono::milliseconds(400);
    set_protection(false);
  }

  void set_protection(bool on) {
    auto r = update_config([&](AppConfig& c) -> Status {
      c.ransomware_protection = on;
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }

  std::string create_job(const fs::path& source, const std::optional<fs::path>& destination) {
    json args = {{"name", "Docs"}, {"sourcePath", source.string()}};
    args["destinationPath"] = destination ? json(destination->string()) : json(nullptr);
    auto r = dispatcher.invoke("create_job", args);
    EXPECT_TRUE(r) << r.error();
    const std::string id = (*r)["id"].get<std::string>();
    // No default exclusions in these tests unless a test sets its own.
    edit_job(id, [](BackupJob& j) { j.exclusion_patterns.clear(); });
    return id;
  }

  template <class F>
  void edit_job(const std::string& id, F change) {
    auto r = update_config([&](AppConfig& c) -> Status {
      BackupJob* j = find_job(c, id);
      if (!j) return fail("no job");
      change(*j);
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }

  BackupJob job(const std::string& id) {
    auto j = load_job(id);
    EXPECT_TRUE(j) << j.error();
    return *j;
  }

  CommandResult start(const std::string& id, const json& type = nullptr) {
    json args = {{"jobId", id}};
    if (!type.is_null()) args["backupType"] = type;
    return dispatcher.invoke("start_backup", args);
  }

  // Starts a backup on a task of its own; the answer arrives through the future.
  std::future<CommandResult> start_async(const std::string& id, const std::string& type = "manual") {
    return std::async(std::launch::async, [this, id, type] { return start(id, type); });
  }

  // A run of `src` into `dst` straight through run_backup (no job, no
  // configuration), as the ordinary user of run_unprivileged.
  Result<BackupOutcome> run_unprivileged_backup(const fs::path& src, const fs::path& dst, const std::string& name = {}) {
    BackupRunOptions o;
    o.job_id = "job";
    o.job_name = name;
    o.source_path = src.string();
    o.destination_path = dst.string();
    o.backup_type = "manual";
    o.ransomware_protection = false;
    if (!home.let_the_unprivileged_user_write()) return fail("the data folder cannot be given to the user");
    CancelHandle never;
    return testing::run_unprivileged([&] { return run_backup(sink, app.ransomware_waits, o, never.get_token()); });
  }

  // A run of the job on one copy worker, so that most of its files are still
  // to come when a test steps in at an early event.
  Result<BackupOutcome> run_on_one_worker(const std::string& id, EventSink& events, const std::string& type,
                                          CancelToken token = {}) {
    BackupRunOptions o = backup_run_options(job(id), type, load_config());
    o.copy_workers = 1;
    return run_backup(events, app.ransomware_waits, o, token);
  }

  // While a run holds the job's destination `dst`, a restore and a
  // verification of it are refused, and the restore writes nothing.
  void expect_restore_and_verify_refused(const std::string& id, const fs::path& dst) {
    auto restore = dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}});
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error(), fmt::format(kRestoreDuringBackupText, dst.string()));
    EXPECT_FALSE(fs::exists(dir / "back"));
    auto verify = dispatcher.invoke("verify_backup", {{"jobId", id}});
    ASSERT_FALSE(verify);
    EXPECT_EQ(verify.error(), fmt::format(kVerifyDuringBackupText, dst.string()));
  }

  json last_complete() {
    auto all = sink.named("backup-complete");
    EXPECT_FALSE(all.empty());
    return all.empty() ? json() : json(all.back().payload);
  }

  std::vector<BackupRecord> history(const std::string& id) {
    auto path = history_path();
    EXPECT_TRUE(path);
    return get_job_history(*path, id, 50);
  }

  testing::DataHome home;
  testing::TempDir dir;
  testing::RecordingSink sink;
  AppState app;
  Dispatcher dispatcher;
};

TEST_F(BackupRun, FirstRunCopiesEverythingSecondNothingThenOnlyTheChangedFileWithItsVersion) {
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  write_file(src / "a.txt", "alpha");
  write_file(src / "sub/b.bin", std::string(70000, 'b'));
  write_file(src / "sub/deeper/c.md", "gamma");
  ::chmod((src / "a.txt").c_str(), 0640);
  set_mtime(src / "a.txt", 1'600'000'000);
  const std::string id = create_job(src, dst);
  edit_job(id, [](BackupJob& j) { j.versioning = {true, 3}; });

  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 3);
  EXPECT_EQ(last_complete()["status"], "success");
  EXPECT_EQ(read_file(dst / "sub/b.bin"), std::string(70000, 'b'));
  // Mode and modification time travel with the copy.
  struct stat st {};
  ASSERT_EQ(::stat((dst / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

  const BackupManifest manifest = load_manifest(dst);
  ASSERT_EQ(manifest.size(), 3u);
  for (const char* key : {"a.txt", "sub/b.bin", "sub/deeper/c.md"}) {
    ASSERT_TRUE(manifest.contains(key)) << key;
    EXPECT_EQ(manifest.at(key).blake3.value_or(""), b3sum(dst / key)) << key;
  }

  sink.clear();
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 0);
  EXPECT_EQ(last_complete()["filesSkipped"], 3);
  EXPECT_EQ(load_manifest(dst), manifest);
  EXPECT_TRUE(list_versions(dst).empty());

  write_file(src / "a.txt", "alpha, second edition");
  sink.clear();
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 1);
  EXPECT_EQ(last_complete()["filesSkipped"], 2);
  EXPECT_EQ(read_file(dst / "a.txt"), "alpha, second edition");
  const auto versions = list_versions(dst);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(is_version_name_of(fs::path(versions[0]).filename().string(), "a.txt")) << versions[0];
  EXPECT_EQ(read_file(dst / VERSIONS_DIR_NAME / versions[0]), "alpha");
  EXPECT_EQ(load_manifest(dst).at("a.txt").blake3.value_or(""), b3sum(dst / "a.txt"));
}

TEST_F(BackupRun, CompressionAndExclusionsThenVerificationChecksTheCompressedFiles) {
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  write_file(src / "notes.txt", std::string(50000, 'n'));
  write_file(src / "photo.jpg", "not really a jpeg");
  write_file(src / "cache/tmp.txt", "skip me");
  write_file(src / "build.log", "skip me too");
  const std::string id = create_job(src, dst);
  edit_job(id, [](BackupJob& j) {
    j.compression = true;
    j.exclusion_patterns = {"cache", "*.log"};
  });

  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 2);
  EXPECT_TRUE(fs::exists(dst / "notes.txt.zst"));
  EXPECT_FALSE(fs::exists(dst / "notes.txt"));
  EXPECT_TRUE(fs::exists(dst / "photo.jpg"));
  EXPECT_FALSE(fs::exists(dst / "cache"));
  EXPECT_FALSE(fs::exists(dst / "build.log"));
  const BackupManifest manifest = load_manifest(dst);
  EXPECT_EQ(manifest.at("notes.txt").blake3.value_or(""), b3sum(dst / "notes.txt.zst"));
  EXPECT_EQ(manifest.at("notes.txt").size, 50000u);

  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["total"], 2);
  EXPECT_EQ((*verified)["verifiedOk"], 2);
}

TEST_F(BackupRun, ChangedCompressedFileKeepsItsOlderCompressedVersion) {
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  write_file(src / "notes.txt", "first");
  const std::string id = create_job(src, dst);
  edit_job(id, [](BackupJob& j) {
    j.compression = true;
    j.versioning = {true, 5};
  });
  ASSERT_TRUE(start(id));
  write_file(src / "notes.txt", "second, longer");
  ASSERT_TRUE(start(id));
  const auto versions = list_versions(dst);
  ASSERT_EQ(versions.size(), 1u);
  // Named after the source file, its compressed bytes marked by the suffix.
  const std::string name = fs::path(versions[0]).filename().string();
  EXPECT_TRUE(is_version_name_of(name, "notes.txt") && name.ends_with(".zst")) << versions[0];
}

TEST_F(BackupRun, EmptySourceCompletesWithZerosAndStampsWithItsRecord) {
  const fs::path src = dir / "src";
  fs::create_directories(src);
  write_file(src / "only.tmp", "excluded");
  const std::string id = create_job(src, dir / "dst");
  edit_job(id, [](BackupJob& j) { j.exclusion_patterns = {"*.tmp"}; });

  ASSERT_TRUE(start(id));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "notification");
  EXPECT_EQ(events[1].name, "backup-complete");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"jobId":")" + id +
                R"(","status":"success","filesCopied":0,"filesSkipped":0,"errorsCount":0,"errorMessages":[],"cloudFilesUploaded":0,"bytesCopied":0})");
  const auto records = history(id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "success");
  EXPECT_EQ(records[0].outcome, "nothing_to_back_up");
  EXPECT_TRUE(records[0].error_messages.empty());
  EXPECT_TRUE(job(id).last_backup.has_value());
}

// A run whose record cannot be stored says so: the history and the health
// overview would otherwise miss it without a word.
TEST_F(BackupRun, ARecordThatCannotBeStoredIsAWarningOfTheRun) {
  write_file(dir / "src/a.txt", "a");
  const std::string id = create_job(dir / "src", dir / "dst");
  const fs::path history_file = *history_path();
  fs::remove(history_file);
  fs::create_directories(history_file / "in-the-way");
  ASSERT_TRUE(start(id));
  std::vector<std::string> warnings;
  for (const auto& e : sink.events())
    if (e.name == "backup-warning") warnings.push_back(e.payload["message"].get<std::string>());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("The history could not record this run: ")) << warnings[0];
  fs::remove_all(history_file);
}

TEST_F(BackupRun, EachPreCheckGivesItsTextAndLeavesOnlyItsRecord) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  write_file(dir / "a-file", "x");
  const std::string missing_mount = "/mnt/mossgrove-absent-" + std::to_string(::getpid());
  struct Case {
    std::string source;
    std::optional<std::string> destination;
    std::string text;
  } cases[] = {
      {(dir / "missing").string(), std::nullopt, kNoDestinationText},
      {(dir / "missing").string(), (dir / "dst").string(),
       "Source folder not found: " + (dir / "missing").string() + "\n\nMake sure the folder exists and is accessible."},
      {src.string(), missing_mount + "/backups",
       "Destination drive " + missing_mount + " is not available.\n\nPlease connect the backup drive and try again."},
      {src.string(), (dir / "a-file").string(),
       "Could not create backup folder at:\n" + (dir / "a-file").string() + "\n\nError: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    sink.clear();
    const std::string id = create_job(src, std::nullopt);
    edit_job(id, [&](BackupJob& j) {
      j.source_path = c.source;
      j.destination_path = c.destination;
    });
    auto r = start(id);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(job(id).last_backup.has_value());
    // Refused, and recorded so: the job's history and health show it.
    const auto records = history(id);
    ASSERT_EQ(records.size(), 1u) << c.text;
    EXPECT_EQ(records[0].status, "failed");
    EXPECT_EQ(records[0].outcome, "refused");
    EXPECT_EQ(records[0].error_messages, std::vector<std::string>{c.text});
    EXPECT_EQ(records[0].errors_count, 1u);
    auto still = app.operations.contains(id);
    EXPECT_FALSE(*still);
  }
  EXPECT_FALSE(fs::exists(dir / "dst"));
  EXPECT_FALSE(fs::exists(missing_mount));
}

TEST_F(BackupRun, DestinationFolderWithoutRightsGivesThePermissionText) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(src.c_str(), 0755);
  ::chmod(locked.c_str(), 0555);
  BackupRunOptions o;
  o.job_id = "j";
  o.source_path = src.string();
  o.destination_path = (locked / "dst").string();
  auto r = testing::run_unprivileged([&] { return check_backup_targets(o); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied creating backup folder at:\n" + (locked / "dst").string() +
                           "\n\nCheck that you have write access to this location.");
}

TEST_F(BackupRun, SmallRunSendsTheExpectedEventsInOrder) {
  const fs::path src = dir / "src";
  write_file(src / "one.txt", "1");
  write_file(src / "two/three.txt", "3");
  const std::string id = create_job(src, dir / "dst");
  edit_job(id, [](BackupJob& j) { j.encryption_enabled = true; });
  ASSERT_TRUE(start(id, "scheduled"));

  // Payloads are compared as text, so the key order counts too; the run's
  // id and its duration in seconds are masked.
  using ojson = nlohmann::ordered_json;
  ojson got = ojson::array();
  for (const auto& e : sink.on_thread(sink.thread_of("backup-complete"))) {
    std::string payload = e.payload.dump();
    payload = std::regex_replace(payload, std::regex(id), "JOB");
    payload = std::regex_replace(payload, std::regex(R"(\(\d+s\))"), "(Ns)");
    ojson entry = ojson::object();
    entry["event"] = e.name;
    entry["payload"] = ojson::parse(payload);
    got.push_back(entry);
  }
  const ojson expected = ojson::parse(read_file(fs::path(MOSSGROVE_TEST_DATA) / "backup_events_small.json"));
  // File names of the two progress events depend on the walk order.
  if (std::getenv("MOSSGROVE_PRINT_EVENTS")) std::printf("%s\n", got.dump(1).c_str());
  ASSERT_EQ(got.size(), expected.size()) << got.dump(1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ojson g = got[i];
    ojson x = expected[i];
    if (g["event"] == "backup-progress") {
      g["payload"].erase("fileName");
      x["payload"].erase("fileName");
    }
    EXPECT_EQ(g.dump(), x.dump()) << i;
  }
}

TEST_F(BackupRun, HistoryRecordAndLastRunFieldsAfterAnAutoRun) {
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  const std::string id = create_job(src, dir / "dst");
  edit_job(id, [](BackupJob& j) { j.last_scheduled_run = "2020-01-01T00:00:00+00:00"; });
  ASSERT_TRUE(start(id, "auto"));

  const BackupJob j = job(id);
  ASSERT_TRUE(j.last_backup);
  EXPECT_EQ(j.last_backup_type, "auto");
  EXPECT_EQ(j.last_auto_sync, j.last_backup);
  EXPECT_EQ(j.last_scheduled_run, "2020-01-01T00:00:00+00:00");
  EXPECT_TRUE(parse_rfc3339(*j.last_backup));

  const auto records = history(id);
  ASSERT_EQ(records.size(), 1u);
  const BackupRecord& r = records[0];
  EXPECT_EQ(r.job_name, "Docs");
  EXPECT_EQ(r.backup_type, "auto");
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.files_copied, 1u);
  EXPECT_EQ(r.copied_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(r.source_path, src.string());
  EXPECT_EQ(r.destination_path, (dir / "dst").string());
  EXPECT_TRUE(r.completed_at.has_value());
  EXPECT_LE(r.started_at, *r.completed_at);
}

// The page reloads the history when it hears "backup-complete", so the run's
// record must be stored by then; announced first, a finished run read as
// never backed up.
TEST_F(BackupRun, TheRunsRecordIsStoredBeforeItsEndIsAnnounced) {
  write_file(dir / "src/a.txt", "a");
  const std::string id = create_job(dir / "src", dir / "dst");
  std::vector<std::size_t> stored_when_announced;
  sink.on_emit = [&](std::string_view name, const nlohmann::ordered_json&) {
    if (name == "backup-complete") stored_when_announced.push_back(history(id).size());
  };
  ASSERT_TRUE(start(id));
  write_file(dir / "src/b.txt", "b");
  ASSERT_TRUE(start(id));
  sink.on_emit = nullptr;
  EXPECT_EQ(stored_when_announced, (std::vector<std::size_t>{1, 2}));
}

// A cancel part-way keeps what the run did in its record, stored before the
// cancel is announced; a run that could not begin is recorded as failed; and
// the health overview grades a job by such a record, not by the success
// before it.
TEST_F(BackupRun, CancelledAndFailedRunsAreRecordedAndCounted) {
  write_file(dir / "src/seed", "x");
  const std::string id = create_job(dir / "src", dir / "dst");
  ASSERT_TRUE(dispatcher.invoke("create_job", {{"name", "Other"}, {"sourcePath", (dir / "src").string()},
                                               {"destinationPath", (dir / "dst2").string()}}));
  auto health = [&] { return *dispatcher.invoke("get_health_summary", nullptr); };
  ASSERT_TRUE(start(id));
  EXPECT_EQ(history(id)[0].outcome, "completed");
  EXPECT_EQ(health()["healthy"], 1);

  for (int i = 0; i < 1200; ++i)
    write_file(dir / "src" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), "x");
  std::optional<std::size_t> stored_when_announced;
  CancelHandle cancel;
  sink.on_emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "backup-progress" && payload["current"] == 500) cancel.request_stop();
    if (name == "backup-cancelled") stored_when_announced = history(id).size();
  };
  auto outcome = run_on_one_worker(id, sink, "manual", cancel.get_token());
  sink.on_emit = nullptr;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, BackupOutcome::Kind::Cancelled);
  EXPECT_EQ(stored_when_announced, 2u);
  const BackupRecord cancelled = history(id)[0];
  EXPECT_EQ(cancelled.outcome, "cancelled");
  EXPECT_EQ(cancelled.status, "partial_failure");
  EXPECT_GE(cancelled.files_copied, 499u);
  EXPECT_LT(cancelled.files_copied, 1200u);
  EXPECT_EQ(cancelled.error_messages, std::vector<std::string>{kCancelledReasonText});
  // What it copied before it stopped, in bytes too (a byte a file).
  EXPECT_EQ(cancelled.bytes_copied, std::optional<std::uint64_t>(cancelled.files_copied));
  EXPECT_EQ(health()["healthy"], 0);
  EXPECT_EQ(health()["warning"], 1);

  edit_job(id, [](BackupJob& j) { j.exclusion_patterns = {"[abc"}; });
  ASSERT_FALSE(start(id));
  EXPECT_EQ(history(id)[0].outcome, "failed");
  EXPECT_EQ(history(id)[0].error_messages[0], "Invalid exclusion pattern '[abc': unclosed character class; missing ']'");
}

// A run that did not finish leaves a manifest of what it reached: the next
// run finds every other file changed, which is no sign of ransomware. Such a
// destination counts as a first backup for the change count, and its
// verification says the manifest is incomplete.
TEST_F(BackupRun, NoChangeAlarmAfterACancelledFirstRun) {
  set_protection(true);
  for (int i = 0; i < 2000; ++i)
    write_file(dir / "src" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), "x");
  const std::string id = create_job(dir / "src", dir / "dst");
  CancelHandle cancel;
  sink.on_emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "backup-progress" && payload["current"] == 500) cancel.request_stop();
  };
  auto first = run_on_one_worker(id, sink, "scheduled", cancel.get_token());
  sink.on_emit = nullptr;
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->kind, BackupOutcome::Kind::Cancelled);
  ASSERT_FALSE(load_manifest(dir / "dst").empty());
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["incomplete"], true);

  sink.clear();
  ASSERT_TRUE(start(id, "scheduled"));
  EXPECT_TRUE(sink.named("ransomware-warning").empty()) << sink.named("ransomware-warning")[0].payload.dump();
  EXPECT_EQ(last_complete()["status"], "success");
  verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["incomplete"], false);
  EXPECT_EQ((*verified)["mismatched"], 0);
  EXPECT_EQ((*verified)["missing"], 0);
}

// The change count counts what the run will copy. A run killed after its
// copies but before it saved its manifest leaves current copies the manifest
// does not know of: the next run copies none of them again, so they are no
// change. (A restore into the source leaves files just so.)
TEST_F(BackupRun, TheChangeCountLeavesOutFilesWhoseCopiesAreCurrent) {
  set_protection(true);
  for (int i = 0; i < 300; ++i) write_file(dir / "src" / ("f" + std::to_string(i)), "first");
  const std::string id = create_job(dir / "src", dir / "dst");
  // The first protected run lays its canary in the source; the second takes it.
  ASSERT_TRUE(start(id, "scheduled"));
  ASSERT_TRUE(start(id, "scheduled"));
  const std::string manifest_before = read_file(dir / "dst" / MANIFEST_FILE_NAME);
  for (int i = 0; i < 200; ++i) {
    write_file(dir / "src" / ("f" + std::to_string(i)), "second");
    set_mtime(dir / "src" / ("f" + std::to_string(i)), 1'700'000'000);
  }
  ASSERT_TRUE(start(id, "scheduled"));
  EXPECT_EQ(last_complete()["filesCopied"], 200);
  // Killed before its manifest: the older one is still there.
  write_file(dir / "dst" / MANIFEST_FILE_NAME, manifest_before);

  sink.clear();
  ASSERT_TRUE(start(id, "scheduled"));
  EXPECT_TRUE(sink.named("ransomware-warning").empty()) << sink.named("ransomware-warning")[0].payload.dump();
  EXPECT_EQ(last_complete()["filesCopied"], 0);
}

// A run of many files, each copied in a moment, shows how far it has come
// while they are copied, not only every 500th file: an event after each
// 32 MiB copied, with the counts and bytes so far.
TEST_F(BackupRun, ManyMiddlingFilesReportProgressAsTheyAreCopied) {
  const fs::path src = dir / "src";
  for (int i = 0; i < 24; ++i) write_file(src / fmt::format("f{:02}.bin", i), testing::sample_bytes(4 << 20, i));
  const std::string id = create_job(src, dir / "dst");
  ASSERT_TRUE(start(id));
  std::vector<std::array<std::uint64_t, 2>> seen;
  std::vector<std::uint64_t> bytes;
  for (const auto& e : sink.on_thread(sink.thread_of("backup-complete"), "backup-progress")) {
    seen.push_back({e.payload["current"].get<std::uint64_t>(), e.payload["filesCopied"].get<std::uint64_t>()});
    bytes.push_back(e.payload["bytesDone"].get<std::uint64_t>());
  }
  const std::uint64_t mib = 1 << 20;
  EXPECT_EQ(seen, (std::vector<std::array<std::uint64_t, 2>>{{8, 8}, {16, 16}, {24, 24}}));
  // The bytes are all that was written by then: the files counted, and
  // those that other workers copied meanwhile.
  ASSERT_EQ(bytes.size(), 3u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_GE(bytes[i], (i + 1) * 32 * mib) << i;
    if (i > 0) {
      EXPECT_GE(bytes[i], bytes[i - 1]) << i;
    }
  }
  EXPECT_EQ(bytes.back(), 96 * mib);
}

// A long file shows how far it has come while it is copied, in the backup and
// in the restore, not only once the file is done. Each runs in a program of
// its own, which is stopped (SIGSTOP) for a while once the long file is partly
// written: however fast the disk, the file has then been copying for longer
// than the ticker's interval while some of it is still to come.
TEST_F(BackupRun, ALongFileReportsItsBytesWhileItIsCopied) {
  constexpr std::uint64_t kBig = std::uint64_t{1} << 30;
  const fs::path src = dir / "src";
  write_file(src / "a.txt", "a");
  {
    const std::string block = testing::sample_bytes(1 << 20, 7);
    std::ofstream out(src / "big.bin", std::ios::binary);
    for (std::uint64_t at = 0; at < kBig; at += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string id = create_job(src, dir / "dst");

  // The long file's temporary copy in `folder`, between 1 MiB and half
  // written (the short file's copy never reaches 1 MiB).
  const auto partly_written = [&](const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(kTempFilePrefix)) continue;
      const auto size = fs::file_size(it->path(), ec);
      if (!ec && size >= (1u << 20) && size <= kBig / 2) return true;
    }
    return false;
  };
  const auto run = [&](const std::string& command, const json& args, const fs::path& folder) {
    const fs::path events = dir / (command + ".events"), answer = dir / (command + ".answer");
    const int err = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int out = ::open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    testing::ChildProcess child({(fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke").string(), command, args.dump()}, out,
                                {"XDG_CONFIG_HOME=" + home.base().string()}, err);
    ::close(err);
    ::close(out);
    EXPECT_TRUE(child.started());
    int stops = 0;
    while (!child.ended()) {
      if (stops < 3 && partly_written(folder)) {
        ::kill(child.pid(), SIGSTOP);
        std::this_thread::sleep_for(3 * kFileBytesInterval);
        ::kill(child.pid(), SIGCONT);
        ++stops;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_GT(stops, 0) << "the long file was never seen partly written";
    EXPECT_TRUE(read_file(answer).starts_with(R"({"ok":)")) << read_file(answer);
    std::vector<json> seen;
    std::ifstream lines(events);
    for (std::string line; std::getline(lines, line);) {
      const json message = json::parse(line, nullptr, false);
      if (message.is_object() && (message["event"] == "backup-progress" || message["event"] == "restore-progress"))
        seen.push_back(message["payload"]);
    }
    return seen;
  };
  // While the long file is copied, events keep coming with its bytes done so
  // far, rising, before the one that closes it; one event per file sends none
  // of them.
  const auto check = [&](const char* what, const std::vector<json>& seen) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(seen.empty());
    std::set<std::uint64_t> partway;
    std::uint64_t last_done = 0;
    for (const auto& p : seen) {
      if (p["fileName"] != "big.bin") continue;
      EXPECT_EQ(p["fileBytesTotal"], kBig) << p.dump();
      EXPECT_GE(p["fileBytesDone"].get<std::uint64_t>(), last_done) << p.dump();
      last_done = p["fileBytesDone"].get<std::uint64_t>();
      if (last_done > 0 && last_done < kBig) partway.insert(last_done);
    }
    EXPECT_FALSE(partway.empty()) << "no event while the file was copied";
    EXPECT_EQ(last_done, kBig);
    EXPECT_GE(seen.back()["bytesDone"].get<std::uint64_t>(), kBig);
  };

  const auto backed_up = run("start_backup", {{"jobId", id}}, dir / "dst");
  check("backup", backed_up);
  ASSERT_FALSE(backed_up.empty());
  EXPECT_EQ(backed_up.back()["bytesTotal"], kBig + 1);
  EXPECT_EQ(backed_up.back()["bytesDone"], kBig + 1);

  check("restore", run("start_restore", {{"jobId", id}, {"restoreTo", (dir / "out").string()}}, dir / "out"));
  EXPECT_EQ(fs::file_size(dir / "out" / "big.bin"), kBig);
}

// ---------------------------------------------------------------------------
// The ransomware gate. A file with a known ransomware ending makes the scan
// suspicious.

class RansomwareGate : public BackupRun {
 protected:
  void SetUp() override {
    set_protection(true);
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/b.locked", "b");
    id = create_job(dir / "src", dir / "dst");
  }
  // The run is waiting for its answer once its warning is out.
  void wait_for_warning() { ASSERT_TRUE(sink.wait_for("ransomware-warning", 1, std::chrono::seconds(20))); }
  std::string id;
};

TEST_F(RansomwareGate, ProceedGoesOnAbortAndSilenceCancel) {
  app.backup_env.ransomware_wait = std::chrono::seconds(30);
  struct Case {
    std::optional<std::string> answer;
    bool completes;
  } cases[] = {{"proceed", true}, {"abort", false}, {"Proceed", false}};
  for (const auto& c : cases) {
    sink.clear();
    auto run = start_async(id);
    wait_for_warning();
    ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", *c.answer}}));
    // A second answer finds nobody waiting and does nothing.
    ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
    auto answer = run.get();
    ASSERT_TRUE(answer) << answer.error();
    // An aborted run answers as aborted, a run that went on as usual.
    EXPECT_EQ(*answer, (c.completes ? json(nullptr) : json{{"status", "aborted"}})) << *c.answer;
    EXPECT_EQ(sink.named("backup-complete").size(), c.completes ? 1u : 0u) << *c.answer;
    EXPECT_EQ(sink.named("backup-cancelled").size(), c.completes ? 0u : 1u) << *c.answer;
  }
  // Newest first: the two stopped runs after the one that went on.
  const auto records = history(id);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(records[i].outcome, "aborted");
    EXPECT_EQ(records[i].status, "failed");
    ASSERT_FALSE(records[i].error_messages.empty());
    EXPECT_EQ(records[i].error_messages[0], kAbortedReasonText);
  }
  EXPECT_EQ(records[2].outcome, "completed");
  EXPECT_EQ(records[2].status, "success");
  const json warning = sink.named("ransomware-warning")[0].payload;
  EXPECT_TRUE(warning.dump().starts_with(R"({"jobId":")" + id + R"(","reasons":)")) << warning.dump();
  EXPECT_EQ(warning["riskLevel"], "medium");
}

// The page answers as soon as the warning reaches it, which can be before the
// run has begun to wait: that answer is the run's, never dropped for a wait
// that then runs out as "not answered".
TEST_F(RansomwareGate, AnAnswerGivenTheMomentTheWarningIsOutIsKept) {
  for (const std::string action : {"abort", "proceed"}) {
    sink.clear();
    sink.on_emit = [&](std::string_view name, const nlohmann::ordered_json&) {
      if (name == "ransomware-warning") (void)dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", action}});
    };
    auto answer = start(id);
    sink.on_emit = nullptr;
    ASSERT_TRUE(answer) << answer.error();
    const auto records = history(id);
    ASSERT_FALSE(records.empty());
    if (action == "abort") {
      EXPECT_EQ(*answer, (json{{"status", "aborted"}}));
      ASSERT_FALSE(records[0].error_messages.empty());
      EXPECT_EQ(records[0].error_messages[0], kAbortedReasonText);
    } else {
      EXPECT_EQ(*answer, json(nullptr));
      EXPECT_EQ(records[0].outcome, "completed");
    }
  }
}

TEST_F(RansomwareGate, TheRunFollowsItsOptionsNotTheStoredSetting) {
  // The command hands the run the setting it loaded; the run reads no
  // configuration of its own.
  BackupRunOptions o = backup_run_options(job(id), "scheduled", load_config());
  for (bool protection : {false, true}) {
    sink.clear();
    set_protection(!protection);
    o.ransomware_protection = protection;
    CancelHandle never;
    auto outcome = run_backup(sink, app.ransomware_waits, o, never.get_token());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(sink.named("ransomware-warning").size(), protection ? 1u : 0u) << protection;
    EXPECT_EQ(sink.named("backup-complete").size(), 1u);
  }
}

TEST_F(RansomwareGate, AManualRunLooksAtTheFilesAgainAfterTheAnswer) {
  app.backup_env.ransomware_wait = std::chrono::seconds(30);
  ASSERT_TRUE(start(id, "scheduled"));
  ASSERT_EQ(read_file(dir / "dst/a.txt"), "a");
  sink.clear();
  auto run = start_async(id);
  wait_for_warning();
  // Changed while the user reads the warning: the run copies what is there
  // when it goes on, not what the scan saw.
  write_file(dir / "src/a.txt", "changed meanwhile");
  ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
  ASSERT_TRUE(run.get());
  EXPECT_EQ(read_file(dir / "dst/a.txt"), "changed meanwhile");
}

TEST_F(RansomwareGate, NoAnswerCancelsAfterTheWaitAndUnattendedRunsGoOn) {
  app.backup_env.ransomware_wait = std::chrono::milliseconds(200);
  ASSERT_TRUE(start(id));
  EXPECT_EQ(sink.named("backup-cancelled").size(), 1u);
  EXPECT_TRUE(sink.named("backup-complete").empty());
  EXPECT_FALSE(job(id).last_backup.has_value());
  ASSERT_EQ(history(id).size(), 1u);
  EXPECT_EQ(history(id)[0].outcome, "aborted");
  EXPECT_EQ(history(id)[0].error_messages, std::vector<std::string>{kUnansweredReasonText});
  auto left = app.ransomware_waits.take(id);
  EXPECT_FALSE(*left);

  sink.clear();
  ASSERT_TRUE(start(id, "scheduled"));
  EXPECT_EQ(sink.named("ransomware-warning").size(), 1u);
  EXPECT_EQ(sink.named("backup-complete").size(), 1u);
}

TEST_F(RansomwareGate, CancelDuringTheWaitStopsBeforeTheFirstFile) {
  app.backup_env.ransomware_wait = std::chrono::seconds(30);
  auto run = start_async(id);
  wait_for_warning();
  ASSERT_TRUE(dispatcher.invoke("cancel_backup", {{"jobId", id}}));
  ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
  auto answer = run.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json{{"status", "cancelled"}}));
  EXPECT_EQ(sink.named("backup-cancelled").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "dst/a.txt"));
  EXPECT_FALSE(fs::exists(dir / "dst" / MANIFEST_FILE_NAME));
  ASSERT_EQ(history(id).size(), 1u);
  EXPECT_EQ(history(id)[0].outcome, "cancelled");
  EXPECT_EQ(history(id)[0].files_copied, 0u);
  EXPECT_FALSE(job(id).last_backup.has_value());
  const auto notes = sink.named("notification");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].payload["title"], "Cancelled: Docs");
}

TEST_F(RansomwareGate, SecondRunOfARunningJobIsRefusedAndTheFirstStaysCancellable) {
  app.backup_env.ransomware_wait = std::chrono::seconds(30);
  auto first = start_async(id);
  wait_for_warning();
  auto second = start(id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A backup of this job is already running");
  auto registered = app.operations.contains(id);
  EXPECT_TRUE(*registered);
  ASSERT_TRUE(dispatcher.invoke("cancel_backup", {{"jobId", id}}));
  ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
  ASSERT_TRUE(first.get());
  EXPECT_EQ(sink.named("backup-cancelled").size(), 1u);
  registered = app.operations.contains(id);
  EXPECT_FALSE(*registered);
}

TEST_F(RansomwareGate, StampReadsTheConfigurationAgainAndSkipsADeletedJob) {
  app.backup_env.ransomware_wait = std::chrono::seconds(30);
  auto run = start_async(id);
  wait_for_warning();
  // Edits made while the run waits survive its stamp.
  edit_job(id, [](BackupJob& j) { j.name = "Renamed meanwhile"; });
  ASSERT_TRUE(dispatcher.invoke("toggle_ransomware_protection", {{"enabled", false}}));
  ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
  ASSERT_TRUE(run.get());
  EXPECT_EQ(job(id).name, "Renamed meanwhile");
  EXPECT_TRUE(job(id).last_backup.has_value());
  EXPECT_FALSE(load_config().ransomware_protection);

  // A job deleted during its run is not brought back by the stamp.
  set_protection(true);
  write_file(dir / "src/c.txt", "c");
  sink.clear();
  auto again = start_async(id);
  wait_for_warning();
  ASSERT_TRUE(dispatcher.invoke("delete_job", {{"jobId", id}}));
  ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
  ASSERT_TRUE(again.get());
  EXPECT_EQ(sink.named("backup-complete").size(), 1u);
  EXPECT_EQ(find_job(load_config(), id), nullptr);
}

// ---------------------------------------------------------------------------
// Targets that cannot be written, sources that cannot be read.

TEST_F(BackupRun, TargetThatCannotBeWrittenIsAnErrorNeverASuccess) {
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  write_file(src / "a.txt", "a");
  write_file(src / "sub/b.txt", "b");
  fs::create_directories(dst / "sub");
  for (const fs::path& p : {dir.path(), src, src / "sub", dst}) ::chmod(p.c_str(), 0777);
  ::chmod((src / "a.txt").c_str(), 0644);
  ::chmod((src / "sub/b.txt").c_str(), 0644);
  ::chmod((dst / "sub").c_str(), 0555);  // b.txt cannot be written there

  auto outcome = run_unprivileged_backup(src, dst, "Docs");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->files_copied, 1u);
  EXPECT_EQ(outcome->errors, 1u);
  const json done = last_complete();
  EXPECT_EQ(done["status"], "partial_failure");
  ASSERT_EQ(done["errorMessages"].size(), 1u);
  EXPECT_TRUE(done["errorMessages"][0].get<std::string>().starts_with("Failed to copy " + (src / "sub/b.txt").string()));
  ASSERT_EQ(sink.named("backup-error").size(), 1u);
  EXPECT_EQ(sink.named("backup-error")[0].payload["errorType"], "file_copy");
  EXPECT_FALSE(load_manifest(dst).contains("sub/b.txt"));
}

// What the run cannot read is an error of the run with its path and the
// system's text, never a silent gap: a file, a folder, a path too long to open.
TEST_F(BackupRun, WhatCannotBeReadIsAnErrorWithItsPath) {
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  write_file(src / "open.txt", "a");
  write_file(src / "private.txt", "b");
  write_file(src / "locked/inside.txt", "c");
  fs::create_directories(dst);
  for (const fs::path& p : {dir.path(), src, dst}) ::chmod(p.c_str(), 0777);
  ::chmod((src / "open.txt").c_str(), 0644);
  ::chmod((src / "private.txt").c_str(), 0600);
  ::chmod((src / "locked").c_str(), 0700);
  // A folder chain whose full path is longer than the system opens in one go.
  std::string deep = (src / "deep").string();
  ASSERT_EQ(::mkdir(deep.c_str(), 0777), 0);
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string long_name(200, 'd');
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(fd, long_name.c_str(), 0777), 0);
    const int next = ::openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    deep += "/" + long_name;
  }
  ::close(::openat(fd, "far.txt", O_WRONLY | O_CREAT, 0644));
  ::close(fd);

  auto outcome = run_unprivileged_backup(src, dst);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->files_copied, 1u);
  EXPECT_EQ(outcome->errors, 3u);
  EXPECT_EQ(last_complete()["status"], "partial_failure");
  const auto messages = last_complete()["errorMessages"].dump();
  for (const std::string& part :
       {"Failed to copy " + (src / "private.txt").string() + ": Failed to copy file: Permission denied (os error 13)",
        "Failed to read folder " + (src / "locked").string() + ": Permission denied (os error 13)",
        "Failed to read folder " + deep.substr(0, deep.rfind('/')) + ": File name too long (os error 36)"})
    EXPECT_NE(messages.find(part), std::string::npos) << part << "\n" << messages;
  // The chain is too long to remove by full path: take it down step by step.
  std::vector<int> fds{::open((src / "deep").c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < 22; ++i) fds.push_back(::openat(fds.back(), long_name.c_str(), O_RDONLY | O_DIRECTORY));
  ::unlinkat(fds.back(), "far.txt", 0);
  for (std::size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], long_name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST_F(BackupRun, OutcomesAndStatusesFollowTheCounts) {
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  write_file(src / "a/x.txt", "x");
  write_file(dst / "a", "a file where the folder should go");
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));  // Failed: answered null, nothing stamped
  EXPECT_EQ(last_complete()["status"], "failed");
  EXPECT_EQ(last_complete()["errorsCount"], 1);
  EXPECT_EQ(sink.named("backup-error")[0].payload["errorType"], "io");
  EXPECT_FALSE(job(id).last_backup.has_value());
  // A failed run is announced as a failure with its one error, never as
  // "Completed with 1 error".
  const auto notes = sink.named("notification");
  EXPECT_EQ(notes.back().payload["notificationType"], "error");
  EXPECT_EQ(notes.back().payload["message"],
            "Backup failed: " + last_complete()["errorMessages"][0].get<std::string>());
  EXPECT_TRUE(notes.back().payload["message"].get<std::string>().starts_with(
      "Backup failed: Failed to create directory " + (dst / "a").string()));
}

// A cancel taken once every file is under way stops nothing: the copies
// finish and the run completes. The page hears the copies it waits for
// falling to none as each ends, and the run's end and its notification say
// that the cancel came too late.
TEST_F(BackupRun, ALateCancelCountsDownItsCopiesAndTheRunSaysItCompleted) {
  const fs::path src = dir / "src";
  for (const char* folder : {"a", "b", "c", "d"}) write_file(src / folder / "f.bin", testing::sample_bytes(50000, folder[0]));
  const std::string id = create_job(src, dir / "dst");
  BackupRunOptions o = backup_run_options(job(id), "manual", load_config());
  o.copy_workers = 4;  // one folder each: the four copies at once
  std::mutex m;
  std::condition_variable cv;
  int held = 0, permits = 0;
  o.after_copy_written = [&](const fs::path&) {
    std::unique_lock lock(m);
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return permits > 0; });
    --permits;
  };
  CancelHandle cancel;
  auto run = std::async(std::launch::async,
                        [&] { return run_backup(sink, app.ransomware_waits, o, cancel.get_token()); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held == 4; }));
  }
  const auto finishing = [&] {
    std::vector<std::uint64_t> counts;
    for (const auto& e : sink.named("backup-progress"))
      if (e.payload.contains("finishing")) counts.push_back(e.payload["finishing"].get<std::uint64_t>());
    return counts;
  };
  cancel.request_stop();
  std::vector<std::uint64_t> expected{4};
  EXPECT_EQ(finishing(), expected);
  for (std::uint64_t left = 3;; --left) {
    {
      std::lock_guard lock(m);
      ++permits;
    }
    cv.notify_all();
    expected.push_back(left);
    ASSERT_TRUE(testing::eventually([&] { return finishing().size() == expected.size(); })) << left;
    if (left == 0) break;
  }
  EXPECT_EQ(finishing(), expected);

  auto outcome = run.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, BackupOutcome::Kind::Completed);
  EXPECT_TRUE(outcome->late_cancel);
  EXPECT_EQ(outcome->files_copied, 4u);
  EXPECT_TRUE(sink.named("backup-cancelled").empty());
  EXPECT_EQ(last_complete()["status"], "success");
  EXPECT_EQ(last_complete()["lateCancel"], true);
  EXPECT_EQ(last_complete()["bytesCopied"], 4 * 50000);
  const auto notes = sink.named("notification");
  EXPECT_EQ(notes.back().payload["message"],
            "The cancel came after the last files had started, so the backup completed: "
            "4 files backed up, 0 skipped (" + std::to_string(history(id)[0].duration_secs) + "s)");
  EXPECT_EQ(history(id)[0].outcome, "completed");
  EXPECT_EQ(history(id)[0].late_cancel, std::optional<bool>(true));

  // Cancelled before its files start, a run is cancelled: no late cancel.
  write_file(src / "e/f.bin", "new");
  CancelHandle early;
  early.request_stop();
  o.after_copy_written = nullptr;
  auto stopped = run_backup(sink, app.ransomware_waits, o, early.get_token());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->kind, BackupOutcome::Kind::Cancelled);
  EXPECT_FALSE(stopped->late_cancel);
}

// A run that copied nothing because its other files were current says how
// many were, rather than that nothing is backed up.
TEST_F(BackupRun, ARunWhoseOnlyNewFilesFailSaysHowManyWereCurrent) {
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "kept1.txt", "1");
  write_file(src / "kept2.txt", "2");
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));
  for (const char* folder : {"a", "b", "c"}) {
    write_file(src / folder / "x.txt", "x");
    write_file(dst / folder, "a file where the folder should go");
  }
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["status"], "failed");
  EXPECT_EQ(sink.named("notification").back().payload["message"],
            "Backup failed: 3 files failed; 2 were already backed up");

  // Without current files the count of errors stands alone.
  const fs::path src2 = dir / "src2", dst2 = dir / "dst2";
  for (const char* folder : {"a", "b"}) {
    write_file(src2 / folder / "x.txt", "x");
    write_file(dst2 / folder, "a file where the folder should go");
  }
  ASSERT_TRUE(start(create_job(src2, dst2)));
  EXPECT_EQ(sink.named("notification").back().payload["message"], "Backup failed: 2 errors, no files backed up");
}

// ---------------------------------------------------------------------------
// The cloud phase, against an in-memory drive.

class CloudRun : public BackupRun {
 protected:
  void SetUp() override {
    drive = std::make_shared<testing::FakeCloudDrive>();
    app.backup_env.cloud = drive->access();
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/docs/b.txt", "bb");
    write_file(dir / "src/c.txt", "ccc");
  }
  static CloudDestination destination(std::string name, std::string token,
                                      CloudProvider provider = CloudProvider::GoogleDrive) {
    return CloudDestination{"id-" + name, provider, name, true, "Backups/" + name, std::move(token)};
  }
  std::shared_ptr<testing::FakeCloudDrive> drive;
};

TEST_F(CloudRun, CloudOnlyJobUploadsEveryFileThenSkipsThemByChecksum) {
  const std::string id = create_job(dir / "src", std::nullopt);
  edit_job(id, [](BackupJob& j) { j.cloud_destinations = {destination("A", "tok")}; });
  ASSERT_TRUE(start(id));
  const auto progress = sink.named("backup-progress");
  ASSERT_EQ(progress.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(progress[i].payload["fileName"].get<std::string>().starts_with("\u2601 "));
    EXPECT_EQ(progress[i].payload["filesCopied"], i + 1);
    EXPECT_EQ(progress[i].payload["current"], i + 1);
  }
  EXPECT_EQ(last_complete()["cloudFilesUploaded"], 3);
  EXPECT_EQ(last_complete()["filesCopied"], 0);
  EXPECT_EQ(last_complete()["status"], "success");
  EXPECT_EQ(drive->folders["Backups/A"].size(), 3u);
  EXPECT_TRUE(drive->folders["Backups/A"].contains("docs/b.txt"));
  EXPECT_TRUE(job(id).last_backup.has_value());
  ASSERT_EQ(history(id).size(), 1u);
  EXPECT_EQ(history(id)[0].destination_path, "");

  sink.clear();
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["cloudFilesUploaded"], 0);
  EXPECT_EQ(sink.named("backup-progress").back().payload["filesSkipped"], 3);
}

TEST_F(CloudRun, FailingDestinationsAreCountedAndTheOthersStillServed) {
  drive->refuse_token = "bad";
  drive->refuse_upload = "c.txt";
  const std::string id = create_job(dir / "src", std::nullopt);
  edit_job(id, [](BackupJob& j) {
    j.cloud_destinations = {destination("A", "bad"), destination("O", "tok", CloudProvider::OneDrive),
                            destination("B", "tok")};
    j.cloud_destinations.push_back(destination("Off", "tok"));
    j.cloud_destinations.back().enabled = false;
  });
  ASSERT_TRUE(start(id));
  const json done = last_complete();
  EXPECT_EQ(done["status"], "partial_failure");
  EXPECT_EQ(done["cloudFilesUploaded"], 2);
  EXPECT_EQ(done["errorMessages"],
            json({"Cloud auth failed for A: invalid_grant",
                  "Cloud backend for O: OneDrive is not yet implemented. This feature is coming soon.",
                  "Cloud upload to B failed for c.txt: Upload failed with status 500"}));
  EXPECT_TRUE(sink.named("backup-error").empty());
  EXPECT_FALSE(drive->folders.contains("Backups/Off"));
  // Cloud uploads do not make a run without local copies a success.
  EXPECT_FALSE(job(id).last_backup.has_value());
}

TEST_F(CloudRun, LocalAndCloudListACopiedFileOnce) {
  const std::string id = create_job(dir / "src", dir / "dst");
  edit_job(id, [](BackupJob& j) { j.cloud_destinations = {destination("A", "tok")}; });
  ASSERT_TRUE(start(id));
  const auto records = history(id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].copied_files.size(), 3u);
  EXPECT_EQ(records[0].files_copied, 3u);
  EXPECT_EQ(records[0].cloud_files_uploaded, 3u);
}

TEST_F(CloudRun, CancelDuringTheUploadsEndsTheRunAsCancelled) {
  const std::string id = create_job(dir / "src", dir / "dst");
  edit_job(id, [](BackupJob& j) { j.cloud_destinations = {destination("A", "tok"), destination("B", "tok")}; });
  drive->after_upload = [&](const std::string&) { (void)app.operations.cancel(id); };
  ASSERT_TRUE(start(id));
  EXPECT_EQ(drive->folders["Backups/A"].size(), 1u);
  EXPECT_FALSE(drive->folders.contains("Backups/B"));
  EXPECT_EQ(sink.named("backup-cancelled").size(), 1u);
  EXPECT_TRUE(sink.named("backup-complete").empty());
  const auto notes = sink.named("notification");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].payload["title"], "Cancelled: Docs");
  EXPECT_FALSE(job(id).last_backup.has_value());
  // Recorded with what it did: three local copies, one upload.
  ASSERT_EQ(history(id).size(), 1u);
  EXPECT_EQ(history(id)[0].outcome, "cancelled");
  EXPECT_EQ(history(id)[0].files_copied, 3u);
  EXPECT_EQ(history(id)[0].cloud_files_uploaded, 1u);
  // The local copies made before the cancel stay, with their manifest.
  EXPECT_EQ(load_manifest(dir / "dst").size(), 3u);
}

// ---------------------------------------------------------------------------
// A drive that goes away during the run, and two runs into one destination.

// Unplugs the drive (as `umount -l` does) when the run sends its first
// progress event, that is once the copy phase is under way.
class UnplugOnFirstProgress final : public EventSink {
 public:
  // Unplugs at the first progress event at or past `position`.
  explicit UnplugOnFirstProgress(testing::LoopDrive& drive, std::uint64_t position = 0)
      : drive_(drive), position_(position) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    events.emit(name, payload);
    if (name == "backup-progress" && !unplugged && payload["current"].get<std::uint64_t>() >= position_)
      unplugged = drive_.unplug();
  }
  testing::RecordingSink events;
  bool unplugged = false;

 private:
  testing::LoopDrive& drive_;
  std::uint64_t position_;
};

// A first run cut off when its drive goes leaves the manifest of its last
// save part-way, which lists only the files it reached; with the drive back,
// the next run must not read every other file as changed.
TEST_F(BackupRun, NoChangeAlarmAfterAFirstRunCutOffByItsDrive) {
  testing::LoopDrive drive(dir / "disk.img", dir / "srv/usb", 128 << 20);
  if (!drive.ready()) GTEST_SKIP() << drive.why();
  set_protection(true);
  for (int i = 0; i < 5000; ++i)
    write_file(dir / "src" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), "x");
  const std::string id = create_job(dir / "src", drive.path() / "Backups");
  // Past the part-way save of the manifest, which comes every 2000 files.
  UnplugOnFirstProgress events(drive, 2500);
  auto cut = run_on_one_worker(id, events, "scheduled");
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_TRUE(events.unplugged);
  ASSERT_EQ(cut->kind, BackupOutcome::Kind::Failed);
  ASSERT_TRUE(drive.plug());
  ASSERT_FALSE(load_manifest(drive.path() / "Backups").empty());

  ASSERT_TRUE(start(id, "scheduled"));
  EXPECT_TRUE(sink.named("ransomware-warning").empty()) << sink.named("ransomware-warning")[0].payload.dump();
  EXPECT_EQ(last_complete()["status"], "success");
}

TEST_F(BackupRun, ADriveUnpluggedDuringTheRunFailsItAndNothingLandsBeneath) {
  testing::LoopDrive drive(dir / "disk.img", dir / "srv/usb", 128 << 20);
  if (!drive.ready()) GTEST_SKIP() << drive.why();
  const fs::path src = dir / "src";
  for (int folder = 0; folder < 30; ++folder)
    for (int file = 0; file < 100; ++file)
      write_file(src / ("d" + std::to_string(folder)) / ("f" + std::to_string(file)), std::string(1024, 'x'));
  // In a folder of the drive, and at its top, where the folder left behind
  // on the system disk is there to be written into.
  for (const fs::path& destination : {drive.path() / "Backups", drive.path()}) {
    SCOPED_TRACE(destination.string());
    const std::string id = create_job(src, destination);
    UnplugOnFirstProgress events(drive);
    auto outcome = run_on_one_worker(id, events, "manual");
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(events.unplugged);
    const std::string drive_text = drive_not_available_text(drive.path().string());
    EXPECT_EQ(outcome->kind, BackupOutcome::Kind::Failed);
    EXPECT_EQ(outcome->failure, drive_text);
    const auto complete = events.events.named("backup-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload["status"], "failed");
    // Every file was new: none may count as having vanished from the source.
    EXPECT_EQ(complete[0].payload["filesSkipped"], 0);
    ASSERT_FALSE(complete[0].payload["errorMessages"].empty());
    EXPECT_EQ(complete[0].payload["errorMessages"].front(), drive_text);
    EXPECT_EQ(history(id).front().status, "failed");
    EXPECT_EQ(history(id).front().outcome, "failed");
    EXPECT_EQ(history(id).front().error_messages.front(), drive_text);
    // The drive's folder on the system disk stayed empty.
    EXPECT_TRUE(fs::is_empty(drive.path()));

    // Plugged back in, the next run completes the backup.
    ASSERT_TRUE(drive.plug());
    auto again = start(id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(last_complete()["status"], "success");
    EXPECT_EQ(read_file(destination / "d29/f99"), std::string(1024, 'x'));
    auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ((*verified)["verifiedOk"], 3000);
    // The next case's destination holds this one's: a folder belongs to one job.
    ASSERT_TRUE(dispatcher.invoke("delete_job", {{"jobId", id}}));
  }
}

// A destination that fills up ends the run at once with one error that says
// so and how much more room is needed; the run fails, and what fitted stays,
// named by a manifest that verifies.
TEST_F(BackupRun, AFullDestinationEndsTheRunWithOneErrorAndKeepsWhatFitted) {
  testing::TmpfsMount disk(dir / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  const fs::path src = dir / "src", dst = disk.path() / "Backups";
  for (int i = 0; i < 12; ++i) write_file(src / ("f" + std::to_string(i) + ".bin"), testing::sample_bytes(300'000, i));
  const std::string id = create_job(src, dst);
  edit_job(id, [](BackupJob& j) { j.compression = false; });
  (void)start(id);

  const json complete = last_complete();
  EXPECT_EQ(complete["status"], "failed");
  ASSERT_EQ(complete["errorMessages"].size(), 1u) << complete.dump();
  const std::string message = complete["errorMessages"][0];
  EXPECT_TRUE(message.starts_with("The backup destination is full: about ")) << message;
  EXPECT_NE(message.find("MiB more free space is needed"), std::string::npos) << message;
  EXPECT_EQ(history(id).back().status, "failed");
  // Announced as the failure it is, with its reason, never as "Completed".
  const auto notices = sink.named("notification");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().payload["notificationType"], "error") << notices.back().payload.dump();
  EXPECT_EQ(notices.back().payload["message"], "Backup failed: " + message);
  const std::uint64_t copied = complete["filesCopied"];
  EXPECT_GE(copied, 3u);
  EXPECT_LT(copied, 12u);

  // Every copy the manifest names is whole, and nothing else lies there.
  const BackupManifest manifest = load_manifest(dst);
  EXPECT_EQ(manifest.size(), copied);
  std::size_t stored = 0;
  for (const auto& entry : fs::directory_iterator(dst)) {
    const std::string name = entry.path().filename().string();
    if (name == MANIFEST_FILE_NAME || name == OWNER_FILE_NAME) continue;
    ++stored;
    ASSERT_TRUE(manifest.contains(name)) << name;
    EXPECT_EQ(read_file(entry.path()), read_file(src / name)) << name;
  }
  EXPECT_EQ(stored, copied);
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["verifiedOk"], copied);
  EXPECT_EQ((*verified)["mismatched"], 0);
  EXPECT_EQ((*verified)["missing"], 0);
}

// The copies a manifest names are on the disk when it is saved, not merely in
// the page cache: backed up onto a drive of its own (an ext4 image through a
// loop device), their bytes and names and the manifest itself are in the
// image at the moment the run reports complete, where the kernel would write
// them out half a minute later by itself.
TEST_F(BackupRun, ItsCopiesAreOnTheDiskWhenTheManifestNamesThem) {
  testing::LoopDrive drive(dir / "disk.img", dir / "srv/usb");
  if (!drive.ready()) GTEST_SKIP() << drive.why();
  struct ImageAtCompleteSink : EventSink {
    testing::RecordingSink recorded;
    fs::path image;
    std::string seen;
    void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
      recorded.emit(name, payload);
      if (name == "backup-complete") seen = read_file(image);
    }
  } events;
  events.image = dir / "disk.img";
  // Pieces no other file and no earlier test holds.
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  std::vector<std::string> contents, names;
  for (int i = 0; i < 6; ++i) {
    std::string bytes = "backup-flush-" + unique + "-" + std::to_string(i) + "-";
    while (bytes.size() < 8192) bytes += testing::sample_bytes(64, static_cast<unsigned>(i * 7 + bytes.size()));
    names.push_back("copied-name-" + unique + "-" + std::to_string(i));
    write_file(dir / "src" / ("d" + std::to_string(i % 2)) / names.back(), bytes);
    contents.push_back(bytes.substr(0, 4096));
  }
  const fs::path dst = drive.path() / "Backups";
  const std::string id = create_job(dir / "src", dst);
  auto outcome = run_on_one_worker(id, events, "manual");
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(events.recorded.named("backup-complete").size(), 1u);
  ASSERT_EQ(events.recorded.named("backup-complete")[0].payload["filesCopied"], 6);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_NE(events.seen.find(contents[i]), std::string::npos) << "copy " << i;
    EXPECT_NE(events.seen.find(names[i]), std::string::npos) << "name " << i;
  }
  const std::string manifest = read_file(dst / MANIFEST_FILE_NAME);
  ASSERT_FALSE(manifest.empty());
  EXPECT_NE(events.seen.find(manifest.substr(0, 4096)), std::string::npos) << "the manifest";
}

// On a FUSE drive every fsync is a flush of the whole device: a first run of
// a thousand files onto an exFAT drive, and their restore onto it, each make
// a handful of flushes, not one or more a file.
TEST_F(BackupRun, ARunAndARestoreOnAFuseDriveFlushAFewTimesNotOnceAFile) {
  testing::FuseDrive drive(testing::FuseDrive::Kind::Exfat, dir / "exfat.img", dir / "srv/exfat");
  if (!drive.ready()) GTEST_SKIP() << drive.why_not();
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i)
    write_file(dir / "src" / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i)), std::to_string(i));
  const std::string id = create_job(dir / "src", drive.path() / "Backups");
  const std::uint64_t before_run = flushes_for_tests(drive.path());
  ASSERT_TRUE(start(id, "manual"));
  const std::uint64_t run_flushes = flushes_for_tests(drive.path()) - before_run;
  EXPECT_EQ(last_complete()["status"], "success") << last_complete().dump();
  EXPECT_EQ(last_complete()["filesCopied"], kFiles);

  const std::uint64_t before_restore = flushes_for_tests(drive.path());
  auto restored =
      dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (drive.path() / "restored").string()}});
  ASSERT_TRUE(restored) << restored.error();
  const std::uint64_t restore_flushes = flushes_for_tests(drive.path()) - before_restore;
  ASSERT_EQ(sink.named("restore-complete").size(), 1u);
  EXPECT_EQ(sink.named("restore-complete")[0].payload["filesRestored"], kFiles);
  EXPECT_EQ(read_file(drive.path() / "restored" / "d7" / "f7"), "7");
  EXPECT_GE(run_flushes, 2u);
  EXPECT_LE(run_flushes, 8u);
  EXPECT_GE(restore_flushes, 2u);
  EXPECT_LE(restore_flushes, 6u);
}

TEST_F(BackupRun, ASourceWhoseDriveGoesAwayDuringTheRunIsNoSuccess) {
  testing::LoopDrive drive(dir / "disk.img", dir / "srv/usb");
  if (!drive.ready()) GTEST_SKIP() << drive.why();
  for (int file = 0; file < 3000; ++file)
    write_file(drive.path() / "docs" / ("d" + std::to_string(file / 100)) / ("f" + std::to_string(file)), "x");
  const std::string id = create_job(drive.path() / "docs", dir / "dst");
  UnplugOnFirstProgress events(drive);
  auto outcome = run_on_one_worker(id, events, "manual");
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(events.unplugged);
  const auto complete = events.events.named("backup-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_NE(complete[0].payload["status"], "success");
  ASSERT_FALSE(complete[0].payload["errorMessages"].empty());
  EXPECT_EQ(complete[0].payload["errorMessages"].back(), source_not_found_text((drive.path() / "docs").string()));
}

TEST_F(BackupRun, TheLockOfADestinationHoldsAcrossSpellingsAndEndsWithItsHolder) {
  fs::create_directories(dir / "dst");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "dst", dir / "link");
  auto held = DestinationLock::acquire(dir / "dst", {});
  ASSERT_TRUE(held && *held);
  // The same folder by another path waits, and gives up when cancelled.
  for (const fs::path& spelling : {dir / "link", dir / "other/../dst/"}) {
    CancelHandle cancel;
    std::atomic<bool> waited = false;
    auto waiting = std::async(std::launch::async, [&] {
      return DestinationLock::acquire(spelling, cancel.get_token(), [&] { waited = true; });
    });
    for (int i = 0; i < 2000 && !waited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(waited) << spelling;
    cancel.request_stop();
    auto gave_up = waiting.get();
    ASSERT_TRUE(gave_up);
    EXPECT_FALSE(*gave_up);
  }
  // Another folder is not held up; the folder is free once its holder ends.
  auto other = DestinationLock::acquire(dir / "other", {});
  EXPECT_TRUE(other && *other);
  held->reset();
  auto next = DestinationLock::acquire(dir / "dst", {});
  EXPECT_TRUE(next && *next);
}

// A user's files named like the program's temporary files and its former
// markers are backed up, verified, versioned and restored like any other.
TEST_F(BackupRun, FilesNamedLikeTheProgramsTemporaryFilesAreBackedUpLikeAnyOther) {
  const fs::path src = dir / "src", dst = dir / "dst";
  const std::vector<std::string> names = {"notes/.mossgrove-tmp-notes.txt", ".mossgrove-tmp-run",
                                          ".mossgrove-tmp-restore", "sub/.mossgrove-tmp-Ab12Cd"};
  for (const auto& name : names) write_file(src / name, "first " + name);
  const std::string id = create_job(src, dst);
  edit_job(id, [](BackupJob& j) { j.versioning = {true, 3}; });
  ASSERT_TRUE(start(id));
  for (const auto& name : names) write_file(src / name, "second, longer " + name);
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 4);
  EXPECT_EQ(last_complete()["status"], "success");

  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["total"], 4);
  EXPECT_EQ((*verified)["verifiedOk"], 4);
  auto versions = dispatcher.invoke("list_backup_versions", {{"jobId", id}});
  ASSERT_TRUE(versions) << versions.error();
  ASSERT_EQ(versions->size(), 4u) << versions->dump();
  for (const auto& name : names)
    EXPECT_EQ(std::count_if(versions->begin(), versions->end(),
                            [&](const json& v) { return v.get<std::string>().starts_with(name + "."); }),
              1)
        << name;

  auto restored = dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}});
  ASSERT_TRUE(restored) << restored.error();
  std::map<std::string, std::string> expected;
  for (const auto& name : names) expected[name] = "second, longer " + name;
  EXPECT_EQ(testing::tree(dir / "back"), expected);
}

// Runs of one job into one destination folder from two data folders (two
// users, or HOME set otherwise), by the same path or through a bind mount of
// it, take turns: each waits while the folder is held (here first by the
// test, so that both are surely running at once), neither loses a file, and
// the manifest ends with every entry.
TEST_F(BackupRun, RunsFromTwoDataFoldersAndSpellingsTakeTurns) {
  const fs::path invoker = fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke";
  const fs::path src = dir / "src", dst = dir / "dst";
  for (int i = 0; i < 1500; ++i)
    write_file(src / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), std::string(200 + i, 'x'));
  fs::create_directories(dst);
  testing::BindMount bind(dst, dir / "bound");
  ASSERT_TRUE(bind.mounted()) << bind.why_not();
  const std::string id = create_job(src, dst);
  const std::string config = read_file(home.config());
  const std::string quoted = "\"" + dst.string() + "\"";
  ASSERT_NE(config.find(quoted), std::string::npos);

  for (const bool through_bind : {false, true}) {
    SCOPED_TRACE(through_bind ? "through the bind mount" : "by the same path");
    // The second data folder holds the same job, into the same folder or
    // into the bind mount of it.
    testing::TempDir other;
    std::string second = config;
    if (through_bind) second.replace(second.find(quoted), quoted.size(), "\"" + (dir / "bound").string() + "\"");
    write_file(other.path() / "MossGrove" / "config.json", second);
    for (const auto& entry : fs::directory_iterator(dst)) fs::remove_all(entry.path());

    auto held = DestinationLock::acquire(dst, {});
    ASSERT_TRUE(held && *held);
    struct Run {
      fs::path out, err;
      UniqueFd out_fd, err_fd;
      std::unique_ptr<testing::ChildProcess> child;
    };
    std::vector<Run> runs(2);
    const fs::path bases[] = {home.base(), other.path()};
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      r.out = other.path() / ("run" + std::to_string(i) + ".out");
      r.err = other.path() / ("run" + std::to_string(i) + ".err");
      r.out_fd.reset(::open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      r.err_fd.reset(::open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      r.child = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{invoker.string(), "start_backup", json({{"jobId", id}}).dump()}, r.out_fd.get(),
          std::vector<std::string>{"XDG_CONFIG_HOME=" + bases[i].string()}, r.err_fd.get());
      ASSERT_TRUE(r.child->started());
      // Each run waits for the folder before it writes a byte.
      EXPECT_TRUE(testing::eventually([&] { return read_file(r.err).find(kDestinationBusyPrefix) != std::string::npos; }))
          << read_file(r.err);
    }
    EXPECT_TRUE(fs::is_empty(dst));
    held->reset();
    for (Run& r : runs) {
      EXPECT_EQ(r.child->wait(), 0);
      const std::string out = read_file(r.out), err = read_file(r.err);
      EXPECT_EQ(err.find("backup-error"), std::string::npos) << err;
      EXPECT_NE(out.find(R"({"ok":null})"), std::string::npos) << out << err;
    }
    const BackupManifest manifest = load_manifest(dst);
    EXPECT_EQ(manifest.size(), 1500u);
    auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ((*verified)["verifiedOk"], 1500);
  }
}

// Two data folders (two users, or HOME set otherwise) with jobs of different
// sources into one folder: the second job never takes the first one's backup
// for its own, neither to run nor to verify or restore; its refusal names the
// folder and the first job's source. The same source set up again as a new
// job (a reinstall) takes the backup back.
TEST_F(BackupRun, AJobOfAnotherDataFolderNeverTakesTheBackupForItsOwn) {
  const fs::path invoker = fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke";
  const fs::path first = dir / "first", second = dir / "second", dst = dir / "dst";
  for (int i = 0; i < 30; ++i) write_file(first / ("f" + std::to_string(i)), "first " + std::to_string(i));
  for (int i = 0; i < 20; ++i) write_file(second / ("g" + std::to_string(i)), "second " + std::to_string(i));
  const std::string id = create_job(first, dst);
  ASSERT_TRUE(start(id));
  const std::string config = read_file(home.config());
  const auto other_data_folder = [&](const std::string& new_id, const fs::path& source) {
    auto folder = std::make_unique<testing::TempDir>();
    std::string text = config;
    text.replace(text.find(id), id.size(), new_id);
    const std::string quoted = "\"" + first.string() + "\"";
    text.replace(text.find(quoted), quoted.size(), "\"" + source.string() + "\"");
    write_file(folder->path() / "MossGrove" / "config.json", text);
    return folder;
  };
  const auto invoke = [&](const fs::path& base, const std::string& command, const std::string& job_id) {
    return run_command("XDG_CONFIG_HOME='" + base.string() + "' " + invoker.string() + " " + command + " '" +
                       json({{"jobId", job_id}, {"restoreTo", (dir / "out").string()}}).dump() + "' 2>/dev/null");
  };

  const std::string other_id = "0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";
  const auto other = other_data_folder(other_id, second);
  const std::string owned = destination_owned_text(dst.string(), {id, "Docs", first.string()});
  for (const char* command : {"start_backup", "verify_backup", "start_restore"}) {
    SCOPED_TRACE(command);
    const std::string out = invoke(other->path(), command, other_id);
    EXPECT_NE(out.find(json({{"error", owned}}).dump()), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(dst / "g0"));
  EXPECT_FALSE(fs::exists(dir / "out"));
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["total"], 30);
  EXPECT_EQ((*verified)["verifiedOk"], 30);

  // Set up again after a reinstall: a new job of the same source.
  const std::string new_id = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
  const auto reinstalled = other_data_folder(new_id, first);
  write_file(first / "f30", "added after the reinstall");
  const std::string out = invoke(reinstalled->path(), "start_backup", new_id);
  EXPECT_NE(out.find(R"({"ok":null})"), std::string::npos) << out;
  EXPECT_EQ(read_file(dst / "f30"), "added after the reinstall");
  auto owner = read_destination_owner(dst);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->job_id, new_id);
}

// The configuration of this test's data folder copied into another data
// folder, with the job's id and source replaced.
std::unique_ptr<testing::TempDir> other_data_folder(const std::string& config, const std::string& id,
                                                    const std::string& new_id, const fs::path& source,
                                                    const fs::path& new_source) {
  auto folder = std::make_unique<testing::TempDir>();
  std::string text = config;
  text.replace(text.find(id), id.size(), new_id);
  const std::string quoted = "\"" + source.string() + "\"";
  text.replace(text.find(quoted), quoted.size(), "\"" + new_source.string() + "\"");
  write_file(folder->path() / "MossGrove" / "config.json", text);
  return folder;
}

// A command of the separate program, run with the data folder under `base`
// on the computer whose machine id is in `machine_id_file` (this one's
// stand-in where none is given).
std::string invoke_elsewhere(const fs::path& base, const std::string& command, const json& args,
                             const std::optional<fs::path>& machine_id_file = std::nullopt) {
  const fs::path invoker = fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke";
  std::string env = "XDG_CONFIG_HOME='" + base.string() + "' ";
  if (machine_id_file) env += "MOSSGROVE_TEST_MACHINE_ID_FILE='" + machine_id_file->string() + "' ";
  return run_command(env + invoker.string() + " " + command + " '" + args.dump() + "' 2>/dev/null");
}

// Two computers with one user name back up the same "~/Documents" to one
// drive: the second computer's job, new or copied from the first with its
// id, takes nothing of the first one's backup (no run, verification or
// restore), and is told which computer's backup it is. The same source set
// up again on the first computer (a reinstall) takes it back.
TEST_F(BackupRun, AJobOnAnotherComputerNeverTakesTheBackupOfTheSameSource) {
  const fs::path src = dir / "Documents", dst = dir / "drive/backup";
  const fs::path first_computer = dir / "first-machine-id", second_computer = dir / "second-machine-id";
  write_file(first_computer, std::string(32, '1') + "\n");
  write_file(second_computer, std::string(32, '2') + "\n");
  const char* variable = "MOSSGROVE_TEST_MACHINE_ID_FILE";
  ASSERT_EQ(::setenv(variable, first_computer.c_str(), 1), 0);
  struct Unset {
    const char* name;
    ~Unset() { ::unsetenv(name); }
  } unset{variable};
  for (int i = 0; i < 4; ++i) write_file(src / ("f" + std::to_string(i)), "first computer " + std::to_string(i));
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));
  const std::string config = read_file(home.config());
  const std::string manifest = read_file(dst / MANIFEST_FILE_NAME), record = read_file(dst / OWNER_FILE_NAME);
  auto owner = read_destination_owner(dst);
  ASSERT_TRUE(owner && *owner);
  const std::string refusal = other_computer_text(dst.string(), **owner);
  EXPECT_NE(refusal.find((*owner)->host_name), std::string::npos);

  write_file(src / "f0", "the second computer's own, longer file");
  for (const std::string& second_id : {std::string("0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e"), id}) {
    SCOPED_TRACE(second_id);
    const auto second = other_data_folder(config, id, second_id, src, src);
    for (const char* command : {"start_backup", "verify_backup", "start_restore"}) {
      SCOPED_TRACE(command);
      const std::string out = invoke_elsewhere(
          second->path(), command, {{"jobId", second_id}, {"restoreTo", (dir / "out").string()}}, second_computer);
      EXPECT_NE(out.find(json({{"error", refusal}}).dump()), std::string::npos) << out;
    }
  }
  EXPECT_EQ(read_file(dst / MANIFEST_FILE_NAME), manifest);
  EXPECT_EQ(read_file(dst / OWNER_FILE_NAME), record);
  EXPECT_EQ(read_file(dst / "f0"), "first computer 0");
  EXPECT_FALSE(fs::exists(dir / "out"));

  const std::string new_id = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
  const auto reinstalled = other_data_folder(config, id, new_id, src, src);
  const std::string out = invoke_elsewhere(reinstalled->path(), "start_backup", {{"jobId", new_id}}, first_computer);
  EXPECT_NE(out.find(R"({"ok":null})"), std::string::npos) << out;
  EXPECT_EQ(read_file(dst / "f0"), "the second computer's own, longer file");
}

// A backup folder from before the owner record (a manifest, no record) is
// taken only by a job that shows it is its own: a job of another source from
// another data folder is refused to run, verify and restore, and writes no
// record; the same source set up again is taken while every listed file is
// found at its size; the job whose history has runs there is taken whatever
// its files became, and its run writes the record.
TEST_F(BackupRun, ABackupFromBeforeTheOwnerRecordIsTakenOnlyByAJobThatShowsItIsItsOwn) {
  const fs::path first = dir / "first", second = dir / "second", dst = dir / "dst";
  for (int i = 0; i < 3; ++i) write_file(first / ("f" + std::to_string(i)), "first " + std::to_string(i));
  for (int i = 0; i < 2; ++i) write_file(second / ("g" + std::to_string(i)), "second " + std::to_string(i));
  const std::string id = create_job(first, dst);
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(fs::remove(dst / OWNER_FILE_NAME));
  const std::string config = read_file(home.config());
  const json where = {{"restoreTo", (dir / "out").string()}};
  const auto args = [&](const std::string& job_id) {
    json a = where;
    a["jobId"] = job_id;
    return a;
  };

  const std::string other_id = "0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";
  const auto other = other_data_folder(config, id, other_id, first, second);
  const std::string refusal = json({{"error", unproven_backup_text(dst.string())}}).dump();
  for (const char* command : {"start_backup", "verify_backup", "start_restore"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(invoke_elsewhere(other->path(), command, args(other_id)).find(refusal), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dst / "g0"));
  EXPECT_FALSE(fs::exists(dst / OWNER_FILE_NAME));
  EXPECT_FALSE(fs::exists(dir / "out"));

  const std::string new_id = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
  const auto reinstalled = other_data_folder(config, id, new_id, first, first);
  std::string out = invoke_elsewhere(reinstalled->path(), "verify_backup", args(new_id));
  EXPECT_NE(out.find("\"verifiedOk\":3"), std::string::npos) << out;
  write_file(first / "f0", "first 0, grown since");
  out = invoke_elsewhere(reinstalled->path(), "verify_backup", args(new_id));
  EXPECT_NE(out.find(refusal), std::string::npos) << out;

  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["total"], 3);
  ASSERT_TRUE(start(id));
  auto owner = read_destination_owner(dst);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->job_id, id);
  EXPECT_EQ(read_file(dst / "f0"), "first 0, grown since");
}

// A manifest that cannot be read is kept aside by the next run, which says
// so in a warning and writes a new manifest.
TEST_F(BackupRun, ADamagedManifestIsKeptAsideAndMadeAgain) {
  const fs::path src = dir / "src", dst = dir / "dst";
  for (int i = 0; i < 5; ++i) write_file(src / ("f" + std::to_string(i)), "file " + std::to_string(i));
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));
  const std::string damaged = read_file(dst / MANIFEST_FILE_NAME) + std::string(100, '#');
  write_file(dst / MANIFEST_FILE_NAME, damaged);
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["status"], "success");
  EXPECT_EQ(last_complete()["filesCopied"].get<int>() + last_complete()["filesSkipped"].get<int>(), 5);
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dst))
    if (entry.path().filename().string().starts_with(kKeptManifestPrefix)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), damaged);
  EXPECT_EQ(load_manifest(dst).size(), 5u);
  bool warned = false;
  for (const auto& warning : sink.named("backup-warning")) {
    const std::string message = warning.payload["message"];
    warned = warned || message.find(kept[0].string()) != std::string::npos;
  }
  EXPECT_TRUE(warned);
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["verifiedOk"], 5);
  // The kept manifest is no file of the backup: a restore leaves it out.
  ASSERT_TRUE(dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}}));
  EXPECT_EQ(testing::tree(dir / "back").size(), 5u);
}

// Without a readable manifest nothing vouches for a copy: one damaged in
// place (same size, same time) is copied again, whether stored plain or
// compressed, and only a copy that holds the source's bytes is kept.
TEST_F(BackupRun, WithoutAReadableManifestACopyDamagedInPlaceIsCopiedAgain) {
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "notes.txt", std::string(64, 'n'));
  write_file(src / "photo.jpg", std::string(48, 'p'));
  write_file(src / "good.txt", std::string(32, 'g'));
  const std::string id = create_job(src, dst);
  edit_job(id, [](BackupJob& j) { j.compression = true; });
  ASSERT_TRUE(start(id));
  ASSERT_EQ(last_complete()["filesCopied"], 3);
  // Damaged where they lie: a byte changed, size and time kept.
  for (const fs::path& stored : {dst / "notes.txt.zst", dst / "photo.jpg"}) {
    struct stat st{};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0) << stored;
    std::string bytes = read_file(stored);
    bytes[bytes.size() / 2] ^= 0x5a;
    write_file(stored, bytes);
    testing::set_mtime(stored, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  const std::string manifest = read_file(dst / MANIFEST_FILE_NAME);
  write_file(dst / MANIFEST_FILE_NAME, manifest.substr(0, manifest.size() / 2));

  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 2);
  EXPECT_EQ(last_complete()["filesSkipped"], 1);
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["verifiedOk"], 3);
  EXPECT_EQ((*verified)["mismatched"], 0);
  ASSERT_TRUE(dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}}));
  EXPECT_EQ(testing::tree(dir / "back"), testing::tree(src));
  // The next run finds everything current.
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["filesCopied"], 0);
}

// A FAT drive through fusefat refuses every chmod (ENOSYS) and ':' in a name
// (EPERM): the run asks it for no bits it cannot keep, its records included,
// and stores the file whose name the drive refuses under a name of its own.
TEST_F(BackupRun, AFatDriveThatRefusesEveryChmodTakesTheWholeBackup) {
  testing::FuseDrive drive(testing::FuseDrive::Kind::Fat, dir / "fat.img", dir / "fat");
  if (!drive.ready()) GTEST_SKIP() << drive.why_not();
  const fs::path src = dir / "src", dst = drive.path() / "backup";
  write_file(src / "a:b.txt", "colon");
  write_file(src / "docs" / "plan.txt", "plan");
  ASSERT_EQ(::chmod((src / "docs" / "plan.txt").c_str(), 0640), 0);
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["status"], "success") << last_complete().dump();
  EXPECT_EQ(last_complete()["filesCopied"], 2);
  EXPECT_TRUE(fs::exists(dst / OWNER_FILE_NAME));
  ASSERT_TRUE(start(id));
  EXPECT_EQ(last_complete()["status"], "success") << last_complete().dump();
  EXPECT_EQ(last_complete()["filesCopied"], 0);
  ASSERT_TRUE(dispatcher.invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "back").string()}}));
  EXPECT_EQ(testing::tree(dir / "back"), testing::tree(src));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "back" / "docs" / "plan.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A restore or a verification of a backup folder while a run holds it (here
// waiting for the answer to its ransomware warning, copies unwritten) is
// refused with a text that says why; neither reads a backup half rewritten.
TEST_F(BackupRun, RestoreAndVerifyDuringARunAreRefused) {
  const fs::path src = dir / "src", dst = dir / "dst";
  for (int i = 0; i < 50; ++i) write_file(src / ("f" + std::to_string(i)), "first " + std::to_string(i));
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));
  for (int i = 0; i < 50; ++i) write_file(src / ("f" + std::to_string(i)), "second, longer " + std::to_string(i));
  write_file(src / "b.locked", "b");
  set_protection(true);
  app.backup_env.ransomware_wait = std::chrono::seconds(60);
  auto run = start_async(id);
  ASSERT_TRUE(sink.wait_for("ransomware-warning", 1, std::chrono::seconds(60)));

  ASSERT_NO_FATAL_FAILURE(expect_restore_and_verify_refused(id, dst));

  ASSERT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "proceed"}}));
  ASSERT_TRUE(run.get());
  auto verified = dispatcher.invoke("verify_backup", {{"jobId", id}});
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ((*verified)["verifiedOk"], 51);
}

// Where the destination's file system takes no lock on a folder, the lock
// file that stands in for it has the same two sides: a restore or a
// verification is refused while a run holds it, and readers share it.
TEST_F(BackupRun, TheStandInLockKeepsReadersFromARunsDestination) {
  const fs::path src = dir / "src", dst = dir / "dst";
  write_file(src / "a.txt", "a");
  const std::string id = create_job(src, dst);
  ASSERT_TRUE(start(id));
  ::setenv("MOSSGROVE_TEST_NO_FOLDER_LOCKS", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("MOSSGROVE_TEST_NO_FOLDER_LOCKS"); }
  } unset;
  {
    auto run = DestinationLock::acquire(dst, {});
    ASSERT_TRUE(run && *run) << (run ? "" : run.error());
    ASSERT_NO_FATAL_FAILURE(expect_restore_and_verify_refused(id, dst));
  }
  auto reader = DestinationLock::try_shared(dst);
  ASSERT_TRUE(reader && *reader);
  auto another = DestinationLock::try_shared(dst);
  EXPECT_TRUE(another && *another);
  CancelHandle cancel;
  std::atomic<bool> waited = false;
  auto run = std::async(std::launch::async,
                        [&] { return DestinationLock::acquire(dst, cancel.get_token(), [&] { waited = true; }); });
  for (int i = 0; i < 2000 && !waited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(waited);
  cancel.request_stop();
  auto gave_up = run.get();
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);
}

// With both copies of the drive records damaged, a destination that holds
// no manifest although the job's history shows backups made there is most
// likely the empty mount folder of a drive that is away: nothing is written
// to it. A job that never wrote there still makes its first backup.
TEST_F(BackupRun, WithTheDriveRecordsDamagedAnEmptyFolderWhereBackupsWereIsRefused) {
  const fs::path src = dir / "src", drive = dir / "drive";
  write_file(src / "a.txt", "a");
  const std::string id = create_job(src, drive);
  ASSERT_TRUE(start(id));
  for (const auto& entry : fs::directory_iterator(drive)) fs::remove_all(entry.path());
  for (const char* name : {"destinations.json", "destinations.json.bak"}) write_file(home.data() / name, "{[");
  auto refused = start(id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with(
      backup_missing_text("", drive.string()).substr(1)))
      << refused.error();
  EXPECT_TRUE(fs::is_empty(drive));

  const std::string fresh = create_job(src, dir / "new-drive");
  fs::create_directories(dir / "new-drive");
  ASSERT_TRUE(start(fresh));
  EXPECT_EQ(read_file(dir / "new-drive" / "a.txt"), "a");
}

// A lock that cannot be taken refuses the run with a text that names it: a
// folder or a dangling link in the lock file's place (the link is not
// followed: nothing is made where it points), or a data folder that cannot be
// written.
TEST_F(BackupRun, ALockThatCannotBeTakenRefusesTheRun) {
  write_file(dir / "src/a.txt", "a");
  const std::string id = create_job(dir / "src", dir / "dst");
  const fs::path lock = home.data() / ("running-" + id + ".lock");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  };
  std::optional<testing::BindMount> read_only;
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(lock); }, lock.string() + ": Is a directory (os error 21)"},
      {"a dangling link", [&] { fs::create_symlink(dir / "elsewhere.lock", lock); },
       lock.string() + ": the lock file is a link"},
      {"a read-only data folder",
       [&] {
         read_only.emplace(home.data(), home.data(), true);
         ASSERT_TRUE(read_only->mounted()) << read_only->why_not();
       },
       lock.string() + ": Read-only file system (os error 30)"},
  };
  for (const auto& c : cases) {
    c.plant();
    auto refused = start(id);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), std::string(kLockUnavailablePrefix) + c.reason) << c.name;
    EXPECT_FALSE(fs::exists(dir / "dst" / "a.txt")) << c.name;
    read_only.reset();
    fs::remove_all(lock);
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere.lock"));
}

// ---------------------------------------------------------------------------
// The other commands.

TEST_F(BackupRun, StartAllRunsEnabledJobsSkipsDisabledAndStampsOnlyLastBackup) {
  write_file(dir / "one/a.txt", "a");
  write_file(dir / "two/b.txt", "b");
  const std::string one = create_job(dir / "one", dir / "d1");
  const std::string off = create_job(dir / "two", dir / "d2");
  const std::string two = create_job(dir / "two", dir / "d3");
  edit_job(off, [](BackupJob& j) { j.enabled = false; });
  ASSERT_TRUE(dispatcher.invoke("start_all_backups", json::object()));
  EXPECT_TRUE(fs::exists(dir / "d1/a.txt"));
  EXPECT_FALSE(fs::exists(dir / "d2"));
  EXPECT_TRUE(fs::exists(dir / "d3/b.txt"));
  EXPECT_EQ(job(one).last_backup, job(two).last_backup);
  EXPECT_FALSE(job(one).last_backup_type.has_value());
  EXPECT_FALSE(job(off).last_backup.has_value());
  auto keys = app.operations.keys();
  EXPECT_TRUE(keys->empty());

  // A job whose run another command holds is passed over, not run twice.
  CancelHandle other;
  ASSERT_TRUE(*app.operations.try_register(one, other));
  fs::remove_all(dir / "d1");
  ASSERT_TRUE(dispatcher.invoke("start_all_backups", json::object()));
  EXPECT_FALSE(fs::exists(dir / "d1"));
  (void)app.operations.remove(one);

  edit_job(one, [](BackupJob& j) { j.enabled = false; });
  edit_job(two, [](BackupJob& j) { j.enabled = false; });
  auto none = dispatcher.invoke("start_all_backups", json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No enabled backup jobs");
}

TEST_F(BackupRun, BackupAllRunsEveryJobAndNamesEachThatFailed) {
  write_file(dir / "good/a.txt", "a");
  const std::string broken = create_job(dir / "good", std::nullopt);
  const std::string missing = create_job(dir / "missing", dir / "d-missing");
  const std::string good = create_job(dir / "good", dir / "d-good");
  edit_job(broken, [](BackupJob& j) { j.name = "No place"; });
  edit_job(missing, [](BackupJob& j) { j.name = "Gone"; });
  auto r = dispatcher.invoke("start_all_backups", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("No place: ") + kNoDestinationText + "\n\nGone: " +
                           source_not_found_text((dir / "missing").string()));
  // The failures stopped nothing: the last job ran and was stamped.
  EXPECT_EQ(read_file(dir / "d-good/a.txt"), "a");
  EXPECT_TRUE(job(good).last_backup.has_value());
  EXPECT_FALSE(job(broken).last_backup.has_value());
  EXPECT_FALSE(job(missing).last_backup.has_value());
}

TEST_F(BackupRun, CommandRefusalsAndCancelWithoutARun) {
  auto r = start("no-such-job");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Job not found");
  write_file(dir / "src/a.txt", "a");
  const std::string id = create_job(dir / "src", dir / "dst");
  edit_job(id, [](BackupJob& j) { j.enabled = false; });
  r = start(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Job is disabled");
  EXPECT_TRUE(dispatcher.invoke("cancel_backup", {{"jobId", id}}));
  EXPECT_TRUE(dispatcher.invoke("cancel_all_backups", json::object()));
  EXPECT_TRUE(dispatcher.invoke("ransomware_acknowledge", {{"jobId", id}, {"action", "abort"}}));
  EXPECT_TRUE(sink.events().empty());
}

// The built command-line invoker backs up a job made with create_job, and the
// verification then finds every file intact.
TEST_F(BackupRun, InvokerBacksUpAndVerifies) {
  const fs::path invoker = fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke";
  ASSERT_TRUE(fs::exists(invoker));
  write_file(dir / "src/a.txt", "a");
  write_file(dir / "src/deep/b.txt", std::string(10000, 'b'));
  auto invoke = [&](const std::string& command, const json& args) {
    const std::string out = run_command(invoker.string() + " " + command + " '" + args.dump() + "' 2>/dev/null");
    return json::parse(out);
  };
  const json created =
      invoke("create_job", {{"name", "Docs"}, {"sourcePath", (dir / "src").string()},
                            {"destinationPath", (dir / "dst").string()}});
  const std::string id = created["ok"]["id"];
  EXPECT_EQ(invoke("start_backup", {{"jobId", id}, {"backupType", "auto"}}).dump(), R"({"ok":null})");
  const json verified = invoke("verify_backup", {{"jobId", id}});
  EXPECT_EQ(verified["ok"]["total"], 2);
  EXPECT_EQ(verified["ok"]["verifiedOk"], 2);
}

// A restore whose error names a file by bytes that are not UTF-8 (Latin-1
// "caf\xE9.txt", with a folder in its place in the target): the invoker's
// writer failed on the event and answered with a JSON exception instead.
TEST_F(BackupRun, InvokerWritesEventsNamingFilesByBytesThatAreNotUtf8) {
  const fs::path invoker = fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke";
  const std::string name = "caf\xE9.txt";
  write_file(dir / "src" / name, "cafe");
  write_file(dir / "target" / name / "inside.txt", "in the way");
  const std::string id = create_job(dir / "src", dir / "dst");
  auto invoke = [&](const std::string& command, const json& args) {
    return run_command(invoker.string() + " " + command + " '" + args.dump() + "' 2>&1");
  };
  ASSERT_NE(invoke("start_backup", {{"jobId", id}}).find(R"({"ok":null})"), std::string::npos);
  const std::string out = invoke("start_restore", {{"jobId", id}, {"restoreTo", (dir / "target").string()},
                                                   {"conflictResolution", "overwrite_all"}});
  std::istringstream lines(out);
  std::vector<json> written;
  for (std::string line; std::getline(lines, line);) {
    auto parsed = json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    written.push_back(parsed);
  }
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back().dump(), R"({"ok":null})");
  auto complete = std::find_if(written.begin(), written.end(),
                               [](const json& j) { return j.value("event", "") == "restore-complete"; });
  ASSERT_NE(complete, written.end()) << out;
  const std::string message = (*complete)["payload"]["errorMessages"].at(0);
  EXPECT_NE(message.find("caf\xEF\xBF\xBD.txt"), std::string::npos) << message;
}

// Backups started at once from separate processes each keep their history
// record and their stamp; a job held by another process is not run again.
TEST_F(BackupRun, InvokersInSeparateProcessesLoseNothingAndNeverOverlap) {
  const fs::path invoker = fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove-invoke";
  std::vector<std::string> ids;
  std::string script;
  for (int i = 0; i < 8; ++i) {
    const fs::path src = dir / ("src" + std::to_string(i));
    write_file(src / "a.txt", "a" + std::to_string(i));
    ids.push_back(create_job(src, dir / ("dst" + std::to_string(i))));
    script += invoker.string() + " start_backup '" + json({{"jobId", ids.back()}}).dump() + "' >/dev/null 2>&1 &\n";
  }
  write_file(dir / "start-all.sh", script + "wait\n");
  run_command("sh " + (dir / "start-all.sh").string());
  for (const auto& id : ids) {
    EXPECT_EQ(history(id).size(), 1u) << id;
    EXPECT_TRUE(job(id).last_backup.has_value()) << id;
  }

  const pid_t holder = testing::hold_in_child(ids[0]);
  ASSERT_GT(holder, 0);
  const std::string answer =
      run_command(invoker.string() + " start_backup '" + json({{"jobId", ids[0]}}).dump() + "' 2>/dev/null");
  testing::kill_child(holder);
  EXPECT_EQ(json::parse(answer).dump(), R"({"error":"A backup of this job is already running"})");
  EXPECT_EQ(history(ids[0]).size(), 1u);
}

}  // namespace
// "Verify after backup" reaches the run (it once stopped at the editor).
TEST(BackupRunOptionsOfAJob, CarryVerifyAfterBackup) {
  for (const bool on : {false, true}) {
    BackupJob job;
    job.id = "j";
    job.verify_after_backup = on;
    EXPECT_EQ(backup_run_options(job, "manual", AppConfig{}).verify_after_backup, on);
  }
}

}  // namespace mossgrove
