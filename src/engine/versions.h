#pragma once

// Older contents of backup files: before the copy phase overwrites a backup
// file, the old file is copied into ".versions" at the top of the destination,
// under the same relative folder, named "<name>.<YYYY-MM-DD_HHMMSS>" (UTC; a
// second one within the same second gets "-1", then "-2", ...; a compressed or
// encrypted copy keeps its ".zst"/".enc" after that), and
// versions of that file beyond the job's cap are deleted, oldest first.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/rfc3339.h"

namespace mossgrove {

inline constexpr const char* VERSIONS_DIR_NAME = ".versions";

// The stamp of a version name: the UTC time as "%Y-%m-%d_%H%M%S".
std::string version_stamp(TimePoint when);

// Whether `entry_name` is a version of the file called `file_name`: exactly the
// name, a dot and a stamp, the stamp's sequence number if it has one, and the
// suffix of a compressed or encrypted copy if it was one. The versions of
// "a.txt" are thus never confused with those of "a.txt.bak".
bool is_version_name_of(std::string_view entry_name, std::string_view file_name);

// Keeps a copy of `target` (a backup file below `destination`) before it is
// replaced, then deletes its oldest versions beyond `max_versions`. A target
// that does not exist is no error. Errors: "Failed to create versions
// directory: {e}", "Failed to save version: {e}", or the listing's error text.
Status save_version(const std::filesystem::path& target, const std::filesystem::path& destination,
                    std::uint32_t max_versions);
// The same at a given moment. A target that is a compressed or encrypted copy
// names its stored suffix (one of kStoredSuffixes): the version is then named
// after the source file, "<name>.<stamp><suffix>", and counts with that
// file's other versions.
Status save_version(const std::filesystem::path& target, const std::filesystem::path& destination,
                    std::uint32_t max_versions, TimePoint now, std::string_view stored_suffix = {});

// The versions of the file named `file_name` in one versions folder, sorted
// oldest first. Only plain files count. Gives the listing's error text when
// the folder cannot be read.
Result<std::vector<std::filesystem::path>> versions_with_prefix(const std::filesystem::path& folder,
                                                                std::string_view file_name);

// Every file below ".versions" of the destination, relative to it ("/"
// between folders), sorted by byte order; empty when there is none.
std::vector<std::string> list_versions(const std::filesystem::path& destination);

// Appends the relative path of every file below `folder` (relative to
// `root`). Links to folders are followed, but no folder is listed twice, so a
// link back up the tree ends there instead of looping.
void collect_relative_files(const std::filesystem::path& folder, const std::filesystem::path& root,
                            std::vector<std::string>& out);

}  // namespace mossgrove
