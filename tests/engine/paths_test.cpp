/*
 * Pins down how paths become text keys and how keys become paths again under a destination folder.
 * A key must lead back to the exact bytes of the name, while its readable text may lose some, and
 * joining must refuse a key that would leave the folder. The other tests cover tidying a path's
 * spelling, device names reserved on Windows, and finding the part of a destination that stands
 * for its drive.
 */
#include "engine/paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace mossgrove;

TEST(Paths, RelativeKeyUsesSlashAndStaysOneToOneWithTheBytes) {
  EXPECT_EQ(paths::relative_key("a/b/c.txt"), "a/b/c.txt");
  EXPECT_EQ(paths::relative_key("c.txt"), "c.txt");
  EXPECT_EQ(paths::file_name_text("/a/b\xfe"), "b\xEF\xBF\xBD");
  using namespace std::string_literals;
  // A byte that is not UTF-8 is kept as a zero byte and two hex digits, so \xff becomes \0ff. File
  // names cannot hold a zero byte, so no real name looks like an escape. The `s` suffix keeps the
  // literal from ending at that zero.
  EXPECT_EQ(paths::relative_key(fs::path("d\xff") / "x"), "d\0ff/x"s);
  // Names that differ only in bytes that are not UTF-8 keep apart, map back
  // to their exact bytes, and read as the lossy text.
  const std::string names[] = {"r\xe9sum\xe9.txt", "r\xe8sum\xe9.txt", "r\xe9sum\xe8.txt", "caf\xc3\xa9\xff", "\xc3"};
  std::set<std::string> keys;
  for (const auto& name : names) {
    const std::string key = paths::relative_key(fs::path("dir") / name);
    keys.insert(key);
    EXPECT_EQ(paths::key_bytes(key), "dir/" + name);
    EXPECT_EQ(paths::key_text(key), paths::lossy_text(fs::path("dir") / name));
    EXPECT_EQ(paths::join_key_under("/b", key), fs::path("/b/dir/" + name));
  }
  // The first three names share one lossy text, so keys built from it would number 3 here, not 5.
  EXPECT_EQ(keys.size(), std::size(names));
  EXPECT_EQ(paths::key_text("plain/\xE2\x82\xAC"), "plain/\xE2\x82\xAC");
  // A damaged escape names no path.
  for (const std::string& bad : {"a\0"s, "a\0f"s, "a\0zz"s, "a\0"s + "00"})
    EXPECT_EQ(paths::join_key_under("/b", bad), std::nullopt) << bad.size();
}

// A ".." is refused as a whole component, even in "dir/..", which would not climb above the
// folder; dots inside a name, as in "a..b", are fine. The key with a zero byte is given its length
// of 10, since otherwise it would end at "a" and be accepted.
TEST(Paths, JoinKeyUnderStaysInsideTheFolder) {
  const fs::path dest = "/backup";
  const struct {
    std::string key;
    std::optional<fs::path> joined;
  } cases[] = {
      {"a.txt", fs::path("/backup/a.txt")},
      {"dir/a.txt", fs::path("/backup/dir/a.txt")},
      {"./a.txt", fs::path("/backup/./a.txt")},
      {"a..b/..c", fs::path("/backup/a..b/..c")},
      // On this platform a backslash is part of a name, not a way up.
      {"..\\x", fs::path("/backup/..\\x")},
      {"../etc/passwd", std::nullopt},
      {"dir/../../x", std::nullopt},
      {"dir/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {std::string("a\0/../../x", 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::join_key_under(dest, c.key), c.joined) << c.key;
}

TEST(Paths, PlainFormDropsDotsAndTheTrailingSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"/mnt/usb/./", "/mnt/usb"}, {"/mnt/usb", "/mnt/usb"}, {"/mnt//usb/", "/mnt/usb"},
      {"/mnt/a/../usb", "/mnt/usb"}, {"/", "/"}, {"data/", "data"}, {"", ""},
  };
  // Compares the spelling, because path equality treats "/mnt//usb" and "/mnt/usb" as the same.
  for (const auto& [in, out] : cases) EXPECT_EQ(paths::plain(in).native(), out) << in;
}

TEST(Paths, ReservedDeviceNames) {
  for (const char* name : {"CON", "con", "Prn", "aux", "NUL", "COM1", "com9", "LPT1", "lPt9"})
    EXPECT_TRUE(paths::is_reserved_device_name(name)) << name;
  // The whole name must match, with a digit from 1 to 9: an extension, a further digit or a
  // trailing space or dot makes it an ordinary name here.
  for (const char* name : {"COM0", "LPT0", "COM10", "con.txt", "CONX", "CO", "", "aux ", "nul.", "\xC4\xB1"})
    EXPECT_FALSE(paths::is_reserved_device_name(name)) << name;
  // Only a Windows build skips such files in its walks.
  EXPECT_FALSE(paths::kPlatformReservesDeviceNames);
}

// "/media/ann" has no component for the medium yet, so it falls back to the first one, "/media".
// Relative paths give their first component too, even "." or "..".
TEST(DestinationDrive, RemovableMediaNeedTheirMountFolderOthersTheirFirstComponent) {
  using paths::destination_drive_component;
  const std::pair<const char*, const char*> cases[] = {
      {"/media/ann/USB/Backups/Work", "/media/ann/USB"},
      {"/media/ann/USB", "/media/ann/USB"},
      {"/run/media/ann/Disk/b", "/run/media/ann/Disk"},
      {"/mnt/backup/work", "/mnt/backup"},
      {"/media/ann", "/media"},
      {"/data/backups/x", "/data"},
      {"//srv//x", "/srv"},
      {"/", "/"},
      {"backups/x", "backups"},
      {"./x", "."},
      {"../x", ".."},
  };
  for (const auto& [path, want] : cases) {
    auto got = destination_drive_component(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->string(), want) << path;
  }
  // An empty path has no component to give, so the result is empty rather than a guess.
  EXPECT_FALSE(destination_drive_component(""));
}
