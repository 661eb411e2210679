// The running-operations registry of the program holds a key across
// processes: real separate processes, one data folder.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mossgrove
