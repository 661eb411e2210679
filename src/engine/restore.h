#pragma once

// Restoring a job's local backup into its source folder or another folder,
// file by file, with a policy for files that already exist there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backup_folder.h"
#include "store/config_records.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

enum class ConflictResolution { SkipNewer, OverwriteAll, KeepBoth };

// "skip_newer", "overwrite_all" and "keep_both" exactly; none skips files
// whose existing copy is newer. Any other text is refused with
// unknown_conflict_resolution_text: a restore under a policy the user did
// not choose could write over files the user meant to keep.
Result<ConflictResolution> conflict_resolution_from_text(const std::optional<std::string>& text);
std::string unknown_conflict_resolution_text(std::string_view text);
// "SkipNewer", "OverwriteAll", "KeepBoth": how logs show the policy.
const char* conflict_resolution_name(ConflictResolution policy);

// Whether the backup file is to be written to `target` under the policy: a
// missing target always; SkipNewer only when the backup file's modification
// time is strictly later than the target's.
bool should_restore_file(const std::filesystem::path& backup_file, const std::filesystem::path& target,
                         ConflictResolution policy);

// The name beside `target` for a copy kept next to an existing file:
// <stem>_<YYYYmmdd_HHMMSS local time>[.<extension>].
std::filesystem::path keep_both_name(const std::filesystem::path& target);
std::filesystem::path keep_both_name(const std::filesystem::path& target, std::chrono::system_clock::time_point now);

// Turns one ".zst", ".enc" or ".zst.enc" backup file back into the plain file
// at `target`. Decryption and decompression stream; the result is written
// beside the target and renamed over it only when complete, so a failure
// leaves an existing target as it was and no plain data anywhere else.
Status restore_transformed_file(const std::filesystem::path& backup_file, const std::filesystem::path& target,
                                const std::optional<std::string>& password);

// The user's choices for one restore, as `start_restore` receives them.
struct RestoreRequest {
  // The folder to restore into; none restores into the job's source folder.
  std::optional<std::string> restore_to;
  std::optional<std::string> conflict_resolution;
  std::optional<std::string> encryption_password;
#if MOSSGROVE_TEST_HOOKS
  // Called for each file written, its temporary file complete and in place,
  // just before it takes its name.
  std::function<void()> before_rename;
#endif
};

// Where a restore stands after a file, or part-way through a long one. The
// total of bytes is not known: the listing does not look at the sizes.
struct RestoreProgress {
  std::string job_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  // The file's own name (no folders), valid UTF-8.
  std::string file_name;
  std::uint64_t files_restored = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t file_bytes_done = 0;
  std::uint64_t file_bytes_total = 0;
  std::uint64_t bytes_done = 0;
};

// How a restore that was not cancelled ended.
struct RestoreSummary {
  std::string job_id;
  // kSuccessStatus, or kPartialFailureStatus with errors or damaged copies.
  std::string status;
  std::uint64_t files_restored = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
  std::vector<std::string> error_messages;
  // Damaged copies written where no file was, by the path they now have.
  std::vector<std::string> damaged_files;
};

// What a restore tells as it goes; the run layer makes the page's events of
// it (run/restore_events.h). Progress may be told from any of the restore's
// threads.
class RestoreEvents {
 public:
  virtual ~RestoreEvents() = default;
  virtual void progress(const RestoreProgress& progress) = 0;
  virtual void cancelled(const std::string& job_id) = 0;
  virtual void completed(const RestoreSummary& summary) = 0;
};

// The refusal of a restore while a backup run writes to the job's backup
// folder ({} is the folder).
inline constexpr const char* kRestoreDuringBackupText =
    "A backup is writing to this job's backup folder now:\n{}\n\nRestore once it has finished.";

// The refusal of a second restore of a job while one runs (the restore
// command registers each restore under RunningOperations::restore_key).
inline constexpr const char* kRestoreAlreadyRunning =
    "A restore of this job is already running.\n\nWait for it to finish or cancel it first.";

// The end of a restore whose backup folder holds a manifest that cannot be
// read ({} is its path, then why): no copy could be checked, so no existing
// file was replaced.
inline constexpr const char* kUncheckedRestoreText =
    "The backup's manifest {} could not be read ({}): the restored copies were not checked, and no existing "
    "file was replaced by one.";

// The result's message for a folder record that is there but cannot be read.
inline constexpr const char* kUnreadFolderRecordText =
    "The backup's folder record {} could not be read ({}): the restored folders got the permissions and times of "
    "their copies in the backup where the drive keeps them, else those of new folders.";

// Restores the job's backup folder: tells its progress per file and how it
// completed at the end, or that it was cancelled when `cancel` fires, which
// is checked before each file. The job's exclusion patterns leave
// files out (a pattern that does not compile fails the restore). Each
// restored file is checked against the hash the manifest records for its copy
// before it takes its name: a damaged copy never replaces (or is kept beside)
// a file and is never counted restored; like a copy the manifest lists and
// the folder lacks, a folder of the backup that cannot be read, or a second
// stored name for one file, it is an error of the restore. Folders the
// restore makes get the bits and times of their copies in the backup. The
// temporary files that writers which are gone recorded in their journals are
// removed first (see take_write_journal); every write is resolved below the
// target folder without following links. A manifest that is there but
// cannot be read leaves every copy unchecked: such a copy is written only
// where no file is, and the end names the manifest as an error
// (kUncheckedRestoreText). The job's folders are checked as a backup checks
// them, and a target that is the backup folder, lies inside it or holds it
// is refused. The caller holds the destination's shared lock. Gives how a restore that ran
// ended (Finished also with per-file errors), or the error text of a failure
// before the first file.
//
// Files are restored on `workers` threads (0: sized to the machine; 1: on the
// calling thread alone). Events, counts, error messages and the conflict
// policy's decisions are those of one thread taking the files in order.
enum class RestoreEnd { Finished, Cancelled };
Result<RestoreEnd> run_restore(RestoreEvents& events, const BackupJob& job, const RestoreRequest& request,
                               CancelToken cancel, std::size_t workers = 0);
// The same for a job whose backup folder the caller checked as a backup
// does (the folders, another job in the folder, another job's backup in
// it), locked and opened: the restore reads below `backup`.
Result<RestoreEnd> run_restore(RestoreEvents& events, const BackupJob& job, const OpenBackupFolder& backup,
                               const RestoreRequest& request, CancelToken cancel, std::size_t workers = 0);

}  // namespace mossgrove
