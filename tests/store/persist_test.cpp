#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"
#include "store/persist.h"

using namespace mossgrove;
using namespace mossgrove::testing;
namespace fs = std::filesystem;

namespace {

// A parse hook that accepts texts starting with "ok:".
Result<std::string> parse_ok(std::string_view text) {
  if (!text.starts_with("ok:")) return fail("not ok");
  return std::string(text.substr(3));
}
const std::function<Result<std::string>(std::string_view)> kParse = parse_ok;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int count_prefix(const fs::path& dir, std::string_view prefix) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

using Kind = LoadOutcome<std::string>::Kind;

}  // namespace

TEST(Persist, SiblingNames) {
  EXPECT_EQ(sibling_with_suffix("/data/config.json", ".bak"), fs::path("/data/config.json.bak"));
  EXPECT_EQ(sibling_with_suffix("/data/config.json", ".corrupt-20261214T221000Z"),
            fs::path("/data/config.json.corrupt-20261214T221000Z"));
  EXPECT_EQ(sibling_with_suffix("config.json", ".bak"), fs::path("config.json.bak"));
}

TEST(Persist, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto p = dir / "config.json";
  ASSERT_TRUE(atomic_write(p, "first"));
  ASSERT_TRUE(atomic_write(p, "second, longer"));
  EXPECT_EQ(read_file(p), "second, longer");
  ASSERT_TRUE(atomic_write(p, ""));
  EXPECT_EQ(fs::file_size(p), 0u);
  // A leftover temporary file of an earlier crash disturbs nothing.
  write_file(dir / ".config.json.AAAAAA", "stale");
  ASSERT_TRUE(atomic_write(p, "third"));
  EXPECT_EQ(read_file(p), "third");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".config.json.AAAAAA", "config.json"}));
}

TEST(Persist, AtomicWriteErrors) {
  TempDir dir;
  auto missing = atomic_write(dir / "nope" / "config.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "nope"));
  EXPECT_EQ(atomic_write(dir / "..", "x").error(), "path is a directory");
  // A rename that fails (here onto a folder) leaves the target and no
  // temporary file behind.
  fs::create_directories(dir / "taken" / "inside");
  auto onto_folder = atomic_write(dir / "taken", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken"}));
}

TEST(Persist, AbsentFileTouchesNothing) {
  TempDir dir;
  EXPECT_EQ(load_with_recovery(dir / "config.json", kParse).kind, Kind::Absent);
  EXPECT_EQ(load_with_recovery(dir / "sub" / "config.json", kParse).kind, Kind::Absent);
  // A file where the data folder should be: the data file is not there either.
  write_file(dir / "plain", "x");
  EXPECT_EQ(load_with_recovery(dir / "plain" / "config.json", kParse).kind, Kind::Absent);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain"}));
}

TEST(Persist, GoodReadRefreshesBak) {
  TempDir dir;
  const auto p = dir / "config.json";
  write_file(p, "ok:one");
  auto r = load_with_recovery(p, kParse);
  EXPECT_EQ(r.kind, Kind::Loaded);
  EXPECT_EQ(r.value, "one");
  EXPECT_EQ(read_file(dir / "config.json.bak"), "ok:one");
  write_file(p, "ok:two");
  (void)load_with_recovery(p, kParse);
  EXPECT_EQ(read_file(dir / "config.json.bak"), "ok:two");
}

// A good read writes the .bak only when it does not already hold the bytes
// just read, privately and as a regular file of its own: the reads that the
// page makes all the time then write nothing.
TEST(Persist, GoodReadRewritesTheBakOnlyWhenItDiffers) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& bak)> prepare;
    bool rewritten;
  } cases[] = {
      {"same bytes, private", [](const fs::path&) {}, false},
      {"other bytes of the same length", [](const fs::path& bak) { write_file(bak, "ok:ONE"); }, true},
      {"longer", [](const fs::path& bak) { write_file(bak, "ok:one\n"); }, true},
      {"missing", [](const fs::path& bak) { fs::remove(bak); }, true},
      {"same bytes, open to others", [](const fs::path& bak) { fs::permissions(bak, fs::perms(0644)); }, true},
      {"a link to the same bytes",
       [](const fs::path& bak) {
         write_file(bak.parent_path() / "elsewhere", "ok:one");
         fs::remove(bak);
         fs::create_symlink(bak.parent_path() / "elsewhere", bak);
       },
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto p = dir / "config.json";
    const auto bak = dir / "config.json.bak";
    write_file(p, "ok:one");
    ASSERT_EQ(load_with_recovery(p, kParse).kind, Kind::Loaded);
    c.prepare(bak);
    struct stat before {};
    const bool existed = ::lstat(bak.c_str(), &before) == 0;
    auto r = load_with_recovery(p, kParse);
    EXPECT_EQ(r.kind, Kind::Loaded) << c.what;
    EXPECT_EQ(r.value, "one") << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(bak.c_str(), &after), 0) << c.what;
    // Every rewrite goes through a new file renamed over the old one.
    const bool replaced = !existed || before.st_ino != after.st_ino;
    EXPECT_EQ(replaced, c.rewritten) << c.what;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.what;
    EXPECT_EQ(after.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(read_file(bak), "ok:one") << c.what;
    EXPECT_EQ(names_in(dir.path()).size(), fs::exists(dir / "elsewhere") ? 3u : 2u) << c.what;
  }
}

TEST(Persist, DamagedFilesTakeTheRecoveryPath) {
  const std::pair<const char*, std::string> damage[] = {
      {"empty", ""}, {"rejected", "garbage"}, {"not utf-8", std::string("ok:\xFF\xFE", 5)}, {"bom", "\xEF\xBB\xBFok:x"}};
  for (const auto& [what, bytes] : damage) {
    TempDir dir;
    const auto p = dir / "config.json";
    write_file(p, bytes);
    // Without a .bak: unrecoverable, and the damaged bytes are kept aside once.
    EXPECT_EQ(load_with_recovery(p, kParse).kind, Kind::Unrecoverable) << what;
    EXPECT_EQ(count_prefix(dir.path(), "config.json.corrupt-"), 1) << what;
    for (auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("config.json.corrupt-")) {
        EXPECT_EQ(read_file(e.path()), bytes);
      }
    }
    // With a good .bak: recovered, the damaged file stays as it was, no second copy.
    write_file(dir / "config.json.bak", "ok:saved");
    auto r = load_with_recovery(p, kParse);
    EXPECT_EQ(r.kind, Kind::Recovered) << what;
    EXPECT_EQ(r.value, "saved");
    EXPECT_EQ(read_file(p), bytes);
    EXPECT_EQ(load_with_recovery(p, kParse).kind, Kind::Recovered);
    EXPECT_EQ(count_prefix(dir.path(), "config.json.corrupt-"), 1) << what;
    // A damaged .bak as well: unrecoverable.
    write_file(dir / "config.json.bak", "bad");
    EXPECT_EQ(load_with_recovery(p, kParse).kind, Kind::Unrecoverable) << what;
  }
}

// The copy refreshed after a good read cannot be written: the read still
// counts. Root writes through missing write permission, so the read runs as
// an ordinary user then.
TEST(Persist, GoodReadInReadOnlyFolderStillLoads) {
  TempDir dir;
  write_file(dir / "config.json", "ok:v");
  fs::permissions(dir / "config.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  auto load = [&] { return load_with_recovery(dir / "config.json", kParse); };
  const auto r = geteuid() == 0 ? run_unprivileged(load) : load();
  EXPECT_EQ(r.kind, Kind::Loaded);
  EXPECT_EQ(r.value, "v");
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

// The same where the .bak name is taken by a folder, which no user can
// write over.
TEST(Persist, GoodReadWhereTheBakNameIsAFolderStillLoads) {
  TempDir dir;
  write_file(dir / "config.json", "ok:v");
  fs::create_directory(dir / "config.json.bak");
  write_file(dir / "config.json.bak" / "inside", "x");
  auto r = load_with_recovery(dir / "config.json", kParse);
  EXPECT_EQ(r.kind, Kind::Loaded);
  EXPECT_EQ(read_file(dir / "config.json.bak" / "inside"), "x");
}

// A data file replaced by something that is no regular file (a named pipe
// would block a plain read forever, a folder cannot be read) is damage: the
// .bak is taken, at once.
TEST(Persist, ANonRegularDataFileTakesTheRecoveryPath) {
  for (const char* what : {"pipe", "folder"}) {
    TempDir dir;
    const auto p = dir / "config.json";
    if (std::string_view(what) == "pipe") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else {
      fs::create_directory(p);
    }
    write_file(dir / "config.json.bak", "ok:saved");
    auto r = load_with_recovery(p, kParse);
    EXPECT_EQ(r.kind, Kind::Recovered) << what;
    EXPECT_EQ(r.value, "saved") << what;
  }
}

// A set-aside copy of a damaged file is private from the start.
TEST(Persist, SetAsideCopyIsPrivate) {
  TempDir dir;
  const auto p = dir / "history.json";
  write_file(p, "damaged");
  EXPECT_EQ(load_with_recovery(p, kParse).kind, Kind::Unrecoverable);
  int copies = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (!e.path().filename().string().starts_with("history.json.corrupt-")) continue;
    ++copies;
    struct stat st{};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(e.path()), "damaged");
  }
  EXPECT_EQ(copies, 1);
}
