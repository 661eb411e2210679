// The encryption password and restore through their commands.

#include <gtest/gtest.h>

#include "engine/restore.h"
#include "run/restore_events.h"
#include "fakes/command_fixture.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the password and restore commands through the dispatcher against a destination folder
// filled by hand, so no backup has to run first. The first test sets and checks a password, then
// plays an already running restore by registering its key itself; that key must be gone before the
// real restore can start. The second cancels a restore from inside its own progress event, then
// repeats it to the end.
TEST_F(CommandsTest, EncryptionPasswordAndRestoreCommands) {
  write_file(files / "dst" / "a.txt", "alpha");
  const std::string id = create(files / "src", files / "dst");
  EXPECT_EQ(d.invoke("verify_encryption_password", {{"jobId", id}, {"password", "x"}}).error(),
            "No encryption password set");
  ASSERT_TRUE(d.invoke("set_encryption_password", {{"jobId", id}, {"password", "Correct Horse"}}));
  EXPECT_EQ(*d.invoke("verify_encryption_password", {{"jobId", id}, {"password", "Correct Horse"}}), true);
  EXPECT_EQ(*d.invoke("verify_encryption_password", {{"jobId", id}, {"password", "correct horse"}}), false);
  const std::string stored = read_file(home.config());
  EXPECT_EQ(stored.find("Correct Horse"), std::string::npos);

  EXPECT_TRUE(d.invoke("cancel_restore", {{"jobId", id}})->is_null());
  // A restore of the job that is running already is refused, keeps its
  // registration, and is the one cancel_restore reaches.
  CancelHandle running;
  const std::string key = RunningOperations::restore_key(id);
  ASSERT_TRUE(*app.operations.try_register(key, running));
  auto refused = d.invoke("start_restore", {{"jobId", id}, {"restoreTo", (files / "out").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRestoreAlreadyRunning);
  EXPECT_FALSE(fs::exists(files / "out"));
  EXPECT_TRUE(d.invoke("cancel_restore", {{"jobId", id}})->is_null());
  EXPECT_TRUE(running.stop_requested());
  // Removal succeeds only if the refused start left this entry in place. It also frees the key,
  // without which the restore below would be refused too.
  ASSERT_TRUE(app.operations.remove(key));

  auto restored = d.invoke("start_restore", {{"jobId", id}, {"restoreTo", (files / "out").string()},
                                             {"conflictResolution", "overwrite_all"}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_file(files / "out" / "a.txt"), "alpha");
  EXPECT_TRUE(sink.wait_for("restore-complete", 1, 5s));
  EXPECT_TRUE(*app.operations.empty());
}

// A cancelled restore answers as such, not with an error; one that ran to its
// end answers null.
TEST_F(CommandsTest, ACancelledRestoreAnswersCancelled) {
  // 2000 files spread over 50 folders, 40 in each (i = 123 gives d23/f123), so much is left to
  // restore when the cancel comes at 500.
  for (int i = 0; i < 2000; ++i)
    write_file(files / "dst" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)), "x");
  const std::string id = create(files / "src", files / "dst");
  const json args = {{"jobId", id}, {"restoreTo", (files / "out").string()}};
  // Runs while start_restore is still at work, which ties the cancel to a progress count instead
  // of to timing.
  sink.on_emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == kRestoreProgressEvent && payload["current"] == 500) (void)d.invoke("cancel_restore", {{"jobId", id}});
  };
  auto cancelled = d.invoke("start_restore", args);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, (json{{"status", "cancelled"}}));
  EXPECT_EQ(sink.named(kRestoreCancelledEvent).size(), 1u);

  // Left in place, the hook would cancel the second run as well when it reached 500.
  sink.on_emit = nullptr;
  auto finished = d.invoke("start_restore", args);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(finished->is_null());
}
