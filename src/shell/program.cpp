#include "shell/program.h"

#include <cstdio>

#include "cloud/credentials.h"
#include "platform/desktop_notifier.h"
#include "run/notifications.h"
#include "store/config.h"
#include "store/logging.h"
#include "triggers/drive_monitor.h"
#include "triggers/scheduler.h"
#include "triggers/watcher.h"

namespace mossgrove {

Program::Program(std::shared_ptr<EventSink> events) : app_(std::move(events)), dispatcher_(app_) {}

Program::Program(EventSink& events) : app_(events), dispatcher_(app_) {}

Program::~Program() { stop(); }

bool Program::start(const std::function<bool()>& admit, const std::function<void()>& admitted,
                    Program::DataRead read) {
  if (auto r = init_logging(); !r) std::fprintf(stderr, "Failed to initialize logging: %s\n", r.error().c_str());
  if (admit && !admit()) {
    // Nothing was started that a stop would have to end.
    stopped_ = true;
    return false;
  }
  if (admitted) admitted();
  if (read == DataRead::Now) read_start_data(app_);
  return true;
}

void Program::start_background() {
  // Off the caller's thread as well: the window's page asks for what it shows
  // through commands of its own, which read the configuration themselves.
  spawn_task([this] { read_start_data(app_); });
  // Off the caller's thread: a credential store that does not answer must not
  // hold up the start.
  spawn_task(migrate_plain_refresh_tokens);
  set_desktop_notification_route(
      {make_desktop_notifier("MossGrove"), [] { return load_config().desktop_notifications; }});
  spawn_task([this] { start_watchers_at_startup(app_.watcher_env, app_.watchers, load_config); });
  spawn_task([this] { start_schedulers_at_startup(app_.scheduler_env, app_.schedulers, load_config); });
  if (auto monitor = start_drive_monitor(app_.shared_events, load_config)) {
    app_.drive_monitor = std::move(*monitor);
  } else {
    log_warn("", "Failed to start the drive monitor", {{"error", monitor.error()}});
  }
}

void Program::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Ask every task to end, then wait for all of them.
  (void)app_.operations.cancel_all();
  if (auto ids = app_.ransomware_waits.job_ids()) {
    for (const auto& id : *ids) (void)app_.ransomware_waits.take(id);
  }
  if (app_.drive_monitor) app_.drive_monitor->request_stop();
  if (auto ids = app_.watchers.job_ids()) {
    for (const auto& id : *ids) (void)stop_watcher_for_job(app_.watchers, id);
  }
  if (auto ids = app_.schedulers.job_ids()) {
    for (const auto& id : *ids) (void)stop_scheduler_for_job(app_.schedulers, id);
  }
  tasks_.join_all();
  set_desktop_notification_route({});
  flush_logging();
}

}  // namespace mossgrove
