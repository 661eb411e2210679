// Running backups: one job, every enabled job, cancelling them, and the
// user's answer to a ransomware warning.

#include "run/backup.h"
#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "store/history.h"
#include "store/logging.h"
#include "store/outcome_words.h"
#include "support/rfc3339.h"

namespace mossgrove {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kJobDisabled = "Job is disabled";
constexpr const char* kNoEnabledJobs = "No enabled backup jobs";
constexpr const char* kAlreadyRunning = "A backup of this job is already running";
constexpr const char* kSaveFailedPrefix = "Failed to save config: ";

void log_previous_backup(const std::string& job_id) {
  auto path = history_path();
  if (!path) return;
  auto record = get_last_job_record(*path, job_id);
  if (!record) return;
  log_info("", "Previous backup info",
           {{"job_id", job_id},
            {"last_status", record->status},
            {"last_time", record->started_at},
            {"last_files_copied", std::to_string(record->files_copied)}});
}

bool stamps_job(const BackupOutcome& outcome) {
  return outcome.kind == BackupOutcome::Kind::NothingToBackUp || outcome.kind == BackupOutcome::Kind::Completed;
}

// Writes the last-run fields into the configuration as it is now, not as it
// was when the run began, so an edit made during the run is kept; a job
// deleted meanwhile is not brought back.
Status stamp_last_run(const std::string& job_id, const std::string& backup_type) {
  return update_config([&](AppConfig& config) -> Status {
    BackupJob* job = find_job(config, job_id);
    if (!job) return {};
    const std::string now = now_rfc3339();
    job->last_backup = now;
    job->last_backup_type = backup_type;
    if (backup_type == "auto") job->last_auto_sync = now;
    if (backup_type == "scheduled") job->last_scheduled_run = now;
    return {};
  });
}

// Stamps `last_backup` of the listed jobs that still exist, all with one time.
Status stamp_last_backup(const std::vector<std::string>& job_ids) {
  return update_config([&](AppConfig& config) -> Status {
    const std::string now = now_rfc3339();
    for (const auto& id : job_ids)
      if (BackupJob* job = find_job(config, id)) job->last_backup = now;
    return {};
  });
}

}  // namespace

void register_backup_commands(CommandTable& table) {
  table.add("start_backup", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(type_arg, ctx.args.optional_text("backupType"));
    const AppConfig config = load_config();
    const BackupJob* found = find_job(config, id);
    if (!found) return fail(job_not_found());
    const BackupJob& job = *found;
    if (!job.enabled) return fail(kJobDisabled);

    CancelHandle handle;
    MG_TRY(registered, ctx.app.operations.try_register(id, handle));
    // The running backup keeps its registration and stays cancellable; a
    // second run into the same destination and manifest is never started.
    if (!registered) return fail(kAlreadyRunning);
    OperationRegistration registration(ctx.app.operations, id);

    const std::string backup_type = type_arg.value_or("manual");
    log_previous_backup(id);
    MG_TRY(outcome, run_backup(ctx.app.events, ctx.app.ransomware_waits, backup_run_options(job, backup_type, config),
                               handle.get_token(), ctx.app.backup_env));
    if (stamps_job(outcome)) {
      if (auto stamped = stamp_last_run(id, backup_type); !stamped)
        return fail(kSaveFailedPrefix + std::move(stamped.error()));
    }
    // Cancelled by the user or at the ransomware warning: an answer, not an
    // error, so the page never reads a cancel as a failure.
    if (outcome.kind == BackupOutcome::Kind::Cancelled) return json{{"status", outcome.aborted ? kOutcomeAborted : kOutcomeCancelled}};
    return json(nullptr);
  });

  table.add("start_all_backups", [](CommandContext& ctx) -> CommandResult {
    const AppConfig config = load_config();
    std::vector<BackupJob> jobs;
    for (const auto& job : config.jobs)
      if (job.enabled) jobs.push_back(job);
    if (jobs.empty()) return fail(kNoEnabledJobs);

    // Every enabled job gets its run, whatever an earlier one came to; each
    // run that could not start is reported with the job's name.
    std::vector<std::string> finished;
    std::vector<std::string> failures;
    for (const BackupJob& job : jobs) {
      CancelHandle handle;
      MG_TRY(registered, ctx.app.operations.try_register(job.id, handle));
      if (!registered) {
        // Another command is backing this job up right now; that run covers
        // it, and the pass goes on with the next job.
        log_info("", "Skipped job whose backup is already running", {{"job_id", job.id}});
        continue;
      }
      OperationRegistration registration(ctx.app.operations, job.id);
      auto outcome = run_backup(ctx.app.events, ctx.app.ransomware_waits, backup_run_options(job, "manual", config),
                                handle.get_token(), ctx.app.backup_env);
      if (!outcome) {
        log_warn("", "Backup of a job failed to start", {{"job_id", job.id}, {"error", outcome.error()}});
        failures.push_back(job.name + ": " + outcome.error());
        continue;
      }
      finished.push_back(job.id);
    }
    auto stamped = stamp_last_backup(finished);
    if (!stamped) failures.push_back(kSaveFailedPrefix + std::move(stamped.error()));
    if (!failures.empty()) {
      std::string text;
      for (const auto& f : failures) text += (text.empty() ? "" : "\n\n") + f;
      return fail(std::move(text));
    }
    return json(nullptr);
  });

  table.add("cancel_backup", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(fired, ctx.app.operations.cancel(id));
    (void)fired;
    return json(nullptr);
  });

  table.add("cancel_all_backups", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(fired, ctx.app.operations.cancel_all());
    (void)fired;
    return json(nullptr);
  });

  table.add("ransomware_acknowledge", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(action, ctx.args.text("action"));
    MG_TRY(sender, ctx.app.ransomware_waits.take(id));
    // The entry is out of the map before the send, so one warning takes one
    // decision; a run that stopped waiting simply drops it.
    if (sender) (void)sender->send(std::move(action));
    return json(nullptr);
  });
}

}  // namespace mossgrove
