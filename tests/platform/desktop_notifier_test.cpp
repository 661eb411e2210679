// The libnotify notifier against real D-Bus: a private bus per test, and for
// the shown notification a real notification daemon under a virtual display.
// Each case runs in a child process (a death-test fork) because the session
// bus connection is process-wide once made.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/eventually.h"
#include "fakes/private_bus.h"
#include "fakes/temp_dir.h"
#include "fakes/xvfb_display.h"
#include "platform/desktop_notifier.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono;

namespace {

// Checks what the notifier reports in three situations: a bus with no notification service, a
// service that takes the call but never answers, and a real daemon. The parent process starts the
// private bus and any helper programs, while the notifier is created only in the death-test child,
// after the bus address is put in its environment. The child reports its result through its exit
// code, and the last test also reads what dbus-monitor logged about the message. A missing program
// skips a test instead of failing it.
bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Shows one notification and waits for its outcome.
std::optional<Status> show_and_wait(DesktopNotifier& n, std::string title, std::string body, milliseconds timeout) {
  // Shared with the callback by value, because an answer may still arrive after this function has
  // timed out and returned.
  auto done = std::make_shared<std::atomic<int>>(0);  // 0 waiting, 1 shown, 2 failed
  n.show({std::move(title), std::move(body), NotificationUrgency::Critical}, [done](Status s) { done->store(s ? 1 : 2); });
  eventually([&] { return done->load() != 0; }, timeout);
  // No answer in time gives an empty optional, so callers can tell silence from a reported
  // failure.
  if (done->load() == 0) return std::nullopt;
  if (done->load() == 1) return Status{};
  return Status(fail("failed"));
}

// A GDBus filter owns the message it is given: it returns it to let it pass, or releases it and
// returns null to drop it. Filters run on GDBus's worker thread, so the flag behind the pointer is
// atomic.
GDBusMessage* drop_notification_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer seen) {
  // Matches only incoming method calls on the notification interface, so the connection's own
  // traffic with the bus, such as the name request and its reply, still gets through.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Notifications") == 0) {
    static_cast<std::atomic<bool>*>(seen)->store(true);
    g_object_unref(message);
    return nullptr;  // never answered: a hung daemon
  }
  return message;
}

}  // namespace

TEST(DesktopNotifier, ReportsFailureWhenNoDaemonListens) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  // Exit code 0 needs an outcome that is a failure. A timeout leaves the optional empty and gives
  // 1, as does a notification reported as shown.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        auto n = make_desktop_notifier("MossGrove");
        auto r = show_and_wait(*n, "Backup Complete: Photos", "1 files backed up, 0 skipped (0s)", 30s);
        std::_Exit(r && !*r ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DesktopNotifier, AHungDaemonDoesNotHoldUpTheCaller) {
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  // The fake daemon has a connection of its own, apart from the session bus the notifier uses, and
  // its filter is in place before it asks for the name, so no call can slip past. The exit codes
  // tell the steps apart: 10 no connection, 11 the name request failed, 12 the call never arrived,
  // 13 the callback ran although nothing replied. _Exit ends the process at once, while the
  // callback's reference to the local flag is still valid.
  EXPECT_EXIT(
      {
        GError* error = nullptr;
        GDBusConnection* hung = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!hung) std::_Exit(10);
        static std::atomic<bool> seen{false};
        g_dbus_connection_add_filter(hung, drop_notification_calls, &seen, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            hung, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, &error);
        if (!owned) std::_Exit(11);

        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        auto n = make_desktop_notifier("MossGrove");
        std::atomic<bool> answered{false};
        n->show({"Backup Warning: Photos", "Completed with 2 errors"}, [&answered](Status) { answered = true; });
        // show() has returned; the daemon now holds the call and has not answered.
        if (!eventually([] { return seen.load(); })) std::_Exit(12);
        std::_Exit(answered.load() ? 13 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DesktopNotifier, ShowsThroughARealNotificationDaemon) {
  const char* daemon_path = "/usr/lib/notification-daemon/notification-daemon";
  if (!have("Xvfb") || !have("dbus-monitor") || access(daemon_path, X_OK) != 0)
    GTEST_SKIP() << "Xvfb, dbus-monitor or notification-daemon is not installed";
  PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";

  XvfbDisplay xvfb;
  // Xvfb is known to be installed by now, so a server that does not start is a failure, not a
  // reason to skip.
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";

  TempDir dir;
  const auto seen_path = dir / "monitor.txt";
  FILE* seen = std::fopen(seen_path.c_str(), "w");
  ASSERT_NE(seen, nullptr);
  // Started before the daemon and the notifier, so that it is already watching when the call is
  // sent. The match rule limits what it logs to Notify calls.
  ChildProcess monitor(
      {"dbus-monitor", "--address", bus.address(), "interface='org.freedesktop.Notifications',member='Notify'"},
      fileno(seen));
  // Closed only after the monitor is started, because the descriptor has to be open when it is
  // handed over.
  std::fclose(seen);
  // Gets the private bus address explicitly, as this process never sets it in its own environment;
  // only the death-test child does.
  ChildProcess notifyd({daemon_path}, -1, {"DISPLAY=" + xvfb.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(monitor.started() && notifyd.started());
  // The monitor gives up its bus name once it watches the bus.
  ASSERT_TRUE(eventually([&] { return read_file(seen_path).find("member=NameLost") != std::string::npos; }))
      << read_file(seen_path);

  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        auto n = make_desktop_notifier("MossGrove");
        // The daemon may still be claiming its name: retry for a while.
        for (int i = 0; i < 100; ++i) {
          // Each attempt sends a new notification, and the first one reported as shown ends the
          // child with 0. With quick failures the pauses alone allow about ten seconds, 100 times
          // 100 ms.
          auto r = show_and_wait(*n, "Backup Complete: Photos", "12 files backed up, 3 skipped (5s)", 30s);
          if (r && *r) std::_Exit(0);
          std::this_thread::sleep_for(100ms);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "");

  std::string text;
  // The monitor is a separate process, so its output can reach the file after the child has
  // exited. If the wait runs out, the checks below fail and print the last text read.
  eventually([&] {
    text = read_file(seen_path);
    return text.find("12 files backed up") != std::string::npos;
  });
  // The quotes belong to the searched text, so the whole argument must match, not just part of a
  // longer one.
  EXPECT_NE(text.find("\"MossGrove\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Backup Complete: Photos\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"12 files backed up, 3 skipped (5s)\""), std::string::npos) << text;
  // The hints as dbus-monitor prints them: the entry's name, and urgency 2.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(string "desktop-entry"\s+variant\s+string "mossgrove")"))) << text;
  // The 2 comes from the Critical urgency that show_and_wait sets. The \s+ spans whatever spacing
  // or line breaks the monitor prints between the parts.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(string "urgency"\s+variant\s+byte 2)"))) << text;
}
