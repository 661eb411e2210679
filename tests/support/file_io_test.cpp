// The file kit under a pinned file system: what may be written where.

#include "support/file_io.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/tmpfs_mount.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;

dev_t device(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

bool empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

TEST(FileSystemPin, FilesAndFoldersGoOnlyToThePinnedFileSystem) {
  testing::TempDir dir;
  testing::TmpfsMount drive(dir / "drive", "1m");
  if (!drive.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (needs root)";
  fs::create_directories(dir / "disk");
  {
    const FileSystemPin pin(device(drive.path()));
    ASSERT_TRUE(create_folders(drive.path() / "a/b"));
    auto on_drive = ReplacingFile::create(drive.path() / "a/b/f");
    ASSERT_TRUE(on_drive) << on_drive.error();
    ASSERT_TRUE(on_drive->write_all(std::string_view("x")));
    ASSERT_TRUE(on_drive->commit());

    // Off the pinned file system nothing is made, and no temporary file stays.
    auto folder = create_folders(dir / "disk/c/d");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), kOtherFileSystemText);
    auto file = ReplacingFile::create(dir / "disk/f");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), kOtherFileSystemText);
    EXPECT_TRUE(empty_folder(dir / "disk"));
    {
      // An inner pin holds until it ends, then the outer one again.
      const FileSystemPin inner(device(dir / "disk"));
      EXPECT_TRUE(create_folders(dir / "disk/e"));
    }
    EXPECT_FALSE(create_folders(dir / "disk/g"));
  }
  // Without a pin, folders go wherever the path leads.
  EXPECT_TRUE(create_folders(dir / "disk/h/i"));
  EXPECT_TRUE(fs::is_directory(dir / "disk/h/i"));
  EXPECT_EQ(testing::read_file(drive.path() / "a/b/f"), "x");
}

}  // namespace
}  // namespace mossgrove
