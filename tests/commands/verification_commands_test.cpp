// Verification, estimate and the list of kept versions through their commands.

#include <gtest/gtest.h>

#include "fakes/command_fixture.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(CommandsTest, VerificationEstimateAndVersions) {
  write_file(files / "src" / "a.txt", "alpha");
  const std::string cloud_only = create(files / "src", std::nullopt);
  EXPECT_EQ(d.invoke("verify_backup", {{"jobId", cloud_only}}).error(), "No local backup destination");
  EXPECT_EQ(d.invoke("list_backup_versions", {{"jobId", cloud_only}})->dump(), "[]");
  EXPECT_TRUE(*app.operations.empty());

  const std::string id = create(files / "src", files / "dst");
  auto estimate = d.invoke("estimate_backup", {{"jobId", id}});
  ASSERT_TRUE(estimate) << estimate.error();
  EXPECT_EQ(estimate->dump(), R"({"totalFiles":1,"totalBytes":5,"filesToCopy":1,"bytesToCopy":5})");
  // No manifest yet: the verification fails and leaves no registration behind.
  EXPECT_FALSE(d.invoke("verify_backup", {{"jobId", id}}));
  EXPECT_TRUE(*app.operations.empty());
  // A verification already registered for the job refuses a second one.
  ASSERT_TRUE(*app.operations.try_register(RunningOperations::verify_key(id), CancelHandle{}));
  EXPECT_EQ(d.invoke("verify_backup", {{"jobId", id}}).error(), "A verification of this job is already running");
  ASSERT_TRUE(app.operations.remove(RunningOperations::verify_key(id)));

  write_file(files / "dst" / ".versions" / "b" / "a.txt.2026-01-01_000000", "old");
  write_file(files / "dst" / ".versions" / "a.txt.2026-01-02_000000", "old");
  EXPECT_EQ(d.invoke("list_backup_versions", {{"jobId", id}})->dump(),
            R"(["a.txt.2026-01-02_000000","b/a.txt.2026-01-01_000000"])");
}
