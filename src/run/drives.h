#pragma once

// Whether a folder on removable media has its drive there: a folder below
// /media, /run/media or /mnt must lie on a file system mounted below that
// folder, else it would be written to (or read from) the system disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"
#include "support/result.h"

namespace mossgrove {

// Whether the folder lies below /media, /run/media or /mnt (as written).
bool on_removable_media(const std::filesystem::path& folder);

// The drive folder that `folder` needs and that no mount provides, for the
// message to the user; none when a mount below the removable-media folder
// holds `folder`, and none for a folder elsewhere. `folder` is compared as
// given, component by component.
std::optional<std::filesystem::path> unmounted_drive(const std::filesystem::path& folder,
                                                     const std::vector<MountEntry>& mounts);

// The same for the running system: the folder with its links resolved as far
// as it exists, against the process's mount table.
std::optional<std::filesystem::path> unmounted_drive(const std::filesystem::path& folder);

// "Destination drive {drive} is not available." with its hint.
std::string drive_not_available_text(std::string_view drive);
// "Backup drive not available at:" the folder, with its hint.
std::string backup_drive_not_available_text(std::string_view folder);
// "The backup folder … no longer exists." with how to go on.
std::string backup_folder_gone_text(std::string_view folder);
// The folder now lies on `now`, its backups on `held`: both named, and how to
// go on (choose the destination again in the editor, or connect the drive).
std::string other_file_system_text(std::string_view folder, const FileSystemIdentity& held,
                                   const FileSystemIdentity& now);
// A damaged record of the drives, and a folder without a manifest where the
// job's history shows backups made.
std::string backup_missing_text(std::string_view records_damage, std::string_view folder);
// A damaged record of the drives, and the folder is not there.
std::string unknown_drive_text(std::string_view records_damage, std::string_view folder);

// Whether a job's destination folder may be used, by what is known of it:
// below /media, /run/media or /mnt its drive must be mounted; and a
// destination that has held a backup of the job must still lie on the file
// system that held it (the job's destination record), and still be there.
// With the records damaged beyond recovery, the folder must at least be
// there. Gives the text for the user when not; nothing is created.
Status check_destination_available(const std::string& job_id, const std::filesystem::path& destination);

// The user saved the job with this destination: the drive it lies on now is
// the job's from now on. A folder that is there is recorded on its file
// system; a missing one has its record dropped (its next run starts afresh),
// except while the recorded drive is simply not connected and the user kept
// the destination: then the record stays, so the run still waits for it.
Status confirm_destination(const std::string& job_id, const std::string& destination, bool destination_changed);

// Whether a file system is mounted at the folder (false without a table).
bool something_mounted_at(const std::filesystem::path& mount_point);

// Writes the job's destination record: the destination now lies on `fs`.
Status record_destination(const std::string& job_id, const std::string& destination,
                          const FileSystemIdentity& fs);

// Whether `now` is the file system that `recorded` names: the same mount
// point, and the same UUID where both are known.
bool same_file_system(const FileSystemIdentity& recorded, const FileSystemIdentity& now);

}  // namespace mossgrove
