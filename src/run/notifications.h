#pragma once

// How a backup run tells the user about its start and its end: always the
// event "notification" for the page, and for the end of a completed run also
// a desktop notification when the user has them switched on. Nothing here can
// fail a run: every failure is logged or ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/events.h"
#include "platform/desktop_notifier.h"

namespace mossgrove {

inline constexpr const char* kNotificationEvent = "notification";

// Where desktop notifications go, and whether the user wants them. `enabled`
// is asked at every notification (the program reads the stored
// desktop-notifications setting there), so a change applies to the next one.
struct DesktopNotificationRoute {
  std::shared_ptr<DesktopNotifier> notifier;
  std::function<bool()> enabled;
};

// Installs the process-wide route, once at start-up. Until then (and in tools
// and tests that install none) no desktop notification is shown.
void set_desktop_notification_route(DesktopNotificationRoute route);

// `trigger` is the run's backup type: "scheduled" and "auto" (exactly so)
// choose their own title and icon, anything else reads as a manual backup.
void notify_backup_started(EventSink& events, const std::string& job_id, const std::string& job_name,
                           const std::string& trigger);
// What a run whose cancel came once its last files were under way says
// before its counts: it ran to its end, and the user is told why.
inline constexpr const char* kLateCancelText =
    "The cancel came after the last files had started, so the backup completed";

// With `late_cancel` the texts begin with kLateCancelText.
void notify_backup_complete(EventSink& events, const std::string& job_id, const std::string& job_name,
                            std::uint64_t files_copied, std::uint64_t files_skipped, std::uint64_t duration_secs,
                            bool late_cancel = false);
// A run that completed with errors ("Completed with N errors", a warning).
void notify_backup_failed(EventSink& events, const std::string& job_id, const std::string& job_name,
                          std::uint64_t error_count, bool late_cancel = false);
// A run that failed: an error naming its reason (the first line of it), never
// "Completed"; its desktop notification is critical, as it needs the user.
void notify_backup_run_failed(EventSink& events, const std::string& job_id, const std::string& job_name,
                              const std::string& reason);
void notify_backup_cancelled(EventSink& events, const std::string& job_id, const std::string& job_name);
// A run stopped at the ransomware warning (Abort, or no answer).
void notify_backup_aborted(EventSink& events, const std::string& job_id, const std::string& job_name);

// Shows a desktop notification when the route is installed and the user has
// them on; a failure to show is logged at DEBUG and goes no further.
void show_os_notification(const std::string& title, const std::string& body,
                          NotificationUrgency urgency = NotificationUrgency::Normal);

}  // namespace mossgrove
