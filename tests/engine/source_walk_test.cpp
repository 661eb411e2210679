#include "engine/source_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/paths.h"
#include "support/folder_walk.h"
#include "fakes/file_helpers.h"
#include "fakes/mounts.h"
#include "fakes/patterns.h"
#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using mossgrove::testing::compiled;
using mossgrove::testing::kNewJobPatterns;
using mossgrove::testing::TempDir;
using mossgrove::testing::write_file;

namespace {

std::set<std::string> relative_set(const std::vector<SourceFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.relative_path().string());
  return out;
}

}  // namespace

TEST(CollectSourceFiles, RealTreeWithLinksExclusionsAndOddEntries) {
  TempDir tmp;
  const auto src = tmp / "src";
  write_file(src / "a.txt", "a");
  write_file(src / "sub/b.log", "b");
  write_file(src / "sub/deep/c.txt", "c");
  write_file(src / "node_modules/pkg/m.js", "m");
  write_file(src / ".git/HEAD", "h");
  write_file(src / "distribution/d.txt", "d");
  // No names are reserved here: these are ordinary files.
  write_file(src / "con", "x");
  write_file(src / "AUX", "x");
  fs::create_symlink(src / "a.txt", src / "link_to_file");
  fs::create_directory_symlink(src / "sub", src / "link_to_dir");
  fs::create_directory_symlink(src, src / "sub/loop");
  ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0);

  const auto files = collect_source_files(src, compiled(kNewJobPatterns));
  EXPECT_EQ(relative_set(files),
            (std::set<std::string>{"a.txt", "sub/deep/c.txt", "distribution/d.txt", "con", "AUX"}));
  for (const auto& f : files) {
    EXPECT_EQ(f.full_path(), src / f.relative_path());
    EXPECT_EQ(f.name(), f.relative_path().filename().native());
    // The walk's size and time are the file's own, to the nanosecond.
    struct stat st{};
    ASSERT_EQ(::stat(f.full_path().c_str(), &st), 0);
    ASSERT_TRUE(f.stamped()) << f.relative_text();
    EXPECT_EQ(f.size(), static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(f.mtime_sec(), st.st_mtim.tv_sec);
    EXPECT_EQ(f.mtime_nsec(), st.st_mtim.tv_nsec);
  }

  // Without patterns every plain file comes, and still no link or pipe.
  EXPECT_EQ(relative_set(collect_source_files(src, ExclusionMatcher{})),
            (std::set<std::string>{"a.txt", "sub/b.log", "sub/deep/c.txt", "node_modules/pkg/m.js", ".git/HEAD",
                                   "distribution/d.txt", "con", "AUX"}));
}

TEST(CollectSourceFiles, DepthFirstFolderContentsStayTogether) {
  TempDir tmp;
  const auto src = tmp / "src";
  for (int i = 0; i < 5; ++i) {
    write_file(src / ("f" + std::to_string(i)), "x");
    write_file(src / "d" / ("g" + std::to_string(i)), "x");
  }
  const auto files = collect_source_files(src, ExclusionMatcher{});
  ASSERT_EQ(files.size(), 10u);
  std::vector<std::size_t> in_d;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].relative_path().parent_path() == "d") in_d.push_back(i);
  ASSERT_EQ(in_d.size(), 5u);
  EXPECT_EQ(in_d.back() - in_d.front(), 4u);
}

// Folders are read on several threads; the listing must still be the one a
// single thread gives going depth first through each folder's entries in the
// order the file system lists them, run after run.
TEST(CollectSourceFiles, ListingIsTheDepthFirstOrderWhateverTheThreadsDo) {
  TempDir tmp;
  const auto src = tmp / "src";
  // Wide and deep, with files beside folders at every level, and a folder
  // with many files among many small ones.
  std::function<void(const fs::path&, int)> grow = [&](const fs::path& at, int depth) {
    for (int i = 0; i < (depth == 0 ? 300 : 3); ++i) write_file(at / ("f" + std::to_string(i)), "x");
    if (depth == 4) return;
    for (int i = 0; i < 5; ++i) grow(at / ("d" + std::to_string(i)), depth + 1);
  };
  grow(src, 0);
  fs::create_directory(src / "empty");

  std::vector<std::string> expected;
  std::function<void(const std::string&, const std::string&)> serial = [&](const std::string& path,
                                                                           const std::string& rel) {
    std::vector<FolderEntry> entries;
    dev_t dev{};
    ino_t ino{};
    ASSERT_TRUE(read_folder(path, entries, dev, ino));
    for (const auto& e : entries) {
      if (e.kind == EntryKind::Folder) serial(path + "/" + e.name, rel + e.name + "/");
      if (e.kind == EntryKind::File) expected.push_back(rel + e.name);
    }
  };
  serial(src.native(), "");
  ASSERT_GT(expected.size(), 2000u);

  for (int round = 0; round < 5; ++round) {
    PlainListing all;
    const auto files = collect_source_files(src, ExclusionMatcher{}, &all);
    std::vector<std::string> got;
    for (const auto& f : files) got.emplace_back(f.relative_text());
    ASSERT_EQ(got, expected) << "round " << round;
    std::size_t whole = 0;
    all.for_each(files, [&](std::string_view full, std::string_view) {
      ASSERT_LT(whole, expected.size());
      EXPECT_EQ(full, (src / expected[whole++]).native());
    });
    EXPECT_EQ(whole, expected.size());
  }
}

TEST(CollectSourceFiles, WalkAgreesWithThePathTest) {
  // The walk carries the match state from folder to folder instead of testing
  // each full path from its start; both must give the same verdicts.
  TempDir tmp;
  const auto src = tmp / "src";
  for (const char* rel : {"a.txt", "sub/a.txt", "sub/deep/x.txt", "sub/deep/y.md", "other/sub/z.txt", "s/b.txt",
                          "deep/deep/q.txt", "x/subway/r.txt", "bad\xE2\x82/n\xE2\x82"})
    write_file(src / rel, "x");
  const std::vector<std::vector<std::string>> pattern_sets = {
      {"**/sub/**"}, {"*/deep/*"}, {"s*b"}, {"*sub/*.txt"}, {"*.md", "{x,s}"}, {"**/deep/*.txt"}, {"*src/a.txt"}, {"*bad?/n?"}};
  const auto all = collect_source_files(src, ExclusionMatcher{});
  for (const auto& patterns : pattern_sets) {
    const auto m = compiled(patterns);
    std::set<std::string> expected;
    for (const auto& f : all)
      if (!is_excluded_below(m, f.full_path().native(), f.relative_path().native())) expected.insert(f.relative_path().string());
    EXPECT_EQ(relative_set(collect_source_files(src, m)), expected) << patterns[0];
  }
}

TEST(CollectSourceFiles, PatternsSeeOnlyThePathBelowTheSource) {
  // A folder above the source that a pattern names excludes nothing; a
  // pattern written as the source's own absolute path still works.
  TempDir tmp;
  write_file(tmp / "dist/project/a.txt", "a");
  write_file(tmp / "dist/project/dist/b.txt", "b");
  EXPECT_EQ(relative_set(collect_source_files(tmp / "dist/project", compiled(kNewJobPatterns))),
            (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(relative_set(collect_source_files(tmp / "dist/project", compiled({(tmp / "dist/project/a.txt").string()}))),
            (std::set<std::string>{"dist/b.txt"}));
}

TEST(CollectSourceFiles, SourceThatIsAFileOrMissingOrALink) {
  TempDir tmp;
  write_file(tmp / "x.log", "x");
  const auto one = collect_source_files(tmp / "x.log", compiled({"*.log"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].full_path(), tmp / "x.log");
  EXPECT_EQ(one[0].relative_path(), "x.log");

  EXPECT_TRUE(collect_source_files(tmp / "missing", ExclusionMatcher{}).empty());

  write_file(tmp / "real/f.txt", "f");
  fs::create_directory_symlink(tmp / "real", tmp / "via_link");
  const auto linked = collect_source_files(tmp / "via_link", ExclusionMatcher{});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].full_path(), tmp / "via_link/f.txt");
}

TEST(CollectSourceFiles, UnreadableFolderLosesOnlyItsOwnContents) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const auto src = tmp / "src";
  write_file(src / "ok/a.txt", "a");
  write_file(src / "locked/b.txt", "b");
  write_file(src / "c.txt", "c");
  fs::permissions(src / "locked", fs::perms::none);

  const auto files = mossgrove::testing::run_unprivileged([&] { return collect_source_files(src, ExclusionMatcher{}); });
  EXPECT_EQ(relative_set(files), (std::set<std::string>{"ok/a.txt", "c.txt"}));
  fs::permissions(src / "locked", fs::perms::owner_all);
}

TEST(CollectSourceFiles, OneWalkGivesTheFilteredAndTheWholeListing) {
  // The backup run takes the ransomware scan's listing in its collection walk;
  // both listings must come out exactly as the two separate walks give them,
  // excluded folders and folders above an excluded source included.
  TempDir tmp;
  const auto src = tmp / "dist/src";
  for (const char* rel : {"a.txt", "sub/b.log", "sub/deep/c.txt", "node_modules/pkg/m.js", ".git/HEAD",
                          "bad\xE2\x82/n\xE2\x82", "build/out.o"})
    write_file(src / rel, "x");
  fs::create_directory_symlink(src / "sub", src / "link_to_dir");
  fs::create_directory_symlink(src, src / "sub/loop");
  write_file(tmp / "single.txt", "x");

  using Listing = std::vector<std::pair<std::string, std::string>>;
  auto whole = [](const fs::path& source) {
    Listing out;
    walk_plain_files(source, [&](const std::string& full, std::string_view name) {
      out.emplace_back(full, std::string(name));
    });
    return out;
  };
  for (const fs::path& source : {src, src / "sub", tmp / "single.txt", tmp / "missing"}) {
    for (const auto& patterns : std::vector<std::vector<std::string>>{kNewJobPatterns, {}, {"*.txt"}, {"dist"}}) {
      const auto m = compiled(patterns);
      PlainListing all;
      const auto files = collect_source_files(source, m, &all);
      const auto alone = collect_source_files(source, m);
      ASSERT_EQ(files.size(), alone.size()) << source;
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].full_path(), alone[i].full_path());
        EXPECT_EQ(files[i].relative_path(), alone[i].relative_path());
        EXPECT_EQ(files[i].key(), paths::relative_key(files[i].relative_path()));
      }
      Listing got;
      all.for_each(files, [&](std::string_view full, std::string_view name) {
        got.emplace_back(std::string(full), std::string(name));
      });
      EXPECT_EQ(got, whole(source)) << source;
    }
  }
}

// The walk opens each folder once, in its parent by name down to some depth
// and by its path below that, and keeps what it saw of each folder holding a
// listed file: the backup's folders get those bits and times. A tree deeper
// than where the walk stops holding its parents open, with folders whose
// files are all excluded, an excluded folder, an empty one and files on both
// sides of each folder, must come out whole, each folder with its own stamp.
TEST(CollectSourceFiles, EveryFolderOfTheListingComesWithItsOwnBitsAndTime) {
  TempDir tmp;
  const auto src = tmp / "src";
  std::vector<std::string> folders;
  std::string deep;
  for (int level = 0; level < 40; ++level) {
    deep += (level ? "/l" : "l") + std::to_string(level);
    folders.push_back(deep);
    write_file(src / deep / "before.txt", "x");
    write_file(src / deep / "side" / "s.txt", "x");
    folders.push_back(deep + "/side");
  }
  write_file(src / "top.txt", "x");
  write_file(src / "only_logs" / "a.log", "x");
  write_file(src / "node_modules" / "m.js", "x");
  fs::create_directory(src / "empty");
  std::int64_t t = 1'500'000'000;
  mode_t mode = 0700;
  std::map<std::string, std::pair<mode_t, std::int64_t>> wanted;
  // Deepest first: stamping a folder changes nothing of its parent.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    mode = mode == 0700 ? 0755 : mode == 0755 ? 0750 : 0700;
    ASSERT_EQ(::chmod((src / *it).c_str(), mode), 0);
    mossgrove::testing::set_mtime(src / *it, t += 7, 123);
    wanted[*it] = {mode, t};
  }

  SourceWalkExtras extras;
  SourceFolders stamps;
  extras.folders = &stamps;
  const auto files = collect_source_files(src, compiled({"*.log", "node_modules"}), nullptr, extras);
  ASSERT_EQ(files.size(), 81u);
  std::set<std::string> listed_folders;
  for_each_source_folder(&stamps, files, [&](std::string_view folder, const SourceFolders::Stamp* stamp) {
    const std::string name(folder);
    EXPECT_TRUE(listed_folders.insert(name).second) << name;
    ASSERT_NE(stamp, nullptr) << name;
    ASSERT_TRUE(wanted.contains(name)) << name;
    EXPECT_EQ(stamp->mode, wanted[name].first) << name;
    EXPECT_EQ(stamp->sec, wanted[name].second) << name;
    EXPECT_EQ(stamp->nsec, 123u) << name;
  });
  EXPECT_EQ(listed_folders, std::set<std::string>(folders.begin(), folders.end()));

  // A listing the stamps were not taken for gets none: the caller looks.
  std::vector<SourceFile> by_hand = {SourceFile(src / "l0/before.txt", "l0/before.txt")};
  for_each_source_folder(&stamps, by_hand, [&](std::string_view folder, const SourceFolders::Stamp* stamp) {
    EXPECT_EQ(folder, "l0");
    EXPECT_EQ(stamp, nullptr);
  });
}

// A folder shown twice by a bind mount, or mounted inside itself, is entered
// once: with hundreds of folders entered before the walk meets them again,
// the record of the folders entered must still know the first ones.
TEST(CollectSourceFiles, FoldersBoundTwiceOrIntoThemselvesAreEnteredOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  TempDir tmp;
  const fs::path src = tmp / "src";
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "d" + std::to_string(i % 30) + "/e" + std::to_string(i) + "/f.txt";
    write_file(src / rel, "x");
    expected.insert(rel);
  }
  const mossgrove::testing::BindMount twice(src / "d3", src / "zz" / "again");
  const mossgrove::testing::BindMount loop(src, src / "d7" / "loop");
  if (!twice.mounted() || !loop.mounted()) GTEST_SKIP() << twice.why_not() << loop.why_not();
  const auto files = collect_source_files(src, compiled({}));
  std::set<std::string> got;
  std::size_t from_d3 = 0;
  for (const auto& f : files) {
    std::string rel = f.relative_path().string();
    if (rel.starts_with("d3/") || rel.starts_with("zz/again/")) {
      ++from_d3;
      continue;
    }
    got.insert(rel);
  }
  // d3's ten files come once, by whichever of its two names the walk met first.
  EXPECT_EQ(from_d3, 10u);
  std::erase_if(expected, [](const std::string& r) { return r.starts_with("d3/"); });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(files.size(), 300u);
}
