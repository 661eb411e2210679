// Looking at a job's backup without changing it: verification, estimate and
// the list of kept versions.

#include <fmt/format.h>

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "engine/estimate.h"
#include "engine/job_folders.h"
#include "engine/verification.h"
#include "run/verification_events.h"
#include "engine/versions.h"
#include "run/backup_events.h"
#include "run/destination.h"

namespace mossgrove {

namespace {
using json = nlohmann::ordered_json;
}

void register_verification_commands(CommandTable& table) {
  table.add("verify_backup", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(job, load_job(id));
    if (!job.destination_path) return fail("No local backup destination");
    // The checks a backup makes: another job's backup in the folder (by the
    // configuration or by the folder's own record) would be checked as this
    // one's. The folder is read under the shared side of its lock, refused
    // while a run writes there.
    MG_TRY(destination, Destination::open_for_reading(job, kVerifyDuringBackupText));
    CancelHandle handle;
    const std::string key = RunningOperations::verify_key(id);
    MG_TRY(registered, ctx.app.operations.try_register(key, handle));
    // Two verifications of one job never overlap.
    if (!registered) return fail("A verification of this job is already running");
    OperationRegistration registration(ctx.app.operations, key);
    MG_TRY(result, run_verification(ctx.app.events, id, destination.folder(), handle.get_token()));
    return to_json(result);
  });

  table.add("estimate_backup", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(job, load_job(id));
    std::optional<std::filesystem::path> destination;
    if (job.destination_path) destination = std::filesystem::path(*job.destination_path);
    MG_TRY(estimate, compute_backup_estimate(std::filesystem::path(job.source_path), destination,
                                             job.exclusion_patterns));
    return to_json(estimate);
  });

  table.add("list_backup_versions", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(job, load_job(id));
    if (!job.destination_path) return json::array();
    return json(list_versions(std::filesystem::path(*job.destination_path)));
  });
}

}  // namespace mossgrove
