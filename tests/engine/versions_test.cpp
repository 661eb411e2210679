/*
 * Checks how old copies of files are kept below a `.versions` folder: how they are named, when a
 * new one is made, which ones go once the cap is passed, and what the listing shows. Tests that
 * touch the disk work in a temporary folder of their own. Most saves get a fixed time, so that the
 * expected file names can be written out in full.
 */
#include "engine/versions.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using namespace std::chrono;
using mossgrove::testing::read_file;
using mossgrove::testing::TempDir;
using mossgrove::testing::write_file;

namespace {

// sys_days counts in UTC, so the hour given is the hour in the stamp: at(5, 7, 8, 9) is 2024-03-05
// 07:08:09 UTC.
TimePoint at(int day, int hour, int min, int sec) {
  return sys_days{year{2024} / March / day} + hours{hour} + minutes{min} + seconds{sec};
}

}  // namespace

TEST(Versions, StampsAreUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer; afterwards `old` only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  // A zone with daylight saving: 2024-11-03 01:30 local happens twice there.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  // 05:30 UTC is 01:30 at UTC-4 and 06:30 UTC is 01:30 at UTC-5, so stamps in local time would
  // come out equal.
  const std::string first = version_stamp(sys_days{year{2024} / November / 3} + hours{5} + minutes{30});
  const std::string second = version_stamp(sys_days{year{2024} / November / 3} + hours{6} + minutes{30});
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(first, "2024-11-03_053000");
  EXPECT_EQ(second, "2024-11-03_063000");
}

TEST(Versions, StampAndExactNames) {
  // The 999 ms are cut off, not rounded up to second 10.
  EXPECT_EQ(version_stamp(at(5, 7, 8, 9) + milliseconds{999}), "2024-03-05_070809");
  EXPECT_TRUE(is_version_name_of("a.txt.2024-03-05_070809", "a.txt"));
  EXPECT_TRUE(is_version_name_of("a.txt.2024-03-05_070809-12", "a.txt"));
  // The first five spoil the sequence number: missing, zero, leading zero, trailing letter, eleven
  // digits. The rest spoil the stamp, a separator or the file name.
  for (const char* other : {"a.txt.2024-03-05_070809-", "a.txt.2024-03-05_070809-0", "a.txt.2024-03-05_070809-01",
                            "a.txt.2024-03-05_070809-1x", "a.txt.2024-03-05_070809-12345678901",
                            "a.txt.bak.2024-03-05_070809", "a.txt.2024-03-05_07080", "a.txt.2024-03-05_0708090",
                            "a.txt.2024-03-05-070809", "a.txt.2024-03-05_07080x", "a.txt2024-03-05_070809",
                            "b.txt.2024-03-05_070809"})
    EXPECT_FALSE(is_version_name_of(other, "a.txt")) << other;
}

TEST(Versions, SaveKeepsTheOldContentUnderTheSameRelativeFolder) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  write_file(dest / "docs/a.txt", "old");
  write_file(dest / "top.txt", "top");
  ASSERT_TRUE(save_version(dest / "docs/a.txt", dest, 5, at(1, 10, 0, 0)));
  // A trailing slash on the root must not change the relative path.
  ASSERT_TRUE(save_version(dest / "top.txt", dest.string() + "/", 5, at(1, 10, 0, 0)));
  EXPECT_EQ(read_file(dest / ".versions/docs/a.txt.2024-03-01_100000"), "old");
  EXPECT_EQ(list_versions(dest),
            (std::vector<std::string>{"docs/a.txt.2024-03-01_100000", "top.txt.2024-03-01_100000"}));

  // Twice within one second: both stay, the second under the next number.
  write_file(dest / "docs/a.txt", "newer");
  ASSERT_TRUE(save_version(dest / "docs/a.txt", dest, 5, at(1, 10, 0, 0)));
  EXPECT_EQ(read_file(dest / ".versions/docs/a.txt.2024-03-01_100000"), "old");
  EXPECT_EQ(read_file(dest / ".versions/docs/a.txt.2024-03-01_100000-1"), "newer");
  EXPECT_EQ(list_versions(dest).size(), 3u);
  // The same contents as the newest version (a run stopped between keeping
  // the version and replacing the file) are not kept twice.
  ASSERT_TRUE(save_version(dest / "docs/a.txt", dest, 5, at(1, 10, 0, 7)));
  EXPECT_EQ(list_versions(dest).size(), 3u);

  // Nothing to keep.
  ASSERT_TRUE(save_version(dest / "gone.txt", dest, 5));
  EXPECT_EQ(list_versions(dest).size(), 3u);
}

TEST(Versions, PruningAtTheCapTouchesOnlyThisFilesVersions) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  write_file(dest / "a.txt", "current");
  const auto vdir = dest / ".versions";
  for (int d = 1; d <= 5; ++d) write_file(vdir / ("a.txt." + version_stamp(at(d, 0, 0, 0))), "v");
  // Versions of another file whose name extends this one, and odd neighbours.
  for (int d = 1; d <= 3; ++d) write_file(vdir / ("a.txt.bak." + version_stamp(at(d, 0, 0, 0))), "bak");
  write_file(vdir / "a.txt.notes", "n");
  fs::create_directories(vdir / ("a.txt." + version_stamp(at(1, 1, 0, 0))));  // a folder of that shape

  // Five kept, a sixth made: the single oldest goes.
  ASSERT_TRUE(save_version(dest / "a.txt", dest, 5, at(9, 0, 0, 0)));
  auto mine = versions_with_prefix(vdir, "a.txt");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 5u);
  // March 1 at midnight was the oldest file, so March 2 now leads.
  EXPECT_EQ(mine->front().filename(), "a.txt.2024-03-02_000000");
  EXPECT_EQ(mine->back().filename(), "a.txt.2024-03-09_000000");
  ASSERT_TRUE(versions_with_prefix(vdir, "a.txt.bak"));
  EXPECT_EQ(versions_with_prefix(vdir, "a.txt.bak")->size(), 3u);
  EXPECT_TRUE(fs::exists(vdir / "a.txt.notes"));
  // Dated before the files that are left, yet neither counted among the five nor removed.
  EXPECT_TRUE(fs::is_directory(vdir / "a.txt.2024-03-01_010000"));

  // Within one second the sequence number orders them, "-10" after "-9".
  for (int n = 1; n <= 10; ++n) {
    // Each round needs new content, because a copy equal to the newest version is not kept. The
    // plain name is taken by the earlier save, so the rounds yield -1 to -10 and the cap leaves -6
    // to -10.
    write_file(dest / "a.txt", "content " + std::to_string(n));
    ASSERT_TRUE(save_version(dest / "a.txt", dest, 5, at(9, 0, 0, 0)));
  }
  mine = versions_with_prefix(vdir, "a.txt");
  ASSERT_EQ(mine->size(), 5u);
  EXPECT_EQ(mine->front().filename(), "a.txt.2024-03-09_000000-6");
  EXPECT_EQ(mine->back().filename(), "a.txt.2024-03-09_000000-10");
  EXPECT_EQ(read_file(mine->back()), "content 10");

  // A cap of 0 keeps nothing, the new copy included.
  ASSERT_TRUE(save_version(dest / "a.txt", dest, 0, at(10, 0, 0, 0)));
  EXPECT_TRUE(versions_with_prefix(vdir, "a.txt")->empty());
  EXPECT_EQ(versions_with_prefix(vdir, "a.txt.bak")->size(), 3u);
}

TEST(Versions, SaveFailsWhenTheVersionsFolderCannotBeMade) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  write_file(dest / "a.txt", "x");
  // A regular file holds the name the folder needs, so creating the folder must fail.
  write_file(dest / ".versions", "a file in the way");
  auto r = save_version(dest / "a.txt", dest, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create versions directory: ")) << r.error();
}

TEST(Versions, ListingFollowsLinksButNeverLoops) {
  TempDir tmp;
  const auto dest = tmp / "dest";
  // Nothing has been written below dest yet: an empty list, not an error.
  EXPECT_TRUE(list_versions(dest).empty());
  write_file(dest / ".versions/b/x.2024-03-01_000000", "x");
  write_file(dest / ".versions/a.2024-03-01_000000", "a");
  write_file(tmp / "elsewhere/e.txt", "e");
  // Leads back to its own ancestor; followed blindly it would give b/up/b/up and so on without
  // end.
  fs::create_directory_symlink(dest / ".versions", dest / ".versions/b/up");
  fs::create_directory_symlink(tmp / "elsewhere", dest / ".versions/outside");
  // Names come back relative to the versions folder, even through a link, and e.txt shows that a
  // file needs no stamp to be listed.
  EXPECT_EQ(list_versions(dest),
            (std::vector<std::string>{"a.2024-03-01_000000", "b/x.2024-03-01_000000", "outside/e.txt"}));
}
