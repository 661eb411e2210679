// Creating, reading and changing jobs through their commands.

#include <gtest/gtest.h>

#include "engine/job_folders.h"
#include "engine/restore.h"
#include "fakes/command_fixture.h"
#include "fakes/file_helpers.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(CommandsTest, JobLookupsFailForUnknownIds) {
  for (const char* command : {"verify_backup", "estimate_backup", "list_backup_versions", "start_watching_job",
                              "start_scheduler", "start_restore", "verify_encryption_password",
                              "set_encryption_password"}) {
    auto r = d.invoke(command, {{"jobId", "nobody"}, {"password", "pw"}});
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), "Job not found") << command;
  }
}

// A pattern the run cannot compile would fail every later run of the job.
TEST_F(CommandsTest, UpdateJobRefusesExclusionPatternsThatDoNotCompile) {
  const std::string id = create(files / "src", files / "dst");
  auto job = d.invoke("get_job", {{"jobId", id}}).value();
  job["exclusion_patterns"] = {"*.log", "[abc*.tmp"};
  auto refused = d.invoke("update_job", {{"job", job}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid exclusion pattern '[abc*.tmp': ")) << refused.error();
  EXPECT_NE(d.invoke("get_job", {{"jobId", id}}).value()["exclusion_patterns"], job["exclusion_patterns"]);
  job["exclusion_patterns"] = {"*.log", "[abc]*.tmp"};
  ASSERT_TRUE(d.invoke("update_job", {{"job", job}}));
  EXPECT_EQ(d.invoke("get_job", {{"jobId", id}}).value()["exclusion_patterns"], job["exclusion_patterns"]);
}

// A destination that holds the source: the run would copy the subfolder's
// g.txt to top/docs/g.txt, over the source's own.
TEST_F(CommandsTest, ADestinationHoldingTheSourceIsRefusedAtSaveAndAtRun) {
  const fs::path top = files / "top";
  write_file(top / "docs/g.txt", "mine");
  write_file(top / "docs/docs/g.txt", "the subfolder's");
  const std::string holds = destination_holds_source_text(top.string(), (top / "docs").string());
  auto created = d.invoke("create_job", {{"name", "Docs"}, {"sourcePath", (top / "docs").string()},
                                         {"destinationPath", top.string()}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), holds);
  EXPECT_TRUE(d.invoke("get_jobs", nullptr)->empty());

  const std::string id = create(top / "docs", files / "dst");
  auto job = d.invoke("get_job", {{"jobId", id}}).value();
  job["destination_path"] = top.string();
  auto updated = d.invoke("update_job", {{"job", job}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), holds);

  // Saved so by an earlier version: the run refuses, the source untouched.
  edit(id, [&](BackupJob& j) { j.destination_path = top.string(); });
  auto run = d.invoke("start_backup", {{"jobId", id}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), holds);
  EXPECT_EQ(read_file(top / "docs/g.txt"), "mine");
  // The source itself by another spelling, and nothing made by resolving it.
  edit(id, [&](BackupJob& j) { j.destination_path = (top / "docs/x/..").string(); });
  run = d.invoke("start_backup", {{"jobId", id}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kSameFolderText);
  EXPECT_FALSE(fs::exists(top / "docs/x"));
  EXPECT_EQ(read_file(top / "docs/g.txt"), "mine");
}

TEST_F(CommandsTest, ASecondJobIntoATakenDestinationIsRefusedNamingTheFirst) {
  write_file(files / "a/one.txt", "1");
  write_file(files / "b/two.txt", "2");
  const fs::path taken = files / "backups/photos";
  const std::string a = create(files / "a", taken);
  edit(a, [](BackupJob& j) { j.name = "Photos"; });
  const std::string refusal = destination_in_use_text("Photos");
  for (const fs::path& destination : {taken, files / "backups/photos/./b", files / "backups"}) {
    SCOPED_TRACE(destination.string());
    nlohmann::json args = {{"name", "B"}, {"sourcePath", (files / "b").string()}, {"destinationPath", destination.string()}};
    auto refused = d.invoke("create_job", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
  }
  const std::string b = create(files / "b", files / "backups/b");
  auto job_b = d.invoke("get_job", {{"jobId", b}}).value();
  job_b["destination_path"] = taken.string() + "/";
  auto updated = d.invoke("update_job", {{"job", job_b}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), refusal);
  // Saving a job with its own destination is no conflict with itself.
  auto job_a = d.invoke("get_job", {{"jobId", a}}).value();
  job_a["sync_delay_secs"] = 60;
  ASSERT_TRUE(d.invoke("update_job", {{"job", job_a}}));

  // A configuration that already holds both: neither runs into the other's backup.
  edit(b, [&](BackupJob& j) { j.destination_path = taken.string(); });
  auto run_b = d.invoke("start_backup", {{"jobId", b}});
  ASSERT_FALSE(run_b);
  EXPECT_EQ(run_b.error(), refusal);
  auto run_a = d.invoke("start_backup", {{"jobId", a}});
  ASSERT_FALSE(run_a);
  EXPECT_EQ(run_a.error(), destination_in_use_text("Job"));
  EXPECT_FALSE(fs::exists(taken));
}

// Two jobs in one folder, saved so by an earlier version, share one manifest:
// a verification of one would check the other's files and a restore would
// bring them back. Both are refused as the run is; a job with a folder of its
// own still verifies and restores.
TEST_F(CommandsTest, VerifyAndRestoreRefuseAJobWhoseDestinationAnotherJobUses) {
  write_file(files / "a/one.txt", "1");
  write_file(files / "b/two.txt", "2");
  write_file(files / "c/three.txt", "3");
  const fs::path shared = files / "shared";
  const std::string a = create(files / "a", shared);
  const std::string b = create(files / "b", files / "b-backup");
  const std::string c = create(files / "c", files / "c-backup");
  edit(a, [](BackupJob& j) { j.name = "Photos"; });
  edit(b, [](BackupJob& j) { j.name = "Music"; });
  ASSERT_TRUE(d.invoke("start_backup", {{"jobId", a}}));
  ASSERT_TRUE(d.invoke("start_backup", {{"jobId", c}}));
  edit(b, [&](BackupJob& j) { j.destination_path = shared.string(); });

  struct Case {
    std::string job;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {a, destination_in_use_text("Music")},
      {b, destination_in_use_text("Photos")},
      {c, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.job);
    const fs::path out = files / ("out-" + k.job);
    auto verified = d.invoke("verify_backup", {{"jobId", k.job}});
    auto restored = d.invoke("start_restore", {{"jobId", k.job}, {"restoreTo", out.string()},
                                               {"conflictResolution", "overwrite_all"}});
    if (k.refusal) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *k.refusal);
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), *k.refusal);
      EXPECT_FALSE(fs::exists(out));
    } else {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ((*verified)["verifiedOk"], 1);
      EXPECT_EQ((*verified)["total"], 1);
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(read_file(out / "three.txt"), "3");
    }
  }
  EXPECT_TRUE(*app.operations.empty());
}

// Folders in commands are whole paths without NUL characters: a relative one
// would be resolved against the folder the program runs in. Nothing is
// stored or written for a refused one; an unknown conflict policy is refused
// naming the known ones.
TEST_F(CommandsTest, RelativeAndNulFoldersAndUnknownPoliciesAreRefused) {
  const std::string src = (files / "src").string();
  write_file(files / "src/a.txt", "a");
  const std::string nul("/tmp/a\0b", 8);
  for (const json& args : {json{{"name", "J"}, {"sourcePath", src}, {"destinationPath", "reldst"}},
                           json{{"name", "J"}, {"sourcePath", "relsrc"}, {"destinationPath", "/backups/x"}},
                           json{{"name", "J"}, {"sourcePath", src}, {"destinationPath", nul}}}) {
    SCOPED_TRACE(args.dump());
    auto refused = d.invoke("create_job", args);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("folder"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(d.invoke("create_job", {{"name", "J"}, {"sourcePath", src}, {"destinationPath", "reldst"}}).error(),
            check_folder_text("destination", "reldst").error());
  EXPECT_TRUE(d.invoke("get_jobs", json::object())->empty());

  const std::string id = create(files / "src", files / "dst");
  auto job = d.invoke("get_job", {{"jobId", id}}).value();
  for (const std::string& bad : {std::string("reldst"), nul}) {
    json changed = job;
    changed["destination_path"] = bad;
    auto refused = d.invoke("update_job", {{"job", changed}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), check_folder_text("destination", bad).error());
  }
  EXPECT_EQ(d.invoke("get_job", {{"jobId", id}}).value(), job);

  ASSERT_TRUE(d.invoke("start_backup", {{"jobId", id}}));
  const fs::path cwd = fs::current_path();
  fs::current_path(files.path());
  auto relative = d.invoke("start_restore", {{"jobId", id}, {"restoreTo", "out"}});
  fs::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), check_folder_text("restore", "out").error());
  EXPECT_FALSE(fs::exists(files / "out"));
  auto explode = d.invoke("start_restore", {{"jobId", id}, {"restoreTo", (files / "out").string()},
                                            {"conflictResolution", "explode"}});
  ASSERT_FALSE(explode);
  EXPECT_EQ(explode.error(), unknown_conflict_resolution_text("explode"));
  EXPECT_FALSE(fs::exists(files / "out"));
}
