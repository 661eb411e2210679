#pragma once

// Small file helpers shared by the tests: file times, the reference BLAKE3
// tool, and (from sample_bytes.h) compressible sample contents.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "fakes/sample_bytes.h"

namespace mossgrove::testing {

// Sets a file's access and modification time (fails the test when it cannot).
void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanoseconds = 0);

// Every plain file below a folder with its contents, by relative path.
std::map<std::string, std::string> tree(const std::filesystem::path& root);

// The BLAKE3 hash of a file as the b3sum tool computes it; empty on failure.
std::string b3sum(const std::filesystem::path& p);

}  // namespace mossgrove::testing
