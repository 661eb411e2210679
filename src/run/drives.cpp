#include "run/drives.h"

#include <array>
#include <string_view>

#include "engine/paths.h"
#include "store/destination_records.h"
#include "store/logging.h"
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

// The normal form without a trailing separator: "/mnt/usb/./" is "/mnt/usb".
fs::path plain(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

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

bool same_file_system(const FileSystemIdentity& recorded, const FileSystemIdentity& now) {
  if (plain(recorded.mount_point) != plain(now.mount_point)) return false;
  return !recorded.uuid || !now.uuid || *recorded.uuid == *now.uuid;
}

Status check_destination_available(const std::string& job_id, const fs::path& destination) {
  if (on_removable_media(destination)) {
    if (auto missing = unmounted_drive(destination)) return fail(drive_not_available_text(paths::lossy_text(*missing)));
  }
  const auto record = load_destination_record(job_id);
  // A record of another folder says nothing of this one: the user chose a new
  // destination, and its first run is like any first run.
  if (!record || record->destination != destination.native()) return {};
  const FileSystemIdentity held{record->mount_point, record->fs_uuid};
  auto now = file_system_of(destination);
  if (!now || !same_file_system(held, *now)) {
    log_warn("backup", "Destination is not on the file system that held its backup",
             {{"job_id", job_id},
              {"destination", paths::lossy_text(destination)},
              {"held_on", record->mount_point},
              {"now_on", now ? now->mount_point : now.error()}});
    return fail(drive_not_available_text(record->mount_point));
  }
  // The drive is there but the folder is not: made again, it would look like
  // a backup that is current while the old one is elsewhere (or gone).
  std::error_code ec;
  if (!fs::is_directory(destination, ec)) return fail(backup_drive_not_available_text(destination.native()));
  return {};
}

Status record_destination(const std::string& job_id, const std::string& destination, const FileSystemIdentity& fs) {
  // The record is text; a mount point that is not (rare bytes in a folder
  // name) is not recorded rather than recorded wrongly.
  if (!is_valid_utf8(fs.mount_point)) return {};
  return save_destination_record(DestinationRecord{job_id, destination, fs.mount_point, fs.uuid});
}

}  // namespace mossgrove
