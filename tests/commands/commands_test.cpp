// The command bodies that wire the engine and the triggers to the dispatcher.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

#include "commands/dispatcher.h"
#include "store/config.h"
#include "fakes/data_home.h"
#include "fakes/recording_sink.h"
#include "engine/manifest.h"
#include "engine/restore.h"
#include "store/history.h"
#include "support/rfc3339.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Job folders lie below `files`, apart from the data home that holds the configuration and the
// history.
class CommandsTest : public ::testing::Test {
 protected:
  // Without a destination the argument is an explicit null, which makes a job with no local
  // folder. The check is EXPECT because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  std::string create(const fs::path& source, std::optional<fs::path> destination) {
    json args = {{"name", "Job"}, {"sourcePath", source.string()}};
    args["destinationPath"] = destination ? json(destination->string()) : json(nullptr);
    auto r = d.invoke("create_job", args);
    EXPECT_TRUE(r) << r.error();
    return (*r)["id"];
  }

  // Changes the stored job directly, past the checks of update_job. An id that matches no job
  // changes nothing and still passes, and a failed ASSERT leaves this helper but not the calling
  // test.
  void edit(const std::string& id, const std::function<void(BackupJob&)>& change) {
    ASSERT_TRUE(update_config([&](AppConfig& c) -> Result<bool> {
      for (auto& j : c.jobs)
        if (j.id == id) change(j);
      return true;
    }));
  }

  DataHome home;
  TempDir files;
  RecordingSink sink;
  AppState app{sink};
  Dispatcher d{app};
};

TEST_F(CommandsTest, JobLookupsFailForUnknownIds) {
  for (const char* command : {"verify_backup", "estimate_backup", "list_backup_versions", "start_watching_job",
                              "start_scheduler", "start_restore", "verify_encryption_password",
                              "set_encryption_password"}) {
    // One set of arguments serves the whole list, so commands that take no password must ignore
    // the extra key.
    auto r = d.invoke(command, {{"jobId", "nobody"}, {"password", "pw"}});
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), "Job not found") << command;
  }
}

// A pattern the run cannot compile would fail every later run of the job.
TEST_F(CommandsTest, UpdateJobRefusesExclusionPatternsThatDoNotCompile) {
  const std::string id = create(files / "src", files / "dst");
  auto job = d.invoke("get_job", {{"jobId", id}}).value();
  // The second pattern opens a bracket that is never closed. One such pattern is enough to refuse
  // the job, although "*.log" is valid.
  job["exclusion_patterns"] = {"*.log", "[abc*.tmp"};
  auto refused = d.invoke("update_job", {{"job", job}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid exclusion pattern '[abc*.tmp': ")) << refused.error();
  // The refusal covers the whole update: the stored job keeps its earlier patterns, without
  // "*.log" being taken over.
  EXPECT_NE(d.invoke("get_job", {{"jobId", id}}).value()["exclusion_patterns"], job["exclusion_patterns"]);
  // With the bracket closed the same list is accepted and reads back unchanged.
  job["exclusion_patterns"] = {"*.log", "[abc]*.tmp"};
  ASSERT_TRUE(d.invoke("update_job", {{"job", job}}));
  EXPECT_EQ(d.invoke("get_job", {{"jobId", id}}).value()["exclusion_patterns"], job["exclusion_patterns"]);
}

TEST_F(CommandsTest, VerificationEstimateAndVersions) {
  write_file(files / "src" / "a.txt", "alpha");
  // A job without a local folder is an error for verification, but for the list of versions it
  // just means an empty answer.
  const std::string cloud_only = create(files / "src", std::nullopt);
  EXPECT_EQ(d.invoke("verify_backup", {{"jobId", cloud_only}}).error(), "No local backup destination");
  EXPECT_EQ(d.invoke("list_backup_versions", {{"jobId", cloud_only}})->dump(), "[]");
  EXPECT_TRUE(*app.operations.empty());

  const std::string id = create(files / "src", files / "dst");
  auto estimate = d.invoke("estimate_backup", {{"jobId", id}});
  ASSERT_TRUE(estimate) << estimate.error();
  // "alpha" is 5 bytes and the destination does not exist yet, so the one file counts in the
  // totals and also as still to copy. Comparing the text fixes the key names and their order too.
  EXPECT_EQ(estimate->dump(), R"({"totalFiles":1,"totalBytes":5,"filesToCopy":1,"bytesToCopy":5})");
  // No manifest yet: the verification fails and leaves no registration behind.
  EXPECT_FALSE(d.invoke("verify_backup", {{"jobId", id}}));
  EXPECT_TRUE(*app.operations.empty());
  // A verification already registered for the job refuses a second one.
  ASSERT_TRUE(*app.operations.try_register(RunningOperations::verify_key(id), CancelHandle{}));
  EXPECT_EQ(d.invoke("verify_backup", {{"jobId", id}}).error(), "A verification of this job is already running");
  // That remove succeeds shows the refused call left the other verification's registration alone.
  ASSERT_TRUE(app.operations.remove(RunningOperations::verify_key(id)));

  // Versions are listed by their path below .versions, so the subfolder "b" and the time suffix
  // stay in the name.
  write_file(files / "dst" / ".versions" / "b" / "a.txt.2026-01-01_000000", "old");
  write_file(files / "dst" / ".versions" / "a.txt.2026-01-02_000000", "old");
  EXPECT_EQ(d.invoke("list_backup_versions", {{"jobId", id}})->dump(),
            R"(["a.txt.2026-01-02_000000","b/a.txt.2026-01-01_000000"])");
}

TEST_F(CommandsTest, WatcherCommands) {
  fs::create_directories(files / "src");
  const std::string id = create(files / "src", files / "dst");
  // A new job has automatic sync off, and the command refuses it until the stored job is changed.
  EXPECT_EQ(d.invoke("start_watching_job", {{"jobId", id}}).error(), "Auto-sync is not enabled for this job");
  edit(id, [](BackupJob& j) { j.auto_sync = true; });
  ASSERT_TRUE(d.invoke("start_watching_job", {{"jobId", id}}));
  ASSERT_TRUE(d.invoke("start_watching_job", {{"jobId", id}}));  // replaces, does not fail
  // Two starts leave one entry for the job, not two.
  EXPECT_EQ(d.invoke("get_watching_jobs", nullptr)->dump(), "[\"" + id + "\"]");
  ASSERT_TRUE(d.invoke("stop_watching_job", {{"jobId", id}}));
  EXPECT_EQ(d.invoke("get_watching_jobs", nullptr)->dump(), "[]");
  // Stopping is not an error when nothing is watched, even for an id that no job has.
  ASSERT_TRUE(d.invoke("stop_watching_job", {{"jobId", "nobody"}}));
  // start_all_watchers picks up enabled jobs with automatic sync only.
  const std::string other = create(files / "src", files / "dst2");
  // Automatic sync is on but the job is disabled, so this job must be missing from the list below
  // while the first one is in it.
  edit(other, [](BackupJob& j) {
    j.auto_sync = true;
    j.enabled = false;
  });
  ASSERT_TRUE(d.invoke("start_all_watchers", nullptr));
  EXPECT_EQ(d.invoke("get_watching_jobs", nullptr)->dump(), "[\"" + id + "\"]");
  // Ends the watcher that start_all_watchers began, before the fixture takes its folders away.
  ASSERT_TRUE(d.invoke("stop_watching_job", {{"jobId", id}}));
}

TEST_F(CommandsTest, SchedulerCommands) {
  const std::string id = create(files / "src", files / "dst");
  EXPECT_EQ(d.invoke("start_scheduler", {{"jobId", id}}).error(), "Schedule not enabled");
  edit(id, [](BackupJob& j) { j.schedule.enabled = true; });
  ASSERT_TRUE(d.invoke("start_scheduler", {{"jobId", id}}));
  // Asks the registry itself, as the command's success alone would not show that a scheduler is
  // held for the job.
  EXPECT_TRUE(*app.schedulers.contains(id));
  ASSERT_TRUE(d.invoke("stop_scheduler", {{"jobId", id}}));
  EXPECT_FALSE(*app.schedulers.contains(id));
  // The second stop finds no scheduler and still succeeds, so callers need not ask first.
  ASSERT_TRUE(d.invoke("stop_scheduler", {{"jobId", id}}));
}

TEST_F(CommandsTest, EncryptionPasswordAndRestoreCommands) {
  // The backed-up file is written by hand with no backup run and no manifest; the restore at the
  // end has to manage with that.
  write_file(files / "dst" / "a.txt", "alpha");
  const std::string id = create(files / "src", files / "dst");
  // A job without a password gives an error, whereas a wrong password below is a normal answer of
  // false.
  EXPECT_EQ(d.invoke("verify_encryption_password", {{"jobId", id}, {"password", "x"}}).error(),
            "No encryption password set");
  ASSERT_TRUE(d.invoke("set_encryption_password", {{"jobId", id}, {"password", "Correct Horse"}}));
  EXPECT_EQ(*d.invoke("verify_encryption_password", {{"jobId", id}, {"password", "Correct Horse"}}), true);
  // Differs from the set password in letter case alone.
  EXPECT_EQ(*d.invoke("verify_encryption_password", {{"jobId", id}, {"password", "correct horse"}}), false);
  const std::string stored = read_file(home.config());
  // The password must not appear in clear anywhere in the saved configuration.
  EXPECT_EQ(stored.find("Correct Horse"), std::string::npos);

  // With no restore running, cancelling answers null and is not an error.
  EXPECT_TRUE(d.invoke("cancel_restore", {{"jobId", id}})->is_null());
  // A restore of the job that is running already is refused, keeps its
  // registration, and is the one cancel_restore reaches.
  CancelHandle running;
  const std::string key = RunningOperations::restore_key(id);
  // Registering a handle by hand stands for a running restore, so the refusal can be tested
  // without timing one.
  ASSERT_TRUE(*app.operations.try_register(key, running));
  auto refused = d.invoke("start_restore", {{"jobId", id}, {"restoreTo", (files / "out").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRestoreAlreadyRunning);
  // The refusal comes before the target folder is created.
  EXPECT_FALSE(fs::exists(files / "out"));
  EXPECT_TRUE(d.invoke("cancel_restore", {{"jobId", id}})->is_null());
  // The stop request has to arrive at the handle registered above, which shows the refused call
  // did not put its own in its place.
  EXPECT_TRUE(running.stop_requested());
  // Frees the key; while it is registered the restore below would be refused as well.
  ASSERT_TRUE(app.operations.remove(key));

  auto restored = d.invoke("start_restore", {{"jobId", id}, {"restoreTo", (files / "out").string()},
                                             {"conflictResolution", "overwrite"}});
  ASSERT_TRUE(restored) << restored.error();
  // The file is read as soon as invoke returns, so invoke must not come back before the restore
  // has ended.
  EXPECT_EQ(read_file(files / "out" / "a.txt"), "alpha");
  EXPECT_TRUE(sink.wait_for("restore-complete", 1, 5s));
  EXPECT_TRUE(*app.operations.empty());
}

namespace {

// Everything below `root` as it lies on the disk: bytes, inode and the times
// of every file and folder, so that any write (also a file replaced by a
// rename, or a temporary file made and removed in a folder) shows.
std::map<std::string, std::string> disk_state(const fs::path& root) {
  // Keyed by the path relative to `root`, so comparing two maps shows added and removed entries as
  // well as changed ones. The access time is left out, because plain reading may change it.
  std::map<std::string, std::string> out;
  auto note = [&](const fs::path& p) {
    struct stat st {};
    // lstat describes a symbolic link itself and not its target. An entry that is gone by now is
    // left out of the map.
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string state = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) state += " " + read_file(p);
    out[fs::relative(p, root).string()] = state;
  };
  // The iterator yields what lies below `root` but not `root` itself, whose own times show a file
  // made and removed directly in it.
  note(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) note(e.path());
  return out;
}

}  // namespace

// The page asks for the jobs, the history and the health summary all the
// time; none of these reads may write to the data folder.
TEST_F(CommandsTest, ReadingCommandsLeaveTheDataFolderAsItWas) {
  write_file(files / "src" / "a.txt", "alpha");
  const std::string id = create(files / "src", files / "dst");
  const std::string other = create(files / "other", std::nullopt);
  edit(other, [](BackupJob& j) { j.schedule.enabled = true; });
  const fs::path history = *history_path();
  for (int i = 0; i < 5; ++i) {
    BackupRecord r;
    r.id = "r" + std::to_string(i);
    // Records 0, 2 and 4 go to `other`, 1 and 3 to `id`, so both jobs have history and the read
    // with limit 2 has more records than it may return.
    r.job_id = i % 2 ? id : other;
    r.started_at = now_rfc3339();
    r.status = "success";
    ASSERT_TRUE(add_history_record(history, r));
  }
  // The first read after a save makes the .bak copies; from then on the
  // files match them.
  (void)load_config();
  (void)load_history_records(history);
  ASSERT_TRUE(fs::exists(home.data() / "config.json.bak"));
  ASSERT_TRUE(fs::exists(home.data() / "history.json.bak"));
  // Taken after the .bak files exist, since making them is a write that would show as a
  // difference.
  const auto before = disk_state(home.base());

  const std::pair<const char*, json> reads[] = {
      {"get_jobs", nullptr},
      {"get_job", {{"jobId", id}}},
      {"get_backup_history", nullptr},
      {"get_backup_history", {{"jobId", id}}},
      {"get_backup_history", {{"limit", 2}}},
      {"get_health_summary", nullptr},
      {"get_startup_warnings", nullptr},
      {"get_desktop_notifications", nullptr},
      {"get_ransomware_protection", nullptr},
      {"get_upload_speed_limit", nullptr},
      {"get_cloud_credentials", nullptr},
      {"get_watching_jobs", nullptr},
      {"list_backup_versions", {{"jobId", id}}},
      {"estimate_backup", {{"jobId", id}}},
  };
  // The second round shows a write that a command would make only when it is called again.
  for (int round = 0; round < 2; ++round)
    for (const auto& [command, args] : reads) {
      auto r = d.invoke(command, args);
      ASSERT_TRUE(r) << command << ": " << r.error();
    }
  // Both jobs count as healthy, which shows the summary really used the records written above.
  EXPECT_EQ((*d.invoke("get_health_summary", nullptr))["healthy"], 2);
  EXPECT_EQ(disk_state(home.base()), before);
}

TEST_F(CommandsTest, QuitEndsTheProgramThroughItsHostOrSaysItCannot) {
  // A host that cannot end the program (the command-line tool) says so.
  EXPECT_EQ(d.invoke("quit_app", nullptr).error(), "This program cannot be quit from here");
  // Atomic, so the count holds even if the hook is called from another thread.
  std::atomic<int> quits = 0;
  app.request_quit = [&quits] { ++quits; };
  auto r = d.invoke("quit_app", nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // One command must call the hook exactly once.
  EXPECT_EQ(quits, 1);
}
