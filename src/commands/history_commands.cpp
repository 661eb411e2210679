// The backup history, its maintenance and the health summary.

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "store/health.h"
#include "store/history.h"

namespace mossgrove {

namespace {
using json = nlohmann::ordered_json;
// Applies only when a job is named; without a job id and a limit, the whole history is returned.
constexpr std::size_t kDefaultJobHistoryLimit = 50;
}  // namespace

void register_history_commands(CommandTable& table) {
  table.add("get_backup_history", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(job_id, ctx.args.optional_text("jobId"));
    MG_TRY(limit, ctx.args.optional_u64("limit"));
    MG_TRY(path, history_path());
    std::vector<BackupRecord> records;
    if (job_id) {
      records = get_job_history(path, *job_id, limit.value_or(kDefaultJobHistoryLimit));
    } else {
      records = load_history_sorted(path);
      // Only ever shortens the list: with a limit of 50, 120 records become 50 and 30 stay 30. A
      // limit of 0 gives an empty list, unlike an absent one.
      if (limit && records.size() > *limit) records.resize(*limit);
    }
    return json_from_text(backup_records_to_compact_json(records));
  });

  table.add("get_health_summary", [](CommandContext&) -> CommandResult {
    const AppConfig config = load_config();
    MG_TRY(path, history_path());
    return json_from_text(health_summary_to_compact_json(compute_health_summary(path, config.jobs)));
  });

  table.add("delete_history_record", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(record_id, ctx.args.text("recordId"));
    MG_TRY(path, history_path());
    // The success value is dropped and the page gets null; a failure is passed on with its own
    // error.
    if (auto r = delete_record_by_id(path, record_id); !r) return fail(r.error());
    return json(nullptr);
  });

  table.add("cleanup_history", [](CommandContext& ctx) -> CommandResult {
    // Required and read as u32, so a missing, negative or fractional number of days ends the call
    // before the history is touched.
    MG_TRY(days, ctx.args.u32("days"));
    MG_TRY(path, history_path());
    MG_TRY(removed, cleanup_old_records(path, days));
    return json(removed);
  });
}

}  // namespace mossgrove
