// Restoring a job's backup and the job's encryption password.

#include <fmt/format.h>

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "engine/job_folders.h"
#include "engine/password.h"
#include "engine/restore.h"
#include "run/destination.h"
#include "run/drives.h"
#include "run/operations.h"
#include "run/restore_events.h"
#include "store/outcome_words.h"

namespace mossgrove {

namespace {
using json = nlohmann::ordered_json;
}

void register_restore_commands(CommandTable& table) {
  table.add("start_restore", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(restore_to, ctx.args.optional_text("restoreTo"));
    MG_TRY(conflict, ctx.args.optional_text("conflictResolution"));
    MG_TRY(password, ctx.args.optional_text("encryptionPassword"));
    MG_TRY(job, load_job(id));
    if (restore_to) {
      if (auto text = check_folder_text("restore", *restore_to); !text) return fail(text.error());
    }
    if (auto policy = conflict_resolution_from_text(conflict); !policy) return fail(policy.error());
    // A target on removable media whose drive is not mounted would be written
    // to the system disk under the empty mount folder.
    const std::string& target = restore_to ? *restore_to : job.source_path;
    if (unmounted_drive(target))
      return fail("Restore destination not available:\n" + target + "\n\nPlease check the drive is connected.");
    // The checks a backup makes (the folders, another job in the folder,
    // another job's backup in it) and the drive there; a backup run rewrites
    // the backup folder under its lock: the restore reads it under the
    // shared side, and is refused while a run writes.
    std::optional<Destination> reading;
    if (job.destination_path) {
      MG_TRY(held, Destination::open_for_reading(job, kRestoreDuringBackupText));
      reading = std::move(held);
    }
    CancelHandle handle;
    const std::string key = RunningOperations::restore_key(job.id);
    MG_TRY(registered, ctx.app.operations.try_register(key, handle));
    // A second restore of the same job would share the key: cancelling would
    // reach only one of the two and the first to end would unregister both.
    if (!registered) return fail(kRestoreAlreadyRunning);
    OperationRegistration registration(ctx.app.operations, key);
    RestoreRequest request;
    request.restore_to = std::move(restore_to);
    request.conflict_resolution = std::move(conflict);
    request.encryption_password = std::move(password);
    MG_TRY(end, reading ? run_restore(ctx.app.events, job, reading->folder(), request, handle.get_token())
                        : run_restore(ctx.app.events, job, request, handle.get_token()));
    // A cancel is not a failure: the page tells it from the answer, never
    // from the words of an error.
    if (end == RestoreEnd::Cancelled) return json{{"status", kOutcomeCancelled}};
    return json(nullptr);
  });

  table.add("cancel_restore", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(fired, ctx.app.operations.cancel(RunningOperations::restore_key(id)));
    (void)fired;
    return json(nullptr);
  });

  table.add("set_encryption_password", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(password, ctx.args.text("password"));
    // Hash before taking the configuration lock: it is the slow part.
    if (!find_job(load_config(), id)) return fail(job_not_found());
    MG_TRY(hash, hash_encryption_password(password));
    return update_config([&](AppConfig& c) -> Result<json> {
      BackupJob* job = find_job(c, id);
      if (!job) return fail(job_not_found());
      job->encryption_password_hash = hash;
      return json(nullptr);
    });
  });

  table.add("verify_encryption_password", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(password, ctx.args.text("password"));
    MG_TRY(job, load_job(id));
    if (!job.encryption_password_hash) return fail("No encryption password set");
    return json(check_encryption_password(password, *job.encryption_password_hash));
  });
}

}  // namespace mossgrove
