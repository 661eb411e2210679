#pragma once

// Semantic versions ("1.2.3", "1.2.3-rc.1", "1.2.3+build.5") and their
// precedence: numbers compare numerically, a pre-release sorts before its
// release, pre-release parts compare one by one (numeric parts numerically
// and below alphanumeric ones, which compare as ASCII text; more parts sort
// higher when all shared ones are equal), and build metadata is ignored.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mossgrove {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

Result<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace mossgrove
