#pragma once

// Where a job's folders may lie, compared as the file system sees them:
// paths with their links, "." and ".." resolved, and folders by device and
// inode, so that another spelling, a link or a bind mount of a folder is that
// folder. A backup into its own source finds nothing to copy (every file is
// "unchanged"); a destination that holds the source writes the source's
// subfolders' files over the source's own; two jobs in one destination share
// one manifest and skip each other's files as unchanged. Each is refused
// when the job is saved and again when it runs (a job saved by an earlier
// version, or a configuration edited by hand).

#include <string>
#include <string_view>

#include "store/config_records.h"
#include "support/result.h"

namespace mossgrove {

inline constexpr const char* kSameFolderText = "Source and destination cannot be the same folder";

// "The destination folder … holds the source folder …" with how to go on.
std::string destination_holds_source_text(std::string_view destination, std::string_view source);

// "The destination folder is already used by the job "…"." with how to go on.
std::string destination_in_use_text(std::string_view other_job_name);

// Refuses a destination that is the source folder, or a folder that holds it
// (its parent, the drive's top, a link to either). A destination inside the
// source is allowed: the run leaves it out of what it backs up. Nothing is
// created; parts of the paths that do not exist are compared as written.
Status check_job_folders(std::string_view source, std::string_view destination);

// Refuses a destination that another job of the configuration already uses:
// the same folder, a folder inside it or one that holds it. The text names
// the first such job. Jobs without a destination and the job itself are
// passed over.
Status check_destination_of_its_own(const AppConfig& config, std::string_view job_id, std::string_view destination);

}  // namespace mossgrove
