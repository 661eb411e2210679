#pragma once

// The shared records of running work. Each has its own lock, held only for one
// lookup, insertion or removal, never across a long operation.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run/backup.h"
#include "triggers/drive_monitor.h"
#include "support/events.h"
#include "triggers/scheduler.h"
#include "triggers/watcher.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// Running long operations by key: a backup under the job id, a restore under
// "restore_" + job id, a verification under "verify_" + job id.
class BackupState {
 public:
  static std::string restore_key(const std::string& job_id) { return "restore_" + job_id; }
  static std::string verify_key(const std::string& job_id) { return "verify_" + job_id; }

  // Registers a handle under a key that must be free; false (and nothing
  // changed) when an operation already holds it, so two runs of one job never
  // overlap.
  Result<bool> try_register(const std::string& key, CancelHandle handle);
  // Inserts, replacing and handing back any handle already under the key.
  Result<std::optional<CancelHandle>> insert(const std::string& key, CancelHandle handle);
  // Removes the key; nothing happens when it is absent.
  Status remove(const std::string& key);
  // Fires the handle under the key, when there is one; true when one was fired.
  Result<bool> cancel(const std::string& key);
  // Fires every registered handle; gives how many.
  Result<std::size_t> cancel_all();
  Result<bool> contains(const std::string& key);
  Result<std::vector<std::string>> keys();
  Result<bool> empty();

 private:
  Guarded<std::map<std::string, CancelHandle>> handles_;
};

// Removes its key from BackupState when the operation ends, however it ends.
class BackupRegistration {
 public:
  BackupRegistration(BackupState& state, std::string key) : state_(&state), key_(std::move(key)) {}
  BackupRegistration(const BackupRegistration&) = delete;
  BackupRegistration& operator=(const BackupRegistration&) = delete;
  ~BackupRegistration() {
    if (state_) (void)state_->remove(key_);
  }

 private:
  BackupState* state_;
  std::string key_;
};

// Backups waiting for the user's answer to a ransomware warning: job id ->
// the sending end of a one-place channel that carries the decision text.
class RansomwareWaitState : public JobRegistry<Sender<std::string>> {};

// Everything the commands share: the event sink, the shared state records and
// the settings of the background work.
struct AppState {
  explicit AppState(EventSink& sink);

  EventSink& events;
  // The same sink for tasks that may outlive a call; owned by whoever owns
  // the AppState, which outlives every task it starts.
  std::shared_ptr<EventSink> shared_events;
  BackupState backups;
  RansomwareWaitState ransomware_waits;
  WatcherState watchers;
  SchedulerState schedulers;
  WatcherEnv watcher_env;
  SchedulerEnv scheduler_env;
  BackupRunEnv backup_env;
  std::optional<CancelHandle> drive_monitor;
};

}  // namespace mossgrove
