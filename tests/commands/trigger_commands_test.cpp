// The folder watchers and schedulers started and stopped through their commands.

#include <gtest/gtest.h>

#include "fakes/command_fixture.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Takes jobs through starting, listing and stopping their watchers and schedulers. Each start is
// first refused while the job's own setting is off, then accepted once an edit turns it on.
// Stopping is lenient: it succeeds for an unknown job's watcher and for a scheduler already
// stopped.
TEST_F(CommandsTest, WatcherCommands) {
  fs::create_directories(files / "src");
  const std::string id = create(files / "src", files / "dst");
  EXPECT_EQ(d.invoke("start_watching_job", {{"jobId", id}}).error(), "Auto-sync is not enabled for this job");
  edit(id, [](BackupJob& j) { j.auto_sync = true; });
  ASSERT_TRUE(d.invoke("start_watching_job", {{"jobId", id}}));
  ASSERT_TRUE(d.invoke("start_watching_job", {{"jobId", id}}));  // replaces, does not fail
  // The whole list is compared, so a second watcher left by the repeated start would show as a
  // duplicate id.
  EXPECT_EQ(d.invoke("get_watching_jobs", nullptr)->dump(), "[\"" + id + "\"]");
  ASSERT_TRUE(d.invoke("stop_watching_job", {{"jobId", id}}));
  EXPECT_EQ(d.invoke("get_watching_jobs", nullptr)->dump(), "[]");
  ASSERT_TRUE(d.invoke("stop_watching_job", {{"jobId", "nobody"}}));
  // start_all_watchers picks up enabled jobs with automatic sync only.
  const std::string other = create(files / "src", files / "dst2");
  // Automatic sync is on here, so only the disabled flag can keep this job out.
  edit(other, [](BackupJob& j) {
    j.auto_sync = true;
    j.enabled = false;
  });
  ASSERT_TRUE(d.invoke("start_all_watchers", nullptr));
  // The first job was stopped above but keeps its automatic sync setting, so it is started again.
  EXPECT_EQ(d.invoke("get_watching_jobs", nullptr)->dump(), "[\"" + id + "\"]");
  ASSERT_TRUE(d.invoke("stop_watching_job", {{"jobId", id}}));
}

TEST_F(CommandsTest, SchedulerCommands) {
  const std::string id = create(files / "src", files / "dst");
  EXPECT_EQ(d.invoke("start_scheduler", {{"jobId", id}}).error(), "Schedule not enabled");
  edit(id, [](BackupJob& j) { j.schedule.enabled = true; });
  ASSERT_TRUE(d.invoke("start_scheduler", {{"jobId", id}}));
  EXPECT_TRUE(*app.schedulers.contains(id));
  ASSERT_TRUE(d.invoke("stop_scheduler", {{"jobId", id}}));
  EXPECT_FALSE(*app.schedulers.contains(id));
  // Nothing is left to stop by now, and that still counts as success.
  ASSERT_TRUE(d.invoke("stop_scheduler", {{"jobId", id}}));
}
