#pragma once

// Desktop notifications of the operating system: a title and a body, no icon,
// sound or action. Showing one never waits for the desktop: a notification
// daemon that hangs must not hold up a backup run.

#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace mossgrove {

class DesktopNotifier {
 public:
  // Receives the outcome later, on another thread (or at once when the
  // notification could not even be queued).
  using Done = std::function<void(Status)>;

  virtual ~DesktopNotifier() = default;
  // Queues the notification and returns at once.
  virtual void show(std::string title, std::string body, Done done) = 0;
};

// The platform's notifier, for the application named `app_name`.
std::shared_ptr<DesktopNotifier> make_desktop_notifier(const std::string& app_name);

}  // namespace mossgrove
