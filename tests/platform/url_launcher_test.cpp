/*
 * Checks that opening an address runs the xdg-open found on PATH, and that a PATH without one
 * yields an error carrying the system's text.
 */
#include "platform/url_launcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/temp_dir.h"

namespace mossgrove {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A stand-in xdg-open on PATH records its arguments: the address must arrive
// as one argument, untouched by any shell.
TEST(UrlLauncher, StartsXdgOpenWithTheAddressAsOneArgument) {
  TempDir dir;
  const auto out = dir / "args";
  // The rename makes `args` appear only once every argument is written, so the wait below never
  // reads half a list. mv needs its full path because PATH will hold nothing but the bin folder.
  write_file(dir / "bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + out.string() +
                                       ".tmp\"; done\n/bin/mv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
  chmod((dir / "bin/xdg-open").c_str(), 0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir / "bin").c_str(), 1);
  const std::string url = "https://example.test/a?x=1&y=$(touch pwned);z='q'";
  auto opened = system_url_launcher().open_url(url);
  // Polls for at most 500 x 10 ms, about five seconds, for the script to finish.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  setenv("PATH", "/nonexistent-for-test", 1);
  auto missing = system_url_launcher().open_url(url);
  // Restored before the assertions: a failing ASSERT leaves the test at once, and later tests
  // would inherit the bad PATH.
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(opened.has_value()) << opened.error();
  // An address split in two would give two lines here.
  EXPECT_EQ(read_file(out), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mossgrove
