/*
 * Exercises the autostart entry inside a temporary config folder. Most tests build an Autostart
 * from that folder and a program path, call enable() and read the desktop file back as text. The
 * quoting of the Exec line is checked on its own through desktop_exec_line(), which needs no
 * folder.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  testing::TempDir dir;
  Autostart a(dir.path() / "config", "/opt/moss grove/bin/mossgrove");
  EXPECT_EQ(a.entry_path(), dir.path() / "config" / "autostart" / "mossgrove.desktop");
  // The config folder does not exist yet: that reads as not enabled, and enable() has to create
  // it.
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  const std::string text = read(a.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/moss grove/bin/mossgrove\" --minimized\n"), std::string::npos) << text;
  // Enabling twice keeps one entry; disabling twice is no error.
  ASSERT_TRUE(a.enable());
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(std::filesystem::exists(a.entry_path()));
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable());
}

TEST(Autostart, TheEntryNamesAnIconThatExists) {
  testing::TempDir dir;
  // An installed program: the icon from its install.
  const auto prefix = dir.path() / "prefix";
  // The icon is found relative to the program: prefix/bin/mossgrove leads to prefix/share/icons.
  const auto installed = prefix / "share/icons/hicolor/256x256/apps/mossgrove.png";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::create_directories(prefix / "bin");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // enable() looks for it.
  std::ofstream(installed) << "png";
  Autostart a(dir.path() / "config", prefix / "bin" / "mossgrove");
  ASSERT_TRUE(a.enable());
  EXPECT_NE(read(a.entry_path()).find("\nIcon=" + installed.string() + "\n"), std::string::npos) << read(a.entry_path());

  // A program run where it was built: its own icon, copied into the data folder.
  Autostart b(dir.path() / "config", dir.path() / "build" / "mossgrove");
  // Both objects share one config folder, so this call must also replace the entry written above.
  ASSERT_TRUE(b.enable());
  const auto copy = dir.path() / "config" / "MossGrove" / "mossgrove.png";
  EXPECT_NE(read(b.entry_path()).find("\nIcon=" + copy.string() + "\n"), std::string::npos) << read(b.entry_path());
  // A PNG file starts with the byte 0x89 and then the letters PNG, hence the offset of one.
  EXPECT_EQ(read(copy).substr(1, 3), "PNG");
}

TEST(Autostart, ExecQuotesCharactersTheShellWouldRead) {
  // Two layers of escaping add up: quoting puts a backslash before a quote, dollar, backtick or
  // backslash, then the desktop file format doubles each backslash. One backslash in the path
  // therefore becomes four, and a line break becomes the two characters \n.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/mossgrove", R"("/usr/bin/mossgrove" --minimized)"},
      {R"(/home/a"b/$HOME/`x`/m)", R"("/home/a\\"b/\\$HOME/\\`x\\`/m" --minimized)"},
      {R"(/data/back\slash)", R"("/data/back\\\\slash" --minimized)"},
      {"/data/new\nline", R"("/data/new\nline" --minimized)"},
  };
  for (const auto& [program, exec] : cases) EXPECT_EQ(desktop_exec_line(program, "--minimized"), exec) << program;
}

TEST(Autostart, ReportsAFolderThatCannotBeCreated) {
  testing::TempDir dir;
  // A plain file in the folder's place makes creation fail even for root, which permission bits
  // would not.
  std::ofstream(dir.path() / "config") << "a file where the folder should be";
  Autostart a(dir.path() / "config", "/usr/bin/mossgrove");
  auto r = a.enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to create"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace mossgrove
