#pragma once

// Whether a folder on removable media has its drive there: a folder below
// /media, /run/media or /mnt must lie on a file system mounted below that
// folder, else it would be written to (or read from) the system disk.

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/mount_table.h"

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

}  // namespace mossgrove
