#pragma once

// Desktop notifications of the operating system: a title, a body, an urgency
// and the desktop entry they belong to; no icon, sound or action. Showing one
// never waits for the desktop: a notification daemon that hangs must not hold
// up a backup run.

#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace mossgrove {

// The name of the installed menu entry (mossgrove.desktop) without its
// ".desktop": the notification server finds the program's icon and groups its
// notifications by it.
inline constexpr const char* kDesktopEntryName = "mossgrove";

// Critical ones stay until the user dismisses them; normal ones time out.
enum class NotificationUrgency { Normal, Critical };

struct DesktopNotification {
  std::string title;
  std::string body;
  NotificationUrgency urgency = NotificationUrgency::Normal;
  std::string desktop_entry = kDesktopEntryName;
};

class DesktopNotifier {
 public:
  // Receives the outcome later, on another thread (or at once when the
  // notification could not even be queued).
  using Done = std::function<void(Status)>;

  virtual ~DesktopNotifier() = default;
  // Queues the notification and returns at once.
  virtual void show(DesktopNotification notification, Done done) = 0;
};

// The platform's notifier, for the application named `app_name`.
std::shared_ptr<DesktopNotifier> make_desktop_notifier(const std::string& app_name);

}  // namespace mossgrove
