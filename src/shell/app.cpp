#include "shell/app.h"

#include <cstdio>

#include "cloud/credentials.h"
#include "commands/dispatcher.h"
#include "store/config.h"
#include "store/logging.h"
#include "run/notifications.h"
#include "platform/desktop_notifier.h"

namespace mossgrove {

void start_core(AppState& /*app*/) {
  if (auto r = init_logging(); !r) std::fprintf(stderr, "Failed to initialize logging: %s\n", r.error().c_str());
  (void)load_config();
}

void start_background(AppState& app) {
  // Off the caller's thread: a credential store that does not answer must not
  // hold up the start.
  spawn_task(migrate_plain_refresh_tokens);
  set_desktop_notification_route(
      {make_desktop_notifier("MossGrove"), [] { return load_config().desktop_notifications; }});
  spawn_task([&app] { start_watchers_at_startup(app.watcher_env, app.watchers, load_config); });
  spawn_task([&app] { start_schedulers_at_startup(app.scheduler_env, app.schedulers, load_config); });
  if (auto monitor = start_drive_monitor(app.shared_events, load_config)) {
    app.drive_monitor = std::move(*monitor);
  } else {
    log_warn("", "Failed to start the drive monitor", {{"error", monitor.error()}});
  }
}

void stop_core(AppState& app) {
  // Ask every task to end, then wait for all of them: running operations are
  // cancelled, a backup waiting for a ransomware answer sees its channel
  // closed, the trigger loops get their stop.
  (void)app.operations.cancel_all();
  if (auto ids = app.ransomware_waits.job_ids()) {
    for (const auto& id : *ids) (void)app.ransomware_waits.take(id);
  }
  if (app.drive_monitor) app.drive_monitor->request_stop();
  if (auto ids = app.watchers.job_ids()) {
    for (const auto& id : *ids) (void)stop_watcher_for_job(app.watchers, id);
  }
  if (auto ids = app.schedulers.job_ids()) {
    for (const auto& id : *ids) (void)stop_scheduler_for_job(app.schedulers, id);
  }
  program_tasks().join_all();
}

}  // namespace mossgrove
