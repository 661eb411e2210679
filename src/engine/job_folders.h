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

#include <filesystem>
#include <optional>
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

// Refuses a folder named in a command that is not an absolute path (it
// would be resolved against whatever folder the program runs in) or that
// holds a NUL character (no folder can be named so). `role` names the
// folder for the user: "source", "destination", "restore".
Status check_folder_text(std::string_view role, std::string_view folder);

// Refuses a destination that is the source folder, or a folder that holds it
// (its parent, the drive's top, a link to either). A destination inside the
// source is allowed: the run leaves it out of what it backs up. Nothing is
// created; parts of the paths that do not exist are compared as written.
Status check_job_folders(std::string_view source, std::string_view destination);

// Refuses a restore into the backup folder itself, into a folder inside it
// (its versions folder too) or into one that holds it: the restored files
// would land among the copies, or the copies among the restored files.
Status check_restore_target(std::string_view destination, std::string_view target);

// The refusal of a restore target that is the backup folder, lies inside it
// or holds it.
std::string restore_into_backup_text(std::string_view target, std::string_view destination);

// Refuses a destination that another job of the configuration already uses:
// the same folder, a folder inside it or one that holds it. The text names
// the first such job. Jobs without a destination and the job itself are
// passed over.
Status check_destination_of_its_own(const AppConfig& config, std::string_view job_id, std::string_view destination);

// Whose backup a destination folder holds, kept in the folder itself
// (".backup-owner.json" beside the manifest), so that every data folder
// that names the folder sees it: the job's id and name, its source folder as
// the run that wrote it saw it, and the computer that ran it (its machine id
// and host name). The computer comes first: another computer's backup is
// never this job's, whatever its source (two computers with one user name
// back up one "~/Documents"). On the same computer the source decides: the
// same source set up again (a new job after a reinstall, the configuration
// of another data folder) is the same backup; the job id also counts, so
// that a job whose source the user moved keeps its backup.
inline constexpr const char* OWNER_FILE_NAME = ".backup-owner.json";

struct DestinationOwner {
  std::string job_id;
  std::string job_name;
  std::string source;
  // Empty in records written before the computer was recorded: such a
  // record is taken as this computer's (it was written where the program
  // ran, and refusing it would lock every earlier user out of their own
  // backup) and gets this computer's id at its next write.
  std::string machine_id = {};
  std::string host_name = {};

  bool operator==(const DestinationOwner&) const = default;
};

// This computer's machine id ("/etc/machine-id", white space trimmed);
// empty when it cannot be read, and then no record is taken for another
// computer's.
std::string this_machine_id();

// The destination's owner record; none when the folder has none (a backup
// made before the record existed, or no backup yet). A record that exists
// but cannot be read fails with a text naming it.
Result<std::optional<DestinationOwner>> read_destination_owner(const std::filesystem::path& destination);

// Writes the record for this job on this computer (the machine id and host
// name are this computer's, whatever `owner` holds), unless the folder holds
// exactly this one.
Status write_destination_owner(const std::filesystem::path& destination, const DestinationOwner& owner);

// "The backup folder … holds the backup of another job …" with how to go on.
std::string destination_owned_text(std::string_view destination, const DestinationOwner& owner);

// "This backup folder holds the backup of another computer …" with how to go on.
std::string other_computer_text(std::string_view destination, const DestinationOwner& owner);

// "This backup folder holds a backup made before …" with how to go on.
std::string unproven_backup_text(std::string_view destination);

// Refuses a destination whose owner record names another computer, or on
// this computer another job: neither this job's id nor a source that is
// this job's source folder. A folder without a record passes here (see
// check_backup_without_owner).
Status check_destination_owner(std::string_view job_id, std::string_view source, std::string_view destination);

// A folder with a manifest and no owner record holds a backup made before
// the record existed, by whichever job. It is taken only by a job that shows
// it is its own: its history (this data folder's) has a run that wrote to or
// found its files in that folder, or every file the manifest lists is found
// under the job's source with the recorded size. A folder with a record, or
// without a manifest, passes.
Status check_backup_without_owner(std::string_view job_id, std::string_view source, std::string_view destination);

// Every check of a job's folders that a backup, a verification and a
// restore make before they touch the destination: where the folders lie
// (check_job_folders), no other job of the configuration in the same folder
// (check_destination_of_its_own), and no other job's or computer's backup in
// it (check_destination_owner, check_backup_without_owner).
Status check_job_destination(const AppConfig& config, std::string_view job_id, std::string_view source,
                             std::string_view destination);

}  // namespace mossgrove
