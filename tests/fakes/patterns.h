#pragma once

// Exclusion patterns for the tests: a new job's defaults, and a matcher built
// from a list (a list that does not compile fails the test).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/exclusion.h"
#include "store/config.h"

namespace mossgrove::testing {

inline const std::vector<std::string> kNewJobPatterns = new_backup_job("", "", std::nullopt).exclusion_patterns;

inline ExclusionMatcher compiled(const std::vector<std::string>& patterns) {
  auto m = ExclusionMatcher::compile(patterns);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? std::move(*m) : ExclusionMatcher{};
}

}  // namespace mossgrove::testing
