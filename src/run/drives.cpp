#include "run/drives.h"

#include <array>
#include <string_view>

#include "engine/manifest.h"
#include "engine/paths.h"
#include "store/destination_records.h"
#include "store/history.h"
#include "store/logging.h"
#include "store/outcome_words.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `base` or lies below it, whole components compared.
bool is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

using paths::plain;

bool is_strictly_within(const fs::path& path, const fs::path& base) {
  return is_within(path, base) && !is_within(base, path);
}

// The removable-media folder that holds the path, if any.
const fs::path* removable_root(const fs::path& path) {
  static const std::array<fs::path, 3> kRemovableRoots = {"/run/media", "/media", "/mnt"};
  if (!path.is_absolute()) return nullptr;
  for (const auto& root : kRemovableRoots)
    if (is_strictly_within(path, root)) return &root;
  return nullptr;
}

}  // namespace

bool on_removable_media(const fs::path& folder) { return removable_root(plain(folder)) != nullptr; }

std::optional<fs::path> unmounted_drive(const fs::path& folder, const std::vector<MountEntry>& mounts) {
  const fs::path path = plain(folder);
  if (const fs::path* found = removable_root(path)) {
    const fs::path& root = *found;
    for (const auto& mount : mounts) {
      const fs::path point = plain(mount.mount_point);
      if (is_strictly_within(point, root) && is_within(path, point)) return std::nullopt;
    }
    return paths::destination_drive_component(path).value_or(path);
  }
  return std::nullopt;
}

std::optional<fs::path> unmounted_drive(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) resolved = folder;
  auto table = open_mount_table(default_mount_table_source());
  auto mounts = table ? (*table)->read() : Result<std::vector<MountEntry>>(fail("no mount table"));
  if (mounts) return unmounted_drive(resolved, *mounts);
  // Without the table, the drive folder itself must at least be there.
  auto drive = unmounted_drive(resolved, {});
  if (drive && fs::exists(*drive, ec)) return std::nullopt;
  return drive;
}

std::string drive_not_available_text(std::string_view drive) {
  return "Destination drive " + std::string(drive) + " is not available.\n\nPlease connect the backup drive and try again.";
}

std::string backup_drive_not_available_text(std::string_view folder) {
  return "Backup drive not available at:\n" + std::string(folder) + "\n\nPlease connect the drive and try again.";
}

std::string backup_folder_gone_text(std::string_view folder) {
  return "The backup folder " + std::string(folder) +
         " no longer exists.\n\nIf it was moved or renamed, choose it in the job's editor. To start a new backup "
         "in this place, save the job with this destination in the editor.";
}

namespace {

std::string file_system_text(const FileSystemIdentity& fs, bool with_uuid) {
  std::string text = fs.mount_point == "/" ? "the system disk (/)" : "the drive mounted at " + fs.mount_point;
  if (with_uuid && fs.uuid) text += " (UUID " + *fs.uuid + ")";
  return text;
}

}  // namespace

std::string other_file_system_text(std::string_view folder, const FileSystemIdentity& held,
                                   const FileSystemIdentity& now) {
  const bool same_place = plain(held.mount_point) == plain(now.mount_point);
  return "The backup folder " + std::string(folder) + " is now on " + file_system_text(now, same_place) +
         ", but this job's backups were made on " + file_system_text(held, same_place) +
         ".\n\nIf the backups belong there from now on, choose the destination again in the job's editor and "
         "save the job. Otherwise connect the drive that holds them and try again.";
}

std::string backup_missing_text(std::string_view records_damage, std::string_view folder) {
  return std::string(records_damage) + " The backup folder " + std::string(folder) +
         " holds no backup, though this job's history shows backups made there: its drive is most likely not "
         "connected.\n\nConnect the backup drive and try again. If the backups belong in this folder from now on, "
         "choose the destination again in the job's editor and save the job.";
}

std::string unknown_drive_text(std::string_view records_damage, std::string_view folder) {
  return std::string(records_damage) + " The backup folder " + std::string(folder) +
         " is not there, and whether its drive is connected cannot be told.\n\nConnect the backup drive and try "
         "again.";
}

namespace {

// Whether the job's history holds a run that wrote to `destination`.
bool backed_up_there(const std::string& job_id, const std::string& destination) {
  const auto path = history_path();
  if (!path) return false;
  for (const auto& record : get_job_history(*path, job_id, kMaxHistoryRecords))
    if (record.destination_path == destination && (record.status == kSuccessStatus || record.files_copied > 0))
      return true;
  return false;
}

}  // namespace

bool something_mounted_at(const fs::path& mount_point) {
  auto table = open_mount_table(default_mount_table_source());
  if (!table) return false;
  auto mounts = (*table)->read();
  if (!mounts) return false;
  const fs::path wanted = plain(mount_point);
  for (const auto& mount : *mounts)
    if (plain(mount.mount_point) == wanted) return true;
  return false;
}

bool same_file_system(const FileSystemIdentity& recorded, const FileSystemIdentity& now) {
  if (plain(recorded.mount_point) != plain(now.mount_point)) return false;
  return !recorded.uuid || !now.uuid || *recorded.uuid == *now.uuid;
}

Status check_destination_available(const std::string& job_id, const fs::path& destination) {
  if (on_removable_media(destination)) {
    if (auto missing = unmounted_drive(destination)) return fail(drive_not_available_text(paths::lossy_text(*missing)));
  }
  std::error_code ec;
  const auto record = load_destination_record(job_id);
  if (!record) {
    // Where the job's backups are is unknown; a missing folder may be on a
    // drive that is away. A folder that is there is where they went, unless
    // it holds no manifest while the history shows a backup made there: then
    // it is most likely the empty mount folder of a drive that is away, on
    // the system disk.
    if (!fs::is_directory(destination, ec)) return fail(unknown_drive_text(record.error(), destination.native()));
    if (fs::exists(fs::symlink_status(destination / MANIFEST_FILE_NAME, ec)) ||
        !backed_up_there(job_id, destination.native()))
      return {};
    return fail(backup_missing_text(record.error(), destination.native()));
  }
  // A record of another folder says nothing of this one: the user chose a new
  // destination, and its first run is like any first run.
  if (!*record || (*record)->destination != destination.native()) return {};
  const FileSystemIdentity held{(*record)->mount_point, (*record)->fs_uuid};
  auto now = file_system_of(destination);
  if (!now || !same_file_system(held, *now)) {
    log_warn("backup", "Destination is not on the file system that held its backup",
             {{"job_id", job_id},
              {"destination", paths::lossy_text(destination)},
              {"held_on", held.mount_point},
              {"now_on", now ? now->mount_point : now.error()}});
    // Nothing where the drive was: it is not connected. Something else
    // there (the system disk, or another drive): the user must say which.
    if (!now || !something_mounted_at(held.mount_point)) return fail(drive_not_available_text(held.mount_point));
    return fail(other_file_system_text(destination.native(), held, *now));
  }
  // The drive is there but the folder is not: made again, it would look like
  // a backup that is current while the old one is elsewhere (or gone).
  if (!fs::is_directory(destination, ec)) return fail(backup_folder_gone_text(destination.native()));
  return {};
}

Status confirm_destination(const std::string& job_id, const std::string& destination, bool destination_changed) {
  const fs::path folder(destination);
  if (on_removable_media(folder) && unmounted_drive(folder)) {
    return destination_changed ? forget_destination_record(job_id) : Status{};
  }
  auto record = load_destination_record(job_id);
  if (!record) return fail(std::move(record.error()));
  if (!destination_changed && *record && (*record)->destination == destination &&
      !something_mounted_at((*record)->mount_point))
    return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    if (auto now = file_system_of(folder)) return record_destination(job_id, destination, *now);
  }
  return forget_destination_record(job_id);
}

Status record_destination(const std::string& job_id, const std::string& destination, const FileSystemIdentity& fs) {
  // The record is text; a mount point that is not (rare bytes in a folder
  // name) is not recorded rather than recorded wrongly.
  if (!is_valid_utf8(fs.mount_point)) return {};
  return save_destination_record(DestinationRecord{job_id, destination, fs.mount_point, fs.uuid});
}

}  // namespace mossgrove
