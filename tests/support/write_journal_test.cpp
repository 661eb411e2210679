// The journals of the temporary files writers keep: a clean-up removes what
// a writer that is gone recorded, and nothing of a writer that lives.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "support/write_journal.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;

// Makes a temporary file the way a writer does: recorded before it is made,
// and again once it is there.
void make_recorded(WriteJournal& journal, const fs::path& file) {
  ASSERT_TRUE(journal.record_intent(file));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat meta{};
  ASSERT_EQ(::fstat(fd, &meta), 0);
  ASSERT_TRUE(journal.record(file, meta));
  ASSERT_EQ(::write(fd, "partly written", 14), 14);
  ::close(fd);
}

// A clean-up that runs while a writer holds its journal leaves the writer's
// temporary file in place; the file of a writer that died (a child process
// that ended without letting go of its records) is removed, with its journal.
TEST(WriteJournals, ACleanUpLeavesALiveWritersFilesAndRemovesADeadOnes) {
  testing::TempDir dir;
  const fs::path journals = dir / "journals";
  fs::create_directories(dir / "target");
  const fs::path live_file = dir / "target" / ".mossgrove-tmp-live";
  const fs::path dead_file = dir / "target" / ".mossgrove-tmp-dead";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto journal = WriteJournal::open(journals);
    if (!journal) ::_exit(1);
    if (!(*journal)->record_intent(dead_file)) ::_exit(2);
    const int fd = ::open(dead_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    struct stat meta{};
    if (fd < 0 || ::fstat(fd, &meta) != 0 || !(*journal)->record(dead_file, meta)) ::_exit(3);
    ::_exit(0);  // dies holding its records
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto live = WriteJournal::open(journals);
  ASSERT_TRUE(live) << live.error();
  make_recorded(**live, live_file);

  EXPECT_EQ(clean_dead_journals(journals), 1u);
  EXPECT_TRUE(fs::exists(live_file));
  EXPECT_FALSE(fs::exists(dead_file));
  std::size_t journals_left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(journals)) ++journals_left;
  EXPECT_EQ(journals_left, 1u);

  // Still alive at a second clean-up; once it lets go of the file, it is its own.
  EXPECT_EQ(clean_dead_journals(journals), 0u);
  EXPECT_TRUE(fs::exists(live_file));
  (*live)->forget(live_file);
  fs::remove(live_file);
}

}  // namespace
}  // namespace mossgrove
