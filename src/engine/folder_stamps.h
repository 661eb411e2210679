#pragma once
// The permission bits and modification times of folders, given once nothing
// more is written into them: a backup's folders get their source folders',
// a restore's folders get what the backup recorded of them. Folders are
// reached below an open folder, never through a link.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/manifest.h"
#include "engine/source_walk.h"
#include "support/result.h"

namespace mossgrove {

// What a restore sets of recorded bits: the records and the copies lie on a
// drive anyone holding it can edit, so set-uid, set-gid and sticky bits from
// there would hand whoever restores (root too) a set-id file of the drive's
// choosing. They are never set.
inline constexpr mode_t kRestorableBits = 0777;

// The bits of a file or folder whose copy shows `shown` and whose source's
// bits are not recorded. A drive that keeps no bits shows every file as 0777
// (exFAT, FAT, NTFS through FUSE): then nothing is known but that it is a
// file, which gets what a new file gets under the umask, never writable by
// others nor executable.
mode_t unrecorded_mode(mode_t shown, bool folder);

// The backup's folders (below `backup_fd`) get the permission bits and
// modification times of their source folders (below `source`) once a run
// wrote its last file into them: those `folders` holds, as the walk read
// them, where it is given, else as they are now. The owner keeps full access
// to them, so that later runs can write there; the backup folder itself,
// which the user chose, only ever loses bits. A folder that already has them
// is only looked at, never opened: one the run wrote into has a time of its
// own now, one whose source changed its bits or time differs from it, and an
// unchanged run changes nothing in the backup.
void stamp_backup_folders(const std::filesystem::path& source, int backup_fd, const std::vector<SourceFile>& files,
                          const SourceFolders* folders);

// Where a restore wrote: the backup folder it read (open), the target folder,
// whether the restore made the target and the time of a target that was
// there.
struct RestoredFolders {
  int backup_fd = -1;
  const std::filesystem::path& target_folder;
  bool target_made = false;
  struct timespec target_time{};
};

// The folders the restore made (`created`, below the target) get the
// permission bits and modification time of their copies in the backup, as
// `record` holds them, else as the backup's folders show them; the folders it
// found and wrote into (`written`) get the time alone (their bits are the
// user's). Runs once nothing more is written into the target; gives the
// first folder that could not be reached.
Status stamp_restored_folders(const RestoredFolders& restored, const FolderRecord& record,
                              const std::vector<std::string>& created, const std::unordered_set<std::string>& written);

}  // namespace mossgrove
