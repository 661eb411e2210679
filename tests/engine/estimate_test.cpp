#include "engine/estimate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/file_helpers.h"
#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"
#include "run/backup_events.h"

namespace fs = std::filesystem;
using namespace mossgrove;
using mossgrove::testing::TempDir;
using mossgrove::testing::set_mtime;
using mossgrove::testing::write_file;

namespace {

// The manifest a complete backup of `src` would leave in `dest`.
void back_up(const fs::path& src, const fs::path& dest) {
  BackupManifest m;
  for (const auto& f : collect_source_files(src, ExclusionMatcher{}))
    m[f.relative_path().string()] = *manifest_entry_for_file(f.full_path());
  fs::create_directories(dest);
  save_manifest(dest, m);
}

}  // namespace

TEST(Estimate, AgainstTheManifest) {
  TempDir tmp;
  const auto src = tmp / "src";
  const auto dest = tmp / "dest";
  write_file(src / "a.txt", "12345");
  write_file(src / "sub/b.txt", "1234567890");
  write_file(src / "skip.tmp", "excluded");
  for (const auto& p : {src / "a.txt", src / "sub/b.txt"}) set_mtime(p, 1700000000);

  // No destination: everything is to be copied.
  auto e = compute_backup_estimate(src, std::nullopt, {"*.tmp"});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(*e, (BackupEstimate{2, 15, 2, 15}));

  // Right after a complete backup: nothing.
  back_up(src, dest);
  e = compute_backup_estimate(src, dest, {"*.tmp"});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (BackupEstimate{2, 15, 0, 0}));
  EXPECT_EQ(to_json(*e).dump(), R"({"totalFiles":2,"totalBytes":15,"filesToCopy":0,"bytesToCopy":0})");

  // Touched without a change of content, and a new file.
  set_mtime(src / "sub/b.txt", 1700000100);
  write_file(src / "new.txt", "n");
  e = compute_backup_estimate(src, dest, {"*.tmp"});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (BackupEstimate{3, 16, 2, 11}));

  // A damaged manifest: everything again.
  write_file(dest / MANIFEST_FILE_NAME, "{");
  e = compute_backup_estimate(src, dest, {"*.tmp"});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (BackupEstimate{3, 16, 3, 16}));
}

TEST(Estimate, EdgeCases) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  auto e = compute_backup_estimate(tmp / "empty", tmp / "nodest", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (BackupEstimate{}));


  write_file(tmp / "single.bin", "abc");
  EXPECT_EQ(*compute_backup_estimate(tmp / "single.bin", std::nullopt, {}), (BackupEstimate{1, 3, 1, 3}));

  auto bad = compute_backup_estimate(tmp / "empty", std::nullopt, {"ok", "[x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid exclusion pattern '[x': unclosed character class; missing ']'");

  // A file that vanished after the walk counts as to be copied with 0 bytes.
  const std::vector<SourceFile> files{{tmp / "gone.txt", "gone.txt"}};
  EXPECT_EQ(estimate_files(files, {{"gone.txt", {0, 0, std::nullopt}}}), (BackupEstimate{1, 0, 1, 0}));
}

// A source that cannot be read is an error, never "nothing to copy": the
// page would call the job up to date and never start the run.
TEST(Estimate, ASourceThatCannotBeReadIsAnError) {
  TempDir tmp;
  write_file(tmp / "src/a.txt", "a");
  write_file(tmp / "src/closed/b.txt", "b");
  for (const fs::path& p : {tmp.path(), tmp / "src"}) ::chmod(p.c_str(), 0777);
  ::chmod((tmp / "src/closed").c_str(), 0700);
  write_file(tmp / "closed-top/c.txt", "c");
  ::chmod((tmp / "closed-top").c_str(), 0700);
  const std::string closed = (tmp / "src/closed").string();
  struct Case {
    fs::path source;
    std::string error;
  } cases[] = {
      {tmp / "missing", source_not_found_text((tmp / "missing").string())},
      {tmp / "closed-top", source_not_found_text((tmp / "closed-top").string())},
      {tmp / "src", "Failed to read folder " + closed + ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto e = mossgrove::testing::run_unprivileged([&] { return compute_backup_estimate(c.source, std::nullopt, {}); });
    ASSERT_FALSE(e) << c.source;
    EXPECT_EQ(e.error(), c.error);
  }
}
