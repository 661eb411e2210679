#include "engine/exclusion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"
#include "engine/paths.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using mossgrove::testing::TempDir;
using mossgrove::testing::write_file;

namespace {

const std::vector<std::string> kNewJobPatterns = {"*.tmp", "*.log", "node_modules", "**/.git",
                                                  "target", ".next", ".turbo", "dist"};

ExclusionMatcher compiled(const std::vector<std::string>& patterns) {
  auto m = build_exclusion_matcher(patterns);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? std::move(*m) : ExclusionMatcher{};
}

struct Case {
  const char* pattern;
  const char* path;
  bool excluded;
};

}  // namespace

TEST(ExclusionMatcher, PatternTable) {
  const Case cases[] = {
      // "?" is one character, the separator included; it sees the root too.
      {"a?c", "a/c", true},
      {"a?c", "abbc", false},
      {"?", "ab/cd", false},
      {"?", "a/cd", true},
      {"?", "/data/xy", true},
      {"?", "é", true},
      // "*" runs across folders, so a name pattern catches deep files through the whole path.
      {"*.log", "/src/a/b/x.log", true},
      {"*.log", "/src/a/b/x.log.1", false},
      {"*.tmp", "/src/x.TMP", false},
      {"a*b", "a/x/y/b", true},
      {"a**b", "a/x/b", true},
      // Anchored at both ends.
      {"foo", "xfoo", false},
      {"foo", "foox", false},
      {"Dist", "/p/dist/a", false},
      // Components.
      {"node_modules", "/src/node_modules/pkg/index.js", true},
      {"node_modules", "/src/node_modules_old/index.js", false},
      {"node_modules", "node_modules", true},
      // "**" as a whole element.
      {"**/.git", ".git", true},
      {"**/.git", "/src/.git/config", true},
      {"**/.git", "/src/x.git/config", false},
      {"**", "", true},
      {"**", "anything/at/all", true},
      {"src/**", "src/a/b", true},
      {"src/**", "src", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      // A pattern that begins with a plain folder name never matches a full path.
      {"src/*.txt", "src/a.txt", true},
      {"src/*.txt", "/home/src/a.txt", false},
      {"*/dist", "/x/dist/a.txt", false},
      {"*/dist", "/x/dist", true},
      // Classes.
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[à-ü]", "é", true},
      // Alternatives.
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"{,x}y", "y", true},
      {"{*.o,*.a}", "lib/x.a", true},
      {"a,b", "a,b", true},
      {"a}", "a}", true},
      // A backslash is a separator, in patterns and in paths.
      {"a\\b\\*.txt", "a/b/c.txt", true},
      {"a/b/*.txt", "a\\b\\c.txt", true},
      {"**\\.git", "/src/.git/x", true},
  };
  for (const auto& c : cases) {
    const auto m = compiled({c.pattern});
    EXPECT_EQ(m.is_excluded(c.path), c.excluded) << "pattern '" << c.pattern << "' path '" << c.path << "'";
  }
}

TEST(ExclusionMatcher, NewJobPatterns) {
  const auto m = compiled(kNewJobPatterns);
  const Case cases[] = {
      {"", "/home/u/proj/src/main.rs", false},
      {"", "/home/u/proj/target/debug/app", true},
      {"", "/home/u/proj/.git/HEAD", true},
      {"", "/home/u/proj/notes.tmp", true},
      {"", "/home/u/proj/logs/today.log", true},
      {"", "/home/u/proj/web/.next/cache", true},
      {"", "/home/u/proj/.turbo", true},
      {"", "/home/u/proj/distribution/x", false},
      {"", "/home/u/proj/.nextjs/a", false},
      {"", "/home/u/dist/proj/a.txt", true},
      {"", "targets/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.is_excluded(c.path), c.excluded) << c.path;
  EXPECT_FALSE(ExclusionMatcher{}.is_excluded("/anything.tmp"));
  EXPECT_FALSE(compiled({}).is_excluded("/anything.tmp"));
}

TEST(ExclusionMatcher, ComponentThatIsNotTextIsPassedOver) {
  // The whole-path test reads the bad byte as U+FFFD; the component test skips it.
  const std::string path = "dir\xff/a.txt";
  EXPECT_TRUE(compiled({"dir\xEF\xBF\xBD/*"}).is_excluded(path));
  EXPECT_FALSE(compiled({"dir\xEF\xBF\xBD"}).is_excluded(path));
  EXPECT_TRUE(compiled({"a.txt"}).is_excluded(path));
  // A cut-short sequence is one replacement character, as the path's text shows it.
  EXPECT_TRUE(compiled({"a?"}).is_excluded("a\xE2\x82"));
}

TEST(ExclusionMatcher, InvalidPatternsNameTheFirstBadOne) {
  const struct {
    std::vector<std::string> patterns;
    std::string error;
  } cases[] = {
      {{"ok", "[abc", "{x"}, "Invalid exclusion pattern '[abc': unclosed character class; missing ']'"},
      {{"{a,b"}, "Invalid exclusion pattern '{a,b': unclosed alternate group; missing '}'"},
      {{"{a,{b}}"}, "Invalid exclusion pattern '{a,{b}}': nested alternate groups are not allowed"},
      {{"[z-a]"}, "Invalid exclusion pattern '[z-a]': invalid range; 'z' > 'a'"},
      {{"[!]"}, "Invalid exclusion pattern '[!]': unclosed character class; missing ']'"},
  };
  for (const auto& c : cases) {
    auto m = build_exclusion_matcher(c.patterns);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

// Long patterns full of wildcards once cost the square of their length per
// character of the path; these now answer at once, and correctly.
TEST(ExclusionMatcher, LongWildcardPatterns) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const auto stars = compiled({repeat("*", 4000) + "b"});
  EXPECT_TRUE(stars.is_excluded(repeat("a", 3999) + "b"));
  EXPECT_FALSE(stars.is_excluded(repeat("a", 4000)));
  const auto folders = compiled({repeat("a/**/", 1000) + "x"});
  EXPECT_TRUE(folders.is_excluded(repeat("a/b/", 1000) + "x"));
  EXPECT_FALSE(folders.is_excluded(repeat("a/b/", 999) + "x"));
  EXPECT_FALSE(folders.is_excluded(repeat("a/b/", 1000) + "y"));
}

// ---------------------------------------------------------------------------
// The source walk

namespace {

std::set<std::string> relative_set(const std::vector<SourceFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.relative_path.string());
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
  for (const auto& f : files) EXPECT_EQ(f.full_path, src / f.relative_path);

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
    if (files[i].relative_path.parent_path() == "d") in_d.push_back(i);
  ASSERT_EQ(in_d.size(), 5u);
  EXPECT_EQ(in_d.back() - in_d.front(), 4u);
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
      if (!m.is_excluded(f.full_path.native())) expected.insert(f.relative_path.string());
    EXPECT_EQ(relative_set(collect_source_files(src, m)), expected) << patterns[0];
  }
}

TEST(CollectSourceFiles, SourceBelowAnExcludedFolderLosesEverything) {
  TempDir tmp;
  write_file(tmp / "dist/project/a.txt", "a");
  EXPECT_TRUE(collect_source_files(tmp / "dist/project", compiled(kNewJobPatterns)).empty());
  EXPECT_EQ(collect_source_files(tmp / "dist/project", ExclusionMatcher{}).size(), 1u);
}

TEST(CollectSourceFiles, SourceThatIsAFileOrMissingOrALink) {
  TempDir tmp;
  write_file(tmp / "x.log", "x");
  const auto one = collect_source_files(tmp / "x.log", compiled({"*.log"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].full_path, tmp / "x.log");
  EXPECT_EQ(one[0].relative_path, "x.log");

  EXPECT_TRUE(collect_source_files(tmp / "missing", ExclusionMatcher{}).empty());

  write_file(tmp / "real/f.txt", "f");
  fs::create_directory_symlink(tmp / "real", tmp / "via_link");
  const auto linked = collect_source_files(tmp / "via_link", ExclusionMatcher{});
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].full_path, tmp / "via_link/f.txt");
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
      std::vector<PlainFile> all;
      const auto files = collect_source_files(source, m, &all);
      const auto alone = collect_source_files(source, m);
      ASSERT_EQ(files.size(), alone.size()) << source;
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].full_path, alone[i].full_path);
        EXPECT_EQ(files[i].relative_path, alone[i].relative_path);
        EXPECT_EQ(files[i].key, paths::relative_key(files[i].relative_path));
      }
      Listing got;
      for (const auto& f : all) got.emplace_back(f.full_path, f.name);
      EXPECT_EQ(got, whole(source)) << source;
    }
  }
}
