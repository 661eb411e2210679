/*
 * Checks a restore request against its job and turns it into a RestorePlan, stopping at the first
 * error. plan_restore settles the policy, the folders involved and the presence of the backup
 * folder before it calls prepare_target, so a refusal on those grounds creates no target folder.
 * The plan also carries what prepare_target learned: whether the target folder is new, and its
 * earlier time if not.
 */
#include "engine/restore_plan.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/job_folders.h"
#include "store/logging.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "restore";

}  // namespace

Result<bool> prepare_target(const std::string& target_text, struct stat& before) {
  std::error_code ec;
  // Asked before create_directories, after which an old folder and a new one look alike. `before`
  // has meaning only if this succeeds.
  const bool existed = !target_text.empty() && ::stat(target_text.c_str(), &before) == 0;
  fs::create_directories(fs::path(target_text), ec);
  if (ec || target_text.empty()) {
    // An empty path is reported as a missing destination too, whatever create_directories made of
    // it.
    if (target_text.empty() || ec == std::errc::no_such_file_or_directory)
      return fail(fmt::format("Restore destination not available:\n{}\n\nPlease check the drive is connected.",
                              target_text));
    return fail(fmt::format("Could not create restore folder at:\n{}\n\nError: {}", target_text,
                            error_code_text(ec)));
  }
  // Private until the restore gives it the bits of the backup folder.
  if (!existed) (void)::chmod(target_text.c_str(), S_IRWXU);
  return !existed;
}

Result<RestorePlan> plan_restore(const BackupJob& job, const RestoreRequest& request,
                                 const OpenBackupFolder* checked) {
  auto policy_read = conflict_resolution_from_text(request.conflict_resolution);
  if (!policy_read) return fail(std::move(policy_read.error()));
  const ConflictResolution policy = *policy_read;
  if (!job.destination_path) return fail("Cannot restore: no local backup destination configured for this job.");
  const fs::path backup_folder = *job.destination_path;
  // Without a restore_to the files go back into the job's source folder.
  const std::string target_text = request.restore_to ? *request.restore_to : job.source_path;
  // The folder checks of a backup: a job saved before they existed, whose
  // destination is its source or holds it, would restore its own copies over
  // its files; another job's backup is not this job's to restore.
  if (!checked) {
    if (auto folders = check_job_folders(job.source_path, *job.destination_path); !folders)
      return fail(folders.error());
    if (auto owner = check_destination_owner(job.id, job.source_path, *job.destination_path); !owner)
      return fail(owner.error());
  }
  // Runs even when the caller has checked the folder, since the target comes from this request.
  if (auto into = check_restore_target(*job.destination_path, target_text); !into) return fail(into.error());
  struct stat st {};
  // With a folder opened by the caller, the descriptor is asked instead of the path, so the answer
  // concerns the very folder that was locked. A negative descriptor counts as not found.
  if (checked ? checked->fd < 0 || ::fstat(checked->fd, &st) != 0 : ::stat(backup_folder.c_str(), &st) != 0)
    return fail(fmt::format("Backup folder not found: {}\n\nMake sure the backup drive is connected.",
                            backup_folder.string()));
  log_info(kModule, "Starting restore operation",
           {{"job_id", job.id},
            {"job_name", job.name},
            {"source", backup_folder.string()},
            {"restore_to", target_text},
            {"resolution", conflict_resolution_name(policy)}});
  // Zeroed, so that target_time is not left undefined when there was no folder to read.
  struct stat before{};
  auto made = prepare_target(target_text, before);
  if (!made) return fail(made.error());
  auto excluded = ExclusionMatcher::compile(job.exclusion_patterns);
  if (!excluded) return fail(excluded.error());
  RestorePlan plan;
  plan.policy = policy;
  plan.backup_folder = backup_folder;
  // Copies the number only: the plan does not close the descriptor, and the caller's folder must
  // stay open as long as the plan uses it.
  if (checked) plan.backup_fd = checked->fd;
  plan.target_folder = fs::path(target_text);
  plan.excluded = std::move(*excluded);
  plan.target_made = *made;
  plan.target_time = before.st_mtim;
#if MOSSGROVE_TEST_HOOKS
  plan.before_rename = request.before_rename;
#endif
  return plan;
}

}  // namespace mossgrove
