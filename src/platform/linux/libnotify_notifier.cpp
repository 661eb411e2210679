// Desktop notifications through libnotify (the freedesktop notification
// service on the session bus). A call into the service can block for the
// bus's whole time-out when the daemon hangs, so notifications are shown by
// one worker thread of their own, in order, from a short bounded queue.

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/desktop_notifier.h"

namespace mossgrove {
namespace {

constexpr std::size_t kMaxPending = 16;

struct Pending {
  DesktopNotification notification;
  DesktopNotifier::Done done;
};

// Shared by the notifier and its worker, so the worker may outlive a notifier
// whose last call is stuck in a hung daemon.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Pending> queue;
  bool closed = false;
};

Status show_now(const std::string& app_name, const Pending& p) {
  if (!notify_is_initted() && !notify_init(app_name.c_str())) return fail("Failed to initialise libnotify");
  const DesktopNotification& d = p.notification;
  NotifyNotification* n = notify_notification_new(d.title.c_str(), d.body.c_str(), nullptr);
  if (n == nullptr) return fail("Failed to create the notification");
  notify_notification_set_urgency(
      n, d.urgency == NotificationUrgency::Critical ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
  // Set here, libnotify leaves it be; else it would name the window's
  // application id, which no installed entry has.
  if (!d.desktop_entry.empty()) notify_notification_set_hint_string(n, "desktop-entry", d.desktop_entry.c_str());
  GError* error = nullptr;
  const gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (ok) return {};
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(text);
}

void worker(std::shared_ptr<Shared> shared, std::string app_name) {
  for (;;) {
    Pending p;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
      if (shared->queue.empty()) return;
      p = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    Status s = show_now(app_name, p);
    if (p.done) p.done(std::move(s));
  }
}

class LibnotifyNotifier final : public DesktopNotifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LibnotifyNotifier() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->cv.notify_all();
  }

  void show(DesktopNotification notification, Done done) override {
    std::string refusal = "Too many notifications waiting for the desktop";
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->queue.size() < kMaxPending) {
        if (!started_) {
          // Detached: joining could wait out a hung daemon's time-out.
          try {
            std::thread(worker, shared_, app_name_).detach();
            started_ = true;
          } catch (const std::system_error& e) {
            refusal = std::string("Failed to start the notification thread: ") + e.what();
          }
        }
        if (started_) {
          shared_->queue.push_back({std::move(notification), std::move(done)});
          shared_->cv.notify_one();
          return;
        }
      }
    }
    if (done) done(fail(refusal));
  }

 private:
  std::string app_name_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool started_ = false;
};

}  // namespace

std::shared_ptr<DesktopNotifier> make_desktop_notifier(const std::string& app_name) {
  return std::make_shared<LibnotifyNotifier>(app_name);
}

}  // namespace mossgrove
