/*
 * Draws 200 ids and checks that each has the lower-case version 4 form and that none repeats,
 * since a set drops repeats.
 */
#include "support/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace mossgrove;

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}
