// Starting and stopping the folder watchers and schedulers of jobs.

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"

namespace mossgrove {

namespace {
using json = nlohmann::ordered_json;
}

void register_trigger_commands(CommandTable& table) {
  // A start replaces a running watcher or scheduler, so an edited folder,
  // pattern list, delay or timetable takes effect at once.
  table.add("start_watching_job", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(job, load_job(id));
    if (!job.auto_sync) return fail("Auto-sync is not enabled for this job");
    if (auto r = start_watcher_for_job(ctx.app.watcher_env, ctx.app.watchers, job); !r) return fail(r.error());
    return json(nullptr);
  });

  table.add("start_all_watchers", [](CommandContext& ctx) -> CommandResult {
    const AppConfig config = load_config();
    for (const auto& job : config.jobs) {
      if (!job.enabled || !job.auto_sync) continue;
      MG_TRY(running, ctx.app.watchers.contains(job.id));
      if (running) continue;
      auto sender = start_file_watcher(ctx.app.watcher_env, job.id, job.source_path, job.exclusion_patterns,
                                       std::chrono::seconds(job.sync_delay_secs), job.destination_path);
      if (!sender) continue;
      // Checked and inserted in one locked step: a watcher that
      // start_watching_job put in meanwhile stays, and this one, dropped
      // with its sender, ends.
      MG_TRY(inserted, ctx.app.watchers.try_insert(job.id, std::move(*sender)));
      (void)inserted;
    }
    return json(nullptr);
  });

  table.add("stop_watching_job", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    if (auto r = stop_watcher_for_job(ctx.app.watchers, id); !r) return fail(r.error());
    return json(nullptr);
  });

  table.add("get_watching_jobs", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(ids, ctx.app.watchers.job_ids());
    return json(ids);
  });

  table.add("start_scheduler", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    MG_TRY(job, load_job(id));
    if (!job.schedule.enabled) return fail("Schedule not enabled");
    if (auto r = start_scheduler_for_job(ctx.app.scheduler_env, ctx.app.schedulers, job); !r) return fail(r.error());
    return json(nullptr);
  });

  table.add("stop_scheduler", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(id, ctx.args.text("jobId"));
    if (auto r = stop_scheduler_for_job(ctx.app.schedulers, id); !r) return fail(r.error());
    return json(nullptr);
  });
}

}  // namespace mossgrove
