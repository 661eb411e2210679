#pragma once

// The system's table of mounted file systems, read whole and watched for
// changes. A drive that is plugged in shows up as a new mount; one that is
// removed as a mount that vanished.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace mossgrove {

struct MountEntry {
  // Unique while the mount exists, so a remount on the same folder is a new entry.
  std::uint64_t id = 0;
  std::string mount_point;

  bool operator==(const MountEntry&) const = default;
};

class MountTable {
 public:
  virtual ~MountTable() = default;
  virtual Result<std::vector<MountEntry>> read() = 0;
  // Waits at most `timeout` for the table to change; true when it changed.
  virtual Result<bool> wait_for_change(std::chrono::milliseconds timeout) = 0;
};

// What tells one mounted file system from another: where it is mounted and,
// where the system lists it, its UUID. Both survive unplugging and plugging
// the drive in again (a device name such as /dev/sdb1 does not).
struct FileSystemIdentity {
  std::string mount_point;
  std::optional<std::string> uuid;

  bool operator==(const FileSystemIdentity&) const = default;
};

// The file system that holds an open file or folder. Fails when its mount is
// no longer in the table: the drive was unmounted while the descriptor stayed
// open.
Result<FileSystemIdentity> file_system_of(int fd);

// The type of the file system that holds an open file or folder, as the
// mount table names it ("ext4", "fuseblk"), and its source (the device).
Result<std::string> file_system_type_of(int fd, std::string* source = nullptr);

// The file system that holds `folder`, or the nearest folder above it that
// exists (links followed).
Result<FileSystemIdentity> file_system_of(const std::filesystem::path& folder);

// Where an existing folder lies on its file system when it is reached
// through a bind mount of another folder: that folder's own path (followed
// through every bind mount on the way). None when the folder is not reached
// through a bind mount, or its own place is mounted nowhere.
std::optional<std::filesystem::path> unbound_path_of(const std::filesystem::path& folder);

// Opens the table of the calling process (on Linux, /proc/self/mountinfo or the
// given file of that form).
Result<std::unique_ptr<MountTable>> open_mount_table(const std::filesystem::path& source);
std::filesystem::path default_mount_table_source();

}  // namespace mossgrove
