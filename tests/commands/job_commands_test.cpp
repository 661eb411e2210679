// Creating, reading and changing jobs through their commands.

#include <gtest/gtest.h>

#include "fakes/command_fixture.h"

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
