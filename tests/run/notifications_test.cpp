#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "fakes/fake_desktop_notifier.h"
#include "fakes/recording_sink.h"
#include "run/notifications.h"

using namespace mossgrove;
using namespace mossgrove::testing;

namespace {

// The icons as UTF-8 bytes, written out so the test does not share the code's literals.
const std::string kAlarm = "\xE2\x8F\xB0";       // U+23F0
const std::string kArrows = "\xF0\x9F\x94\x84";  // U+1F504
const std::string kPlay = "\xE2\x96\xB6";        // U+25B6
const std::string kCheck = "\xE2\x9C\x93";       // U+2713
const std::string kWarning = "\xE2\x9A\xA0";     // U+26A0
const std::string kStop = "\xE2\x8F\xB9";        // U+23F9
const std::string kCross = "\xE2\x9C\x95";       // U+2715

nlohmann::ordered_json payload(std::string title, std::string message, std::string type, std::string icon) {
  return {{"title", title}, {"message", message}, {"notificationType", type},
          {"jobId", "job-1"}, {"jobName", "Photos"}, {"icon", icon}};
}

struct NotificationsTest : ::testing::Test {
  RecordingSink sink;
  std::shared_ptr<FakeDesktopNotifier> desktop = std::make_shared<FakeDesktopNotifier>();
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);

  void SetUp() override {
    set_desktop_notification_route({desktop, [e = enabled] { return e->load(); }});
  }
  void TearDown() override { set_desktop_notification_route({}); }

  nlohmann::ordered_json only_event() {
    auto events = sink.events();
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return nullptr;
    EXPECT_EQ(events[0].name, "notification");
    return events[0].payload;
  }
};

}  // namespace

TEST_F(NotificationsTest, StartTitlesAndIconsFollowTheExactTrigger) {
  struct Case {
    const char* trigger;
    const char* title;
    const std::string& icon;
  } cases[] = {
      {"scheduled", "Scheduled Backup: Photos", kAlarm},
      {"auto", "Auto-Sync: Photos", kArrows},
      {"manual", "Backup: Photos", kPlay},
      {"Auto", "Backup: Photos", kPlay},
      {"SCHEDULED", "Backup: Photos", kPlay},
      {"", "Backup: Photos", kPlay},
  };
  for (const auto& c : cases) {
    sink.clear();
    notify_backup_started(sink, "job-1", "Photos", c.trigger);
    EXPECT_EQ(only_event(), payload(c.title, "Starting backup...", "info", c.icon)) << c.trigger;
  }
  EXPECT_TRUE(desktop->shown().empty());
}

TEST_F(NotificationsTest, CompleteGoesToThePageAndTheDesktop) {
  notify_backup_complete(sink, "job-1", "Photos", 12, 3, 5);
  EXPECT_EQ(only_event(), payload("Photos", "12 files backed up, 3 skipped (5s)", "success", kCheck));
  auto shown = desktop->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Backup Complete: Photos");
  EXPECT_EQ(shown[0].body, "12 files backed up, 3 skipped (5s)");
}

TEST_F(NotificationsTest, CountsTakeTheSingularForOne) {
  notify_backup_failed(sink, "job-1", "Photos", 3);
  EXPECT_EQ(only_event(), payload("Photos", "Completed with 3 errors", "warning", kWarning));
  sink.clear();
  notify_backup_failed(sink, "job-1", "Photos", 1);
  EXPECT_EQ(only_event()["message"], "Completed with 1 error");
  auto shown = desktop->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Backup Warning: Photos");
  EXPECT_EQ(shown[0].body, "Completed with 3 errors");
  sink.clear();
  notify_backup_complete(sink, "job-1", "Photos", 1, 320, 2);
  EXPECT_EQ(only_event()["message"], "1 file backed up, 320 skipped (2s)");
}

TEST_F(NotificationsTest, CancelledNeverReachesTheDesktop) {
  notify_backup_cancelled(sink, "job-1", "Photos");
  EXPECT_EQ(only_event(), payload("Cancelled: Photos", "Backup was cancelled", "info", kStop));
  sink.clear();
  notify_backup_aborted(sink, "job-1", "Photos");
  EXPECT_EQ(only_event(),
            payload("Aborted: Photos", "Backup aborted at the ransomware warning", "info", kStop));
  EXPECT_TRUE(desktop->shown().empty());
}

// A run that failed is an error that names its reason (its first line),
// on the page and the desktop alike; never "Completed with".
TEST_F(NotificationsTest, AFailedRunIsAnErrorWithItsReason) {
  notify_backup_run_failed(sink, "job-1", "Photos", "Destination drive /media/usb is not available.\n\nConnect it.");
  EXPECT_EQ(only_event(),
            payload("Photos", "Backup failed: Destination drive /media/usb is not available.", "error", kCross));
  auto shown = desktop->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Backup Failed: Photos");
  EXPECT_EQ(shown[0].body, "Backup failed: Destination drive /media/usb is not available.");
}

// A failed run stays on the desktop until the user sees it; the others time
// out. Every one names the installed menu entry, so the server finds the
// program's icon.
TEST_F(NotificationsTest, AFailedRunIsCriticalAndEveryOneNamesTheInstalledEntry) {
  notify_backup_run_failed(sink, "job-1", "Photos", "2 errors, no files backed up");
  notify_backup_failed(sink, "job-1", "Photos", 2);
  notify_backup_complete(sink, "job-1", "Photos", 1, 0, 0);
  const auto shown = desktop->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].urgency, NotificationUrgency::Critical);
  EXPECT_EQ(shown[1].urgency, NotificationUrgency::Normal);
  EXPECT_EQ(shown[2].urgency, NotificationUrgency::Normal);
  for (const auto& n : shown) EXPECT_EQ(n.desktop_entry, "mossgrove") << n.title;
}

// A run whose cancel came after its last files had started completed; its
// texts say why.
TEST_F(NotificationsTest, ALateCancelIsSaidBeforeTheCounts) {
  notify_backup_complete(sink, "job-1", "Photos", 4, 1, 14, true);
  EXPECT_EQ(only_event()["message"],
            "The cancel came after the last files had started, so the backup completed: "
            "4 files backed up, 1 skipped (14s)");
  sink.clear();
  notify_backup_failed(sink, "job-1", "Photos", 2, true);
  EXPECT_EQ(only_event()["message"],
            "The cancel came after the last files had started, so the backup completed: Completed with 2 errors");
  EXPECT_EQ(desktop->shown().back().body, only_event()["message"]);
}

TEST_F(NotificationsTest, TheSettingIsReadAtEveryNotification) {
  enabled->store(false);
  notify_backup_complete(sink, "job-1", "Photos", 1, 0, 0);
  notify_backup_failed(sink, "job-1", "Photos", 2);
  EXPECT_EQ(sink.events().size(), 2u);  // the page still hears of both
  EXPECT_TRUE(desktop->shown().empty());
  enabled->store(true);
  notify_backup_complete(sink, "job-1", "Photos", 1, 0, 0);
  EXPECT_EQ(desktop->shown().size(), 1u);
}

TEST_F(NotificationsTest, FailuresNeverEscape) {
  struct ThrowingSink final : EventSink {
    void emit(std::string_view, const nlohmann::ordered_json&) override { throw std::runtime_error("window gone"); }
  } broken;
  desktop->fail_with("org.freedesktop.DBus.Error.ServiceUnknown");
  // A failed emission still lets the desktop notification through; a failed
  // desktop notification is only logged.
  EXPECT_NO_THROW(notify_backup_complete(broken, "job-1", "Photos", 1, 0, 0));
  EXPECT_EQ(desktop->shown().size(), 1u);
  set_desktop_notification_route({desktop, [] () -> bool { throw std::runtime_error("config unreadable"); }});
  EXPECT_NO_THROW(notify_backup_failed(sink, "job-1", "Photos", 1));
  EXPECT_EQ(desktop->shown().size(), 2u);  // the stored default is on
  set_desktop_notification_route({});
  EXPECT_NO_THROW(notify_backup_complete(sink, "job-1", "Photos", 1, 0, 0));
  EXPECT_EQ(desktop->shown().size(), 2u);
}
