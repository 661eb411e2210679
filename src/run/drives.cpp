#include "run/drives.h"

#include <array>
#include <string_view>

#include "engine/paths.h"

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

}  // namespace mossgrove
