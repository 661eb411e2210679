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

// The folder of a mount on its file system, as the mountinfo text lists it:
// the device ("major:minor", third field), the folder of the file system
// that the mount shows (fourth field, "/" for its whole file system, another
// folder for a bind mount) and the mount point.
struct MountRoot {
  std::uint64_t id = 0;
  std::string device;
  std::string root;
  std::string mount_point;
};
std::vector<MountRoot> parse_mount_roots(std::string_view text);

// Where `path`, lying below the mount `id`, shows up through another mount
// of the same file system that shows more of it: a folder reached through a
// bind mount is then named by its own path. None when the mount shows its
// whole file system, or no other mount shows the folder it binds.
std::optional<std::string> unbound_path(const std::vector<MountRoot>& mounts, std::uint64_t id,
                                        std::string_view path);

}  // namespace mossgrove
