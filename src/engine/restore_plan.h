#pragma once
// The plan of one restore (what it reads, where it writes, under which
// policy) and the checks made before its first file: the job's folders, the
// backup folder there, the target folder made.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/backup_folder.h"
#include "engine/exclusion.h"
#include "engine/restore.h"
#include "store/config_records.h"
#include "support/result.h"

namespace mossgrove {

// What one restore reads and where it writes, checked before the first file.
struct RestorePlan {
  ConflictResolution policy = ConflictResolution::SkipNewer;
  // Why the backup's manifest cannot be read, where it is there but damaged:
  // no copy can be checked, so none replaces a file.
  std::optional<std::string> unchecked;
  std::filesystem::path backup_folder;
  // The backup folder, open (-1 where it could not be opened).
  int backup_fd = -1;
  std::filesystem::path target_folder;
  ExclusionMatcher excluded;
  bool target_made = false;  // the restore made the target folder
  struct timespec target_time{};  // the time of a target folder that was there
#if MOSSGROVE_TEST_HOOKS
  std::function<void()> before_rename;
#endif
};

// Creates the target folder before the first file; gives whether this
// restore made it, and the time of one that was there (`before`).
Result<bool> prepare_target(const std::string& target_text, struct stat& before);

// `checked`: the backup folder as the caller checked, locked and opened it;
// none, the job's folders are checked here.
Result<RestorePlan> plan_restore(const BackupJob& job, const RestoreRequest& request,
                                 const OpenBackupFolder* checked);

}  // namespace mossgrove
