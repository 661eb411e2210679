#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fakes/eventually.h"
#include "fakes/temp_dir.h"
#include "platform/file_watch.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Records every reported path.
struct Recorder {
  std::mutex mutex;
  std::vector<fs::path> paths;

  FileChangeCallback callback() {
    return [this](Result<FileChange> r) {
      if (!r) return;
      std::lock_guard lock(mutex);
      for (auto& p : r->paths) paths.push_back(p);
    };
  }
  bool saw(const fs::path& p) {
    std::lock_guard lock(mutex);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
  bool saw_under(const fs::path& dir) {
    std::lock_guard lock(mutex);
    for (const auto& p : paths) {
      auto rel = p.lexically_relative(dir);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  }
  bool wait_for(const fs::path& p) {
    return eventually([&] { return saw(p); });
  }
  void clear() {
    std::lock_guard lock(mutex);
    paths.clear();
  }
};

struct FileWatchTest : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "root";
  Recorder rec;
  std::unique_ptr<RecursiveWatcher> watcher;

  void start() {
    auto w = make_recursive_watcher(rec.callback());
    ASSERT_TRUE(w) << w.error();
    watcher = std::move(*w);
    ASSERT_TRUE(watcher->watch(root));
  }

  // Whether the watcher lets go of a folder that left the tree (it holds on
  // while a move's other half may still come): a file written in `left`, then
  // a marker in the root, until the marker comes without a report of the file
  // under `known_as`. The watcher reads one queue in order, so a report of the
  // file would come before the marker's.
  bool lets_go_of(const fs::path& left, const fs::path& known_as) {
    const fs::path marker = root / "marker.txt";
    return eventually([&] {
      rec.clear();
      write_file(left / "probe.txt", "x");
      write_file(marker, "x");
      if (!rec.wait_for(marker)) return false;
      return !rec.saw_under(known_as);
    });
  }
};

}  // namespace

TEST_F(FileWatchTest, ReportsChangesDeepInTheTree) {
  fs::create_directories(root / "a" / "b" / "c");
  start();
  write_file(root / "a" / "b" / "c" / "deep.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "a" / "b" / "c" / "deep.txt"));
}

TEST_F(FileWatchTest, FollowsRenamedFolders) {
  fs::create_directories(root / "old" / "sub");
  start();
  fs::rename(root / "old", root / "new");
  ASSERT_TRUE(rec.wait_for(root / "new"));
  rec.clear();
  write_file(root / "new" / "sub" / "f.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "new" / "sub" / "f.txt"));
  EXPECT_FALSE(rec.saw_under(root / "old"));
}

TEST_F(FileWatchTest, ScansAFolderMovedInAndForgetsOneMovedOut) {
  fs::create_directories(root / "leaving");
  fs::create_directories(dir / "outside" / "inner");
  write_file(dir / "outside" / "inner" / "was-there.txt", "x");
  start();
  fs::rename(dir / "outside", root / "arrived");
  // What it brought is reported, and its folders are watched from now on.
  EXPECT_TRUE(rec.wait_for(root / "arrived" / "inner" / "was-there.txt"));
  write_file(root / "arrived" / "inner" / "new.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "arrived" / "inner" / "new.txt"));

  fs::rename(root / "leaving", dir / "gone");
  ASSERT_TRUE(rec.wait_for(root / "leaving"));
  EXPECT_TRUE(lets_go_of(dir / "gone", root / "leaving"));
}

TEST_F(FileWatchTest, AFolderMadeAgainRightAfterItsNameMovedOutStaysWatched) {
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "outside");
  start();
  fs::rename(root / "sub", dir / "outside" / "sub");
  fs::create_directories(root / "sub");
  ASSERT_TRUE(rec.wait_for(root / "sub"));
  // Once the wait for the move's other half is over, the moved-out folder is
  // forgotten and the new one under the same name is still watched.
  ASSERT_TRUE(lets_go_of(dir / "outside" / "sub", root / "sub"));
  write_file(root / "sub" / "new.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "sub" / "new.txt"));
  EXPECT_FALSE(rec.saw_under(dir / "outside"));
}

TEST_F(FileWatchTest, ARootThatIsALinkToAFolderIsWatchedItself) {
  const fs::path target = dir / "real";
  fs::create_directories(target / "sub");
  fs::create_directory_symlink(target, root);
  start();
  write_file(root / "top.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "top.txt"));
  write_file(root / "sub" / "deep.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "sub" / "deep.txt"));
}

// Below the root links are not followed: neither into a folder elsewhere nor
// around a loop back to the root.
TEST_F(FileWatchTest, LinksBelowTheRootAreNotFollowed) {
  fs::create_directories(root / "real");
  fs::create_directories(dir / "elsewhere" / "sub");
  fs::create_directory_symlink(dir / "elsewhere", root / "link");
  fs::create_directory_symlink(root, root / "real" / "loop");
  start();
  write_file(dir / "elsewhere" / "sub" / "outside.txt", "x");
  write_file(dir / "elsewhere" / "outside.txt", "x");
  write_file(root / "real" / "marker.txt", "x");
  ASSERT_TRUE(rec.wait_for(root / "real" / "marker.txt"));
  EXPECT_FALSE(rec.saw_under(root / "link"));
  EXPECT_FALSE(rec.saw_under(root / "real" / "loop"));
}

// More watchers than the per-user limit of inotify instances (128 by
// default): all of them work.
TEST_F(FileWatchTest, ManyWatchersAllReport) {
  constexpr int kCount = 140;
  std::vector<Recorder> recorders(kCount);
  std::vector<std::unique_ptr<RecursiveWatcher>> watchers;
  for (int i = 0; i < kCount; ++i) {
    const fs::path folder = dir / ("job" + std::to_string(i));
    fs::create_directories(folder);
    auto w = make_recursive_watcher(recorders[i].callback());
    ASSERT_TRUE(w) << i << ": " << w.error();
    ASSERT_TRUE((*w)->watch(folder)) << i;
    watchers.push_back(std::move(*w));
  }
  for (int i = 0; i < kCount; ++i) write_file(dir / ("job" + std::to_string(i)) / "f.txt", "x");
  for (int i = 0; i < kCount; ++i)
    EXPECT_TRUE(recorders[i].wait_for(dir / ("job" + std::to_string(i)) / "f.txt")) << i;
}

// Two watchers over one folder share its watch; dropping one leaves the
// other's intact.
TEST_F(FileWatchTest, OverlappingWatchersKeepTheirWatchesWhenOneGoes) {
  fs::create_directories(root / "sub");
  start();
  Recorder inner;
  {
    auto w = make_recursive_watcher(inner.callback());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch(root / "sub"));
    write_file(root / "sub" / "both.txt", "x");
    EXPECT_TRUE(inner.wait_for(root / "sub" / "both.txt"));
    EXPECT_TRUE(rec.wait_for(root / "sub" / "both.txt"));
  }
  write_file(root / "sub" / "after.txt", "x");
  EXPECT_TRUE(rec.wait_for(root / "sub" / "after.txt"));
}

TEST_F(FileWatchTest, WatchingAMissingFolderFails) {
  auto w = make_recursive_watcher(rec.callback());
  ASSERT_TRUE(w);
  auto s = (*w)->watch(dir / "absent");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("(os error 2)"), std::string::npos) << s.error();
}
