// A job's source and destination, and the destinations of two jobs, compared
// as the file system sees them: real folders, links and bind mounts.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/job_folders.h"
#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;

class JobFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir / "top/src/a.txt", "a");
    fs::create_directories(dir / "top/other");
    fs::create_directory_symlink(dir / "top/src", dir / "link-to-src");
    fs::create_directory_symlink(dir / "top", dir / "link-to-top");
    // A bind mount shows the source under another path, with its own device
    // number only where the kernel gives one; the inode is the source's.
    fs::create_directories(dir / "bind");
    bound = ::geteuid() == 0 && ::mount((dir / "top/src").c_str(), (dir / "bind").c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  void TearDown() override {
    if (bound) ::umount2((dir / "bind").c_str(), MNT_DETACH);
  }

  testing::TempDir dir;
  bool bound = false;
};

TEST_F(JobFolders, TheSourceByAnyNameOrAFolderAboveItIsRefusedAndAFolderInsideItIsNot) {
  const std::string src = (dir / "top/src").string();
  const std::string holds = "holds";
  struct Case {
    std::string destination;
    std::string refusal;  // "", kSameFolderText or "holds"
  } cases[] = {
      {src + "/.", kSameFolderText},
      {src + "/./", kSameFolderText},
      {(dir / "top").string() + "//src", kSameFolderText},
      {(dir / "top/../top/src").string(), kSameFolderText},
      {src + "/x/..", kSameFolderText},
      {(dir / "link-to-src").string(), kSameFolderText},
      {(dir / "top").string(), holds},
      {(dir / "top/").string(), holds},
      {(dir / "link-to-top").string(), holds},
      {(dir / "top/other/..").string(), holds},
      {"/", holds},
      // Allowed: a folder inside the source (the run leaves it out), beside
      // it, or one whose name differs only in letter case.
      {src + "/backup", ""},
      {src + "/x/../backup", ""},
      {(dir / "link-to-src/backup").string(), ""},
      {(dir / "top/other").string(), ""},
      {(dir / "top/Src").string(), ""},
      {(dir / "top/src-2").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto checked = check_job_folders(src, c.destination);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else if (c.refusal == holds) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), destination_holds_source_text(c.destination, src));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
  // Resolving "x/.." made nothing.
  EXPECT_FALSE(fs::exists(dir / "top/src/x"));

  if (!bound) GTEST_SKIP() << "bind mounts need root";
  const auto via_bind = check_job_folders(src, (dir / "bind").string());
  ASSERT_FALSE(via_bind);
  EXPECT_EQ(via_bind.error(), kSameFolderText);
  EXPECT_TRUE(check_job_folders(src, (dir / "bind/backup").string()));
}

TEST_F(JobFolders, ADestinationBelongsToOneJob) {
  AppConfig config;
  BackupJob a;
  a.id = "a";
  a.name = "Photos";
  a.destination_path = (dir / "top/other/backups").string();
  BackupJob cloud_only;
  cloud_only.id = "c";
  cloud_only.name = "Cloud";
  config.jobs = {cloud_only, a};
  const std::string taken = destination_in_use_text("Photos");
  struct Case {
    fs::path destination;
    bool refused;
  } cases[] = {
      {dir / "top/other/backups", true},
      {dir / "top/other/backups/", true},
      {dir / "top/other/./backups/docs", true},
      {dir / "top/other", true},
      {dir / "link-to-top/other", true},
      {dir / "top", true},
      {dir / "top/other/backups-2", false},
      {dir / "top/src", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    const auto checked = check_destination_of_its_own(config, "b", c.destination.string());
    if (c.refused) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), taken);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
  // A job does not conflict with itself.
  EXPECT_TRUE(check_destination_of_its_own(config, "a", *a.destination_path));
}

}  // namespace
}  // namespace mossgrove
