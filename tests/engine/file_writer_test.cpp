/*
 * Checks how a source file becomes a file in the backup: copied, compressed or encrypted, and
 * under which name. Each test works in its own temporary folder and compares the returned path
 * with what is on disk. Counting the entries of the output folder shows that no intermediate or
 * partial file stays behind. The compression test also runs the zstd command through the shell, so
 * that program must be installed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/temp_dir.h"
#include "engine/file_writer.h"

using namespace mossgrove;
using mossgrove::testing::read_file;
using mossgrove::testing::TempDir;
using mossgrove::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Counts direct entries only, folders included, and does not descend into them.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// The last dot splits the name, unless it is the first character. "name." therefore has an empty
// extension, which is different from having none, and "..zst" splits at its second dot into "."
// and "zst".
TEST(FileExtension, FollowsTheNameRules) {
  struct Case {
    const char* name;
    std::optional<std::string> ext;
    const char* stem;
  } cases[] = {
      {"notes.txt", "txt", "notes"},         {"archive.tar.gz", "gz", "archive.tar"},
      {"README", std::nullopt, "README"},    {".gitignore", std::nullopt, ".gitignore"},
      {"..", std::nullopt, ".."},            {"name.", "", "name"},
      {"dir.d/file", std::nullopt, "file"},  {"..zst", "zst", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
    EXPECT_EQ(file_stem(c.name), c.stem) << c.name;
  }
}

// Only the last extension counts, in any letter case: "archive.tar.gz" is left alone because of
// "gz". ".gitignore" has no extension, so it is compressed.
TEST(CompressAndEncryptFile, CompressesUnlessTheExtensionIsACompressedFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* written;
  } cases[] = {
      {"photo.JPG", "photo.JPG"},     {"song.Mp3", "song.Mp3"},       {"archive.tar.gz", "archive.tar.gz"},
      {"notes.txt", "notes.txt.zst"}, {"README", "README.zst"},       {".gitignore", ".gitignore.zst"},
      {"data.ZST", "data.ZST"},       {"image.webp", "image.webp"},
  };
  for (const auto& c : cases) {
    write_file(dir / "src" / c.name, std::string(5000, 'a') + c.name);
    // Every case gets an output folder of its own, otherwise the count of one entry below would
    // include earlier results.
    fs::create_directories(dir / c.name);
    const fs::path out_dir = dir / c.name;
    auto r = compress_and_encrypt_file(dir / "src" / c.name, out_dir / c.name, true, true, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out_dir / c.written) << c.name;
    // Only the one file is written; no password means no encryption.
    EXPECT_EQ(entries_in(out_dir), 1u) << c.name;
    EXPECT_TRUE(fs::exists(out_dir / c.written)) << c.name;
  }
}

TEST(CompressAndEncryptFile, CompressedFilesAreZstdFramesTheZstdCommandReads) {
  TempDir dir;
  std::string text;
  // Varied numbers with a line break at each multiple of 13. The largest product, 199999 * 7919,
  // is about 1.58 billion and still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
  write_file(dir / "notes.txt", text);
  write_file(dir / "empty.txt", "");
  for (const char* name : {"notes.txt", "empty.txt"}) {
    fs::create_directories(dir / "backup");
    auto r = compress_and_encrypt_file(dir / name, dir / "backup" / name, true, false, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // The extra 100 bytes are for the empty file, whose zstd frame has a size although half of its
    // input is 0.
    EXPECT_LE(fs::file_size(*r), fs::file_size(dir / name) / 2 + 100);
    // -f lets the second round overwrite the "out" left by the first. The quotes keep a path with
    // spaces in one argument.
    std::string cmd = "zstd -q -d -f '" + r->string() + "' -o '" + (dir / "out").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(read_file(dir / "out") == read_file(dir / name)) << name;
  }
}

TEST(CopyFilePreserving, KeepsBytesModeAndModificationTime) {
  TempDir dir;
  write_file(dir / "a", std::string(300000, 'q'));
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0640), 0);
  // utimensat takes the access time first and the modification time second. The odd nanoseconds
  // would expose a copy that keeps whole seconds only.
  const struct timespec times[2] = {{1000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  write_file(dir / "b", "old and longer contents that must go entirely");

  ASSERT_TRUE(copy_file_preserving(dir / "a", dir / "b"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(read_file(dir / "b"), read_file(dir / "a"));
  // Just "a" and "b": the copy leaves no temporary file next to its target.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(CompressAndEncryptFile, FailuresKeepTheFileAlreadyInTheBackup) {
  TempDir dir;
  fs::create_directories(dir / "backup");
  // This is the name the compressed x.txt would get, so the failing run aims at an existing file.
  // y.bin does the same for the plain copy, which has its own error text.
  write_file(dir / "backup" / "x.txt.zst", "earlier backup");
  write_file(dir / "backup" / "y.bin", "earlier backup");
  fs::create_directories(dir / "src" / "x.txt");  // reading a folder fails half way in

  auto r = compress_and_encrypt_file(dir / "src" / "x.txt", dir / "backup" / "x.txt", true, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read source file: Is a directory (os error 21)");
  r = compress_and_encrypt_file(dir / "src" / "missing", dir / "backup" / "y.bin", false, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to copy file: No such file or directory (os error 2)");

  EXPECT_EQ(read_file(dir / "backup" / "x.txt.zst"), "earlier backup");
  EXPECT_EQ(read_file(dir / "backup" / "y.bin"), "earlier backup");
  // Still the two earlier files, so neither failure left a partial one.
  EXPECT_EQ(entries_in(dir / "backup"), 2u);
}

TEST(CompressAndEncryptFile, EncryptionReplacesTheIntermediateFile) {
  TempDir dir;
  fs::create_directories(dir / "backup");
  write_file(dir / "notes.txt", "some notes");
  write_file(dir / "photo.jpg", "jpeg bytes");
  // The suffixes follow the steps taken: notes.txt gains .zst and .enc, while photo.jpg skips
  // compression and gains .enc alone. The third call reads notes.txt again, so it also needs the
  // first to have left the source in place.
  auto a = compress_and_encrypt_file(dir / "notes.txt", dir / "backup" / "notes.txt", true, true, "pw");
  auto b = compress_and_encrypt_file(dir / "photo.jpg", dir / "backup" / "photo.jpg", true, true, "pw");
  auto c = compress_and_encrypt_file(dir / "notes.txt", dir / "backup" / "plain.txt", false, true, "pw");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, dir / "backup" / "notes.txt.zst.enc");
  EXPECT_EQ(*b, dir / "backup" / "photo.jpg.enc");
  EXPECT_EQ(*c, dir / "backup" / "plain.txt.enc");
  // Three results and nothing else: an unencrypted notes.txt.zst or plain.txt left in the backup
  // would raise the count.
  EXPECT_EQ(entries_in(dir / "backup"), 3u);
}
