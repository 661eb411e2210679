#pragma once

// The shared records of running work. Each has its own lock, held only for one
// lookup, insertion or removal, never across a long operation.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/operations.h"
#include "run/run_types.h"
#include "triggers/drive_monitor.h"
#include "support/events.h"
#include "triggers/scheduler.h"
#include "triggers/watcher.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// Everything the commands share: the event sink, the shared state records and
// the settings of the background work.
struct AppState {
  // Shares the ownership of `sink`: the tasks the state starts (trigger
  // loops, drive arrivals) hold it too, so it lives as long as the last one.
  explicit AppState(std::shared_ptr<EventSink> sink);
  // Borrows `sink`, which the caller keeps alive until every task of this
  // state has been joined (a test with its recorder on the stack).
  explicit AppState(EventSink& sink);

  EventSink& events;
  // The same sink, for tasks that may outlive a call.
  std::shared_ptr<EventSink> shared_events;
  // Held across every process of the data folder, so two processes never run
  // one job at once.
  RunningOperations operations;
  RansomwareWaits ransomware_waits;
  WatcherState watchers;
  SchedulerState schedulers;
  WatcherEnv watcher_env;
  SchedulerEnv scheduler_env;
  BackupRunEnv backup_env;
  std::optional<CancelHandle> drive_monitor;
  // Ends the program the way the tray's Quit does; set by a host that can
  // (the window), callable from any thread. Empty elsewhere.
  std::function<void()> request_quit;
  // The configuration is read once at the start, by whichever comes first:
  // the host's start-up or a command that reports what that read found.
  std::once_flag start_data_read;
};

// The start's read of the configuration (a damaged one is recovered there and
// its outcome kept for the start-up warnings); once per program.
void read_start_data(AppState& app);

}  // namespace mossgrove
