#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"

namespace mossgrove {

// Reads the text of a mountinfo file: the mount id (first field) and the mount
// point (fifth field, with the kernel's octal escapes such as "\040" undone).
// Lines that do not have that shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount point and the source (the device, such as "/dev/sdb1", or a name
// such as "tmpfs") of the mount with the given id in a mountinfo text.
struct MountSource {
  std::string mount_point;
  std::string source;
  std::string type;  // the file system type ("ext4", "fuseblk", "fuse.sshfs")
};
std::optional<MountSource> find_mount(std::string_view text, std::uint64_t id);

}  // namespace mossgrove
