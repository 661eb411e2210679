// The running-operations registry of the program holds a key across
// processes: real separate processes, one data folder.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "fakes/data_home.h"
#include "fakes/processes.h"
#include "run/operations.h"

namespace mossgrove {
namespace {

using Scope = RunningOperations::Scope;
using testing::hold_in_child;

TEST(RunningOperations, AKeyHeldByAnotherProcessIsTakenOnlyAfterItEnds) {
  testing::DataHome home;
  // Job ids come from the configuration: odd bytes must not make a path.
  for (const std::string key : {"job-1", "restore_../x y"}) {
    const pid_t child = hold_in_child(key);
    ASSERT_GT(child, 0) << key;
    RunningOperations ops(Scope::DataFolder);
    auto taken = ops.try_register(key, CancelHandle());
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken) << key;
    EXPECT_FALSE(*ops.contains(key)) << "a refused key is given back";
    auto other = ops.try_register("job-2", CancelHandle());
    EXPECT_TRUE(other && *other) << "other keys stay free";

    // A killed process holds nothing.
    testing::kill_child(child);
    taken = ops.try_register(key, CancelHandle());
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken) << key;
    // Removed, the key is free for another process again.
    ASSERT_TRUE(ops.remove(key));
    const pid_t next = hold_in_child(key);
    EXPECT_GT(next, 0) << key;
    testing::kill_child(next);
  }
}

// Finished operations leave no lock file behind, while a held key still
// keeps another process out; many processes racing for one key never hold
// it together although each holder removes its file as it lets go.
TEST(RunningOperations, LockFilesGoWhenTheOperationEnds) {
  testing::DataHome home;
  const auto lock_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.data(), ec))
      if (e.path().filename().native().starts_with("running-")) ++n;
    return n;
  };
  {
    RunningOperations ops(Scope::DataFolder);
    for (const std::string& key : {std::string("job-1"), RunningOperations::restore_key("job-1"), RunningOperations::verify_key("job-1")}) {
      auto taken = ops.try_register(key, CancelHandle());
      ASSERT_TRUE(taken && *taken) << key;
      EXPECT_EQ(lock_files(), 1u) << key;
      const pid_t other = hold_in_child(key);
      EXPECT_EQ(other, -1) << "held keys stay held across processes";
      testing::kill_child(other);
      ASSERT_TRUE(ops.remove(key));
      EXPECT_EQ(lock_files(), 0u) << key;
    }
  }

  // Take and give back one key from several processes at once; each
  // records its hold in a shared counter that must never pass one.
  int* holders = static_cast<int*>(::mmap(nullptr, sizeof(int) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(holders, MAP_FAILED);
  holders[0] = holders[1] = 0;
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    const pid_t child = ::fork();
    if (child == 0) {
      RunningOperations ops(Scope::DataFolder);
      for (int i = 0; i < 300; ++i) {
        auto taken = ops.try_register("job-race", CancelHandle());
        if (!taken || !*taken) continue;
        if (__atomic_add_fetch(&holders[0], 1, __ATOMIC_SEQ_CST) > 1) __atomic_store_n(&holders[1], 1, __ATOMIC_SEQ_CST);
        __atomic_sub_fetch(&holders[0], 1, __ATOMIC_SEQ_CST);
        (void)ops.remove("job-race");
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  EXPECT_EQ(holders[1], 0) << "two processes held one key at once";
  EXPECT_EQ(lock_files(), 0u);
  ::munmap(holders, sizeof(int) * 2);
}

}  // namespace
}  // namespace mossgrove
