/*
 * Watches the mount table on a background task and turns the differences between two readings into
 * events. The first reading is taken on the caller's thread; the task then waits for a change,
 * reads again and compares by mount id. Vanished ids are reported as disconnected, while new ones
 * are matched against freshly loaded jobs. Each arrival gets a task of its own that sits out a
 * delay before sending its events, so listening goes on meanwhile. The event sink is therefore
 * shared between threads.
 */
#include "triggers/drive_monitor.h"

#include <map>
#include <system_error>
#include <thread>

#include "engine/paths.h"
#include "store/logging.h"
#include "platform/mount_table.h"
#include "triggers/watcher.h"

namespace mossgrove {
namespace {

constexpr const char* kLog = "drive_monitor";
constexpr const char* kDash = " \u2014 ";
// How often the thread looks at its stop flag while the mount table is quiet.
constexpr std::chrono::milliseconds kStopCheck{250};

// An exception leaving a task body would terminate the process, so a failing sink costs only the
// one event.
void emit_quietly(EventSink& sink, const char* name, const nlohmann::ordered_json& payload) {
  try {
    sink.emit(name, payload);
  } catch (...) {
  }
}

// The character after the prefix must be a slash: "/mnt/usb" covers "/mnt/usb/docs" but not
// "/mnt/usb2". Root needs its own case because its slash is already part of the prefix.
bool on_drive(std::string_view destination, const std::string& mount_point) {
  const std::string dest = paths::plain(destination).string();
  if (mount_point == "/") return !dest.empty() && dest.front() == '/';
  return dest == mount_point || (dest.size() > mount_point.size() &&
                                 dest.compare(0, mount_point.size(), mount_point) == 0 &&
                                 dest[mount_point.size()] == '/');
}

// If an id occurs twice, emplace keeps the first entry.
std::map<std::uint64_t, std::string> by_id(std::vector<MountEntry> entries) {
  std::map<std::uint64_t, std::string> out;
  for (auto& m : entries) out.emplace(m.id, std::move(m.mount_point));
  return out;
}

void monitor_thread(std::stop_token stop, std::shared_ptr<EventSink> events, std::function<AppConfig()> load_config,
                    DriveMonitorOptions options, std::shared_ptr<MountTable> table,
                    std::map<std::uint64_t, std::string> current) {
  log_info(kLog, "Drive monitor: listening for mount table changes");

  while (!stop.stop_requested()) {
    auto changed = table->wait_for_change(kStopCheck);
    if (!changed) {
      log_warn(kLog, "Drive monitor: mount table watch ended unexpectedly: " + changed.error());
      return;
    }
    if (!*changed) continue;
    // A failed reading leaves `current` untouched, so the next successful one is still compared
    // with the last known table.
    auto read = table->read();
    if (!read) {
      log_debug(kLog, "Drive monitor: mount table read error: " + read.error());
      continue;
    }
    auto next = by_id(std::move(*read));

    // Removals go first, so a drive remounted at the same path under a new id is reported as gone
    // before it is reported as back.
    for (const auto& [id, mount_point] : current) {
      if (next.contains(id)) continue;
      log_info(kLog, "Drive monitor: drive removed" + std::string(kDash) + mount_point);
      emit_quietly(*events, kDriveDisconnectedEvent, nlohmann::ordered_json{{"driveLetter", mount_point}});
    }
    for (const auto& [id, mount_point] : next) {
      if (current.contains(id)) continue;
      log_info(kLog, "Drive monitor: drive arrived" + std::string(kDash) + mount_point);
      // Read afresh at every arrival, so jobs changed meanwhile are matched.
      auto ids = jobs_for_drive(load_config().jobs, mount_point);
      if (ids.empty()) log_debug(kLog, "Drive monitor: no jobs configured for auto-backup on " + mount_point);
      // The task owns copies of what it uses, since the maps change once the loop moves on. It
      // holds no stop token: an arrival already under way still sends its events after the monitor
      // is stopped. With no matching jobs it still announces the drive.
      spawn_task([events, drive = mount_point, ids = std::move(ids), delay = options.arrival_delay] {
        handle_drive_arrival(*events, drive, ids, delay);
      });
    }
    current = std::move(next);
  }
}

}  // namespace

std::vector<std::string> jobs_for_drive(const std::vector<BackupJob>& jobs, std::string_view drive) {
  std::vector<std::string> ids;
  // In on_drive an empty mount point would count as a prefix of every absolute destination.
  if (drive.empty()) return ids;
  const std::string mount_point = paths::plain(drive).string();
  for (const auto& job : jobs) {
    if (!job.auto_backup_on_connect || !job.enabled || !job.destination_path) continue;
    if (on_drive(*job.destination_path, mount_point)) ids.push_back(job.id);
  }
  return ids;
}

// Blocks the calling thread for the whole delay. The connected event precedes the triggers, which
// follow in the order of job_ids.
void handle_drive_arrival(EventSink& events, const std::string& drive, const std::vector<std::string>& job_ids,
                          std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  emit_quietly(events, kDriveConnectedEvent, nlohmann::ordered_json{{"driveLetter", drive}, {"matchingJobs", job_ids}});
  for (const auto& id : job_ids) {
    log_info(kLog, "Drive monitor: triggering auto-backup for job " + id);
    emit_quietly(events, kTriggerBackupEvent, id);
  }
}

Result<CancelHandle> start_drive_monitor(std::shared_ptr<EventSink> events, std::function<AppConfig()> load_config,
                                         DriveMonitorOptions options) {
  if (!events) events = std::make_shared<NullEventSink>();
  // The table is read here rather than on the thread, so a drive mounted
  // once this returns is one the monitor sees arrive.
  const auto source = options.mount_table.empty() ? default_mount_table_source() : options.mount_table;
  auto table = open_mount_table(source);
  if (!table) return fail("Failed to open the mount table: " + table.error());
  auto first = (*table)->read();
  if (!first) return fail("Failed to read the mount table: " + first.error());
  // The task's token shares this handle's stop state. Ending the monitor takes request_stop() on a
  // copy; merely dropping the handle does not stop it.
  CancelHandle handle;
  try {
    // std::function needs a copyable callable, hence the shared_ptr for the table. The lambda is
    // mutable so that its single run can move the table and the first reading out.
    spawn_task([events = std::move(events), load_config = std::move(load_config), options = std::move(options),
                table = std::shared_ptr<MountTable>(std::move(*table)), current = by_id(std::move(*first)),
                stop = handle.get_token()]() mutable {
      monitor_thread(stop, events, load_config, options, std::move(table), std::move(current));
    });
  } catch (const std::system_error& e) {
    return fail(std::string("Failed to start the drive monitor: ") + e.what());
  }
  return handle;
}

}  // namespace mossgrove
