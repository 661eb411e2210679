/*
 * Turns the start and the end of a backup run into texts for the user. Each notify function builds
 * its message, writes a log line and emits an event; completed, completed with errors and failed
 * runs then go on to a desktop notification, while started, aborted and cancelled ones stop at the
 * event. The desktop route is the one piece of shared state: it is installed under a mutex and
 * copied out for each notification, so runs on several threads can report at once.
 */
#include "run/notifications.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "store/logging.h"

namespace mossgrove {
namespace {

constexpr const char* kLog = "notifications";

// Guards `route`, which one thread may replace while another reads it.
std::mutex route_mutex;
DesktopNotificationRoute route;

// "1 file", "2 files".
std::string count_of(std::uint64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular, so 0 gives "0 files".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string late_prefix(bool late_cancel) { return late_cancel ? std::string(kLateCancelText) + ": " : ""; }

// Gives a copy, so the lock is held just for the copying and not while `enabled` or the notifier
// runs. The copied shared_ptr keeps the notifier alive for the caller even when another route is
// installed meanwhile.
DesktopNotificationRoute current_route() {
  std::lock_guard lock(route_mutex);
  return route;
}

void emit_notification(EventSink& events, const std::string& title, const std::string& message, const char* type,
                       const std::string& job_id, const std::string& job_name, const char* icon) {
  nlohmann::ordered_json payload = {{"title", title},   {"message", message},   {"notificationType", type},
                            {"jobId", job_id},  {"jobName", job_name},  {"icon", icon}};
  // A failed emission must not stop the desktop notification or the run.
  try {
    events.emit(kNotificationEvent, payload);
  } catch (...) {
  }
}

}  // namespace

void set_desktop_notification_route(DesktopNotificationRoute r) {
  std::lock_guard lock(route_mutex);
  route = std::move(r);
}

void notify_backup_started(EventSink& events, const std::string& job_id, const std::string& job_name,
                           const std::string& trigger) {
  std::string title;
  const char* icon;
  if (trigger == "scheduled") {
    title = "Scheduled Backup: " + job_name;
    icon = "\u23F0";
  } else if (trigger == "auto") {
    title = "Auto-Sync: " + job_name;
    icon = "\U0001F504";
  } else {
    title = "Backup: " + job_name;
    icon = "\u25B6";
  }
  log_debug(kLog, "Sending backup started notification", {{"job_id", job_id}});
  emit_notification(events, title, "Starting backup...", "info", job_id, job_name, icon);
}

void notify_backup_complete(EventSink& events, const std::string& job_id, const std::string& job_name,
                            std::uint64_t files_copied, std::uint64_t files_skipped, std::uint64_t duration_secs,
                            bool late_cancel) {
  // With 1 copied, 12 skipped and 5 seconds this reads "1 file backed up, 12 skipped (5s)"; a late
  // cancel puts its sentence and ": " in front.
  const std::string message = late_prefix(late_cancel) + count_of(files_copied, "file", "files") + " backed up, " +
                              std::to_string(files_skipped) + " skipped (" + std::to_string(duration_secs) + "s)";
  log_info(kLog, "Sending backup complete notification", {{"job_id", job_id}});
  emit_notification(events, job_name, message, "success", job_id, job_name, "\u2713");
  show_os_notification("Backup Complete: " + job_name, message);
}

void notify_backup_failed(EventSink& events, const std::string& job_id, const std::string& job_name,
                          std::uint64_t error_count, bool late_cancel) {
  const std::string message = late_prefix(late_cancel) + "Completed with " + count_of(error_count, "error", "errors");
  log_warn(kLog, "Sending backup failed notification", {{"job_id", job_id}});
  emit_notification(events, job_name, message, "warning", job_id, job_name, "\u26A0");
  show_os_notification("Backup Warning: " + job_name, message);
}

void notify_backup_run_failed(EventSink& events, const std::string& job_id, const std::string& job_name,
                              const std::string& reason) {
  // Without a line break find gives npos and substr keeps the whole reason; "disk full\ndetails"
  // becomes "Backup failed: disk full".
  const std::string message = "Backup failed: " + reason.substr(0, reason.find('\n'));
  log_warn(kLog, "Sending backup failed notification", {{"job_id", job_id}});
  emit_notification(events, job_name, message, "error", job_id, job_name, "\u2715");
  show_os_notification("Backup Failed: " + job_name, message, NotificationUrgency::Critical);
}

void notify_backup_aborted(EventSink& events, const std::string& job_id, const std::string& job_name) {
  log_info(kLog, "Sending backup aborted notification", {{"job_id", job_id}});
  emit_notification(events, "Aborted: " + job_name, "Backup aborted at the ransomware warning", "info", job_id,
                    job_name, "\u23F9");
}

void notify_backup_cancelled(EventSink& events, const std::string& job_id, const std::string& job_name) {
  log_info(kLog, "Sending backup cancelled notification", {{"job_id", job_id}});
  emit_notification(events, "Cancelled: " + job_name, "Backup was cancelled", "info", job_id, job_name, "\u23F9");
}

void show_os_notification(const std::string& title, const std::string& body, NotificationUrgency urgency) {
  const auto r = current_route();
  // Checked before `enabled` is asked, so the setting is not read when there is nowhere to show
  // anything.
  if (!r.notifier) return;
  bool on = true;  // the stored default is "on"
  if (r.enabled) {
    try {
      // When this throws, the assignment does not happen and `on` stays true; a route without an
      // `enabled` function counts as on too.
      on = r.enabled();
    } catch (...) {
    }
  }
  if (!on) return;
  // The callback captures nothing from this call, so it may run after the function has returned.
  r.notifier->show({title, body, urgency, kDesktopEntryName}, [](Status s) {
    if (!s) log_debug(kLog, "Failed to show OS notification", {{"error", s.error()}});
  });
}

}  // namespace mossgrove
