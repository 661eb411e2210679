#include "engine/exclusion.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/patterns.h"

using namespace mossgrove;
using mossgrove::testing::compiled;
using mossgrove::testing::kNewJobPatterns;

namespace {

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
    auto m = ExclusionMatcher::compile(c.patterns);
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
