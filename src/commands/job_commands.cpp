// Listing, creating, editing and removing backup jobs.

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "engine/exclusion.h"
#include "engine/job_folders.h"
#include "run/drives.h"
#include "store/destination_records.h"
#include "store/logging.h"
#include "store/record_values.h"

namespace mossgrove {

namespace {

using json = nlohmann::ordered_json;

Status validate_job_paths(std::string_view source, const std::optional<std::string>& destination) {
  if (auto text = check_folder_text("source", source); !text) return text;
  if (!destination || destination->empty()) return {};
  if (auto text = check_folder_text("destination", *destination); !text) return text;
  return check_job_folders(source, *destination);
}

// Checked under the configuration lock, against the jobs as saved.
Status validate_own_destination(const AppConfig& config, const BackupJob& job) {
  if (!job.destination_path || job.destination_path->empty()) return {};
  return check_destination_of_its_own(config, job.id, *job.destination_path);
}

// Patterns the run could not compile would fail every run of the job later;
// they are refused when the job is saved, with the matcher's own text.
Status validate_exclusions(const std::vector<std::string>& patterns) {
  if (auto compiled = ExclusionMatcher::compile(patterns); !compiled) return fail(compiled.error());
  return {};
}

json jobs_json(const std::vector<BackupJob>& jobs) {
  json out = json::array();
  for (const auto& j : jobs) out.push_back(json_from_text(backup_job_to_compact_json(j)));
  return out;
}

}  // namespace

void register_job_commands(CommandTable& table) {
  table.add("get_jobs", [](CommandContext&) -> CommandResult { return jobs_json(load_config().jobs); });

  table.add("get_job", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    const AppConfig config = load_config();
    if (const BackupJob* job = find_job(config, id)) return json_from_text(backup_job_to_compact_json(*job));
    return json(nullptr);
  });

  table.add("create_job", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(name, ctx.args.text("name"));
    MG_TRY(source, ctx.args.text("sourcePath"));
    MG_TRY(destination, ctx.args.optional_text("destinationPath"));
    if (auto v = validate_job_paths(source, destination); !v) return fail(v.error());
    BackupJob job = new_backup_job(std::move(name), std::move(source), std::move(destination));
    return update_config([&](AppConfig& c) -> Result<json> {
      if (auto own = validate_own_destination(c, job); !own) return fail(own.error());
      add_job(c, job);
      return json_from_text(backup_job_to_compact_json(job));
    });
  });

  table.add("update_job", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(value, ctx.args.record_value("job"));
    auto parsed = backup_job_from_value(*value);
    if (!parsed) return fail(ctx.args.invalid("job", parsed.error()));
    BackupJob job = std::move(*parsed);
    if (auto v = validate_job_paths(job.source_path, job.destination_path); !v) return fail(v.error());
    if (auto v = validate_exclusions(job.exclusion_patterns); !v) return fail(v.error());
    bool destination_changed = false;
    auto updated = update_config([&](AppConfig& c) -> Result<json> {
      BackupJob* stored = find_job(c, job.id);
      if (!stored) return fail(job_not_found());
      if (auto own = validate_own_destination(c, job); !own) return fail(own.error());
      destination_changed = stored->destination_path != job.destination_path;
      *stored = job;
      return json(nullptr);
    });
    // The destination as saved is where the job's backups go from now on,
    // on the drive it lies on now: saving the job with it is how the user
    // confirms a drive the last backup was not made on. What was known of
    // an old destination no longer holds.
    if (updated && (destination_changed || job.destination_path)) {
      auto confirmed = job.destination_path && !job.destination_path->empty()
                           ? confirm_destination(job.id, *job.destination_path, destination_changed)
                           : forget_destination_record(job.id);
      if (!confirmed)
        log_warn("", "Failed to record the destination's drive", {{"job_id", job.id}, {"error", confirmed.error()}});
    }
    return updated;
  });

  table.add("delete_job", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    auto deleted = update_config([&](AppConfig& c) -> Result<json> {
      const auto before = c.jobs.size();
      std::erase_if(c.jobs, [&](const BackupJob& j) { return j.id == id; });
      return json(c.jobs.size() < before);
    });
    if (deleted && *deleted == json(true)) (void)forget_destination_record(id);
    return deleted;
  });
}

}  // namespace mossgrove
