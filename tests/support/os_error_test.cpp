#include "support/os_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include "fakes/temp_dir.h"
#include "support/file_io.h"

using namespace mossgrove;
namespace fs = std::filesystem;

TEST(OsError, NamesTheErrorAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// Callers tell failures apart by kind, so the kind must follow the number
// whichever way the error arrives: as errno or as a filesystem error code.
TEST(OsError, KindFollowsTheErrorNumber) {
  const struct {
    int errnum;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::NotFound},     {ENOTDIR, ErrorKind::NotAFolder}, {EISDIR, ErrorKind::IsAFolder},
      {EEXIST, ErrorKind::Exists},       {ENOTEMPTY, ErrorKind::Exists},   {ENOSPC, ErrorKind::NoSpace},
      {EDQUOT, ErrorKind::NoSpace},      {EACCES, ErrorKind::Permission},  {EPERM, ErrorKind::Permission},
      {EIO, ErrorKind::Other},           {EINVAL, ErrorKind::Other},       {0, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    const Error e = os_error_text(c.errnum);
    EXPECT_EQ(e.kind(), c.kind) << c.errnum;
    EXPECT_TRUE(e.text().ends_with("(os error " + std::to_string(c.errnum) + ")")) << e;
    EXPECT_EQ(error_code_text(std::error_code(c.errnum, std::generic_category())).kind(), c.kind) << c.errnum;
    EXPECT_EQ(error_code_text(std::error_code(c.errnum, std::system_category())).kind(), c.kind) << c.errnum;
  }
  // A code of another library has no OS meaning.
  EXPECT_EQ(error_code_text(std::make_error_code(std::future_errc::no_state)).kind(), ErrorKind::Other);
}

// What the file kit's openers give for real paths keeps the system's text
// and carries the kind that readers act on.
TEST(OsError, OpenersCarryTheKindOfWhatTheyMet) {
  mossgrove::testing::TempDir dir;
  mossgrove::testing::write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  const struct {
    fs::path path;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {dir / "missing", ErrorKind::NotFound, "No such file or directory (os error 2)"},
      {dir / "missing" / "below", ErrorKind::NotFound, "No such file or directory (os error 2)"},
      {dir / "file" / "below", ErrorKind::NotAFolder, "Not a directory (os error 20)"},
      {dir / "folder", ErrorKind::IsAFolder, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto opened = open_for_reading(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(), c.text) << c.path;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.path;
    auto read = read_whole_file(c.path, 100);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().kind(), c.kind) << c.path;
  }
  auto beneath = open_beneath(dir.path(), "missing");
  ASSERT_FALSE(beneath);
  EXPECT_EQ(beneath.error().kind(), ErrorKind::NotFound);
  // Not a regular file is no OS error.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = open_for_reading(dir / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind(), ErrorKind::Other);
}
