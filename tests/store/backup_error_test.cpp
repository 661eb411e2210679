/*
 * Checks the compact JSON of backup errors: an io error writes a null path, while file_copy keeps
 * an empty one as text.
 */
#include "store/backup_error.h"

#include <gtest/gtest.h>

using namespace mossgrove;

TEST(BackupErrorRecord, CompactForms) {
  EXPECT_EQ(BackupError::io("j1", "m").to_json().dump(),
            R"({"jobId":"j1","errorType":"io","filePath":null,"message":"m","severity":"error"})");
  EXPECT_EQ(BackupError::file_copy("j1", "", "m").to_json().dump(),
            R"({"jobId":"j1","errorType":"file_copy","filePath":"","message":"m","severity":"warning"})");
}
