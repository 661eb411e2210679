#include "shell/gtk/main_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "fakes/data_home.h"
#include "fakes/fake_tray_host.h"
#include "fakes/private_bus.h"
#include "fakes/recording_sink.h"
#include "fakes/temp_dir.h"
#include "fakes/xvfb_display.h"
#include "shell/embedded.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/gtk/tray.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names above.
#include <gdk/gdkx.h>

#include "fakes/fake_xembed_tray.h"
#include "fakes/window_manager.h"
#include "fakes/x_window_state.h"

namespace mossgrove {
namespace {

void settle() {
  for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

// Runs the main loop until `done` holds, with a generous deadline.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The processes (other than this one) whose environment holds `entry`, by
// their ids. One that has ended and waits to be reaped shows no environment.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::ifstream in(proc.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == entry) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The web engine keeps its data and caches in folders of the test's own rather
// than in the user's home. Its processes (children of this one, and what the
// test's bus starts for them) outlive the page and would write there after the
// folder is gone: every process that inherited the folder ends before it is
// removed.
class WebEngineFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_->path() / "cache").c_str(), 1);
  }

  void TearDown() override {
    const std::string entry = "XDG_CACHE_HOME=" + (dir_->path() / "cache").string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left = processes_with(entry);
      if (left.empty()) break;
      for (pid_t pid : left) kill(pid, SIGKILL);
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << left.size() << " processes living in " << dir_->path() << " did not end";
        return;  // the folder stays rather than be written into after removal
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dir_.reset();
  }

 private:
  std::optional<testing::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const web_engine_folders =
    ::testing::AddGlobalTestEnvironment(new WebEngineFolders);

// The page is drawn on the CPU, and neither GTK nor the web engine's frame
// sharing opens GL, only where the GL could not be a GPU's; a choice the user
// made in the environment stands.
TEST(PageRendering, TheCpuDrawsThePageOnlyWhereNoGpuRenderNodeExists) {
  constexpr const char* kCpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  constexpr const char* kGl = "GDK_GL";
  constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // files in the device folder; none: no folder
    const char* preset_cpu;
    const char* preset_gl;
    const char* preset_dmabuf;
    const char* expected_cpu;
    const char* expected_gl;
    const char* expected_dmabuf;
  };
  const Case cases[] = {
      {"no device folder", {}, nullptr, nullptr, nullptr, "1", "disable", "1"},
      {"a card without a render node", {"card0"}, nullptr, nullptr, nullptr, "1", "disable", "1"},
      {"a render node", {"card0", "renderD128"}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"the user's own drawing choice", {}, "0", nullptr, nullptr, "0", nullptr, nullptr},
      {"the user's own GL choice", {}, nullptr, "always", nullptr, "1", "always", "1"},
      {"the user's own frame sharing choice", {}, nullptr, nullptr, "0", "1", "disable", "0"},
  };
  const auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  const auto expect = [](const char* name, const char* expected) {
    const char* now = std::getenv(name);
    if (expected)
      EXPECT_STREQ(now, expected) << name;
    else
      EXPECT_EQ(now, nullptr) << name;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto devices = dir / "dri";
    if (!c.nodes.empty()) {
      std::filesystem::create_directory(devices);
      for (const auto& node : c.nodes) std::ofstream(devices / node).put('x');
    }
    set(kCpu, c.preset_cpu);
    set(kGl, c.preset_gl);
    set(kDmabuf, c.preset_dmabuf);
    choose_page_rendering(devices);
    expect(kCpu, c.expected_cpu);
    expect(kGl, c.expected_gl);
    expect(kDmabuf, c.expected_dmabuf);
  }
  unsetenv(kCpu);
  unsetenv(kGl);
  unsetenv(kDmabuf);
}

// The window and tray of the program, driven in process on a private display.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    ASSERT_TRUE(wm.ok()) << "the window manager did not start";
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto c = build_context();
    ASSERT_TRUE(c) << c.error();
    context = std::move(*c);
    window = std::make_unique<MainWindow>(context, core.router, false);
    tray = std::make_unique<Tray>(embedded::blob("mossgrove-32.png"), dir.path() / "icons",
                                  main_window_tray_actions(*window, sink, [this] { ++quits; }));
    settle();
  }

  void click(const char* id) {
    GtkWidget* item = tray->menu_item(id);
    ASSERT_NE(item, nullptr) << id;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    settle();
  }

  // What the window manager made of the window.
  testing::XWindowState state() const {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    return testing::x_window_state(GDK_WINDOW_XDISPLAY(w), GDK_WINDOW_XID(w));
  }

  testing::XvfbDisplay display;
  testing::WindowManager wm;
  // Before anything asks for the session bus: the tray's watcher is the test's.
  testing::PrivateBus bus;
  testing::TempDir dir;
  testing::DataHome home;
  testing::RecordingSink sink;
  GtkDesktop desktop{nullptr};
  ShellCore core{sink, desktop, Autostart(dir.path() / "config", "/usr/bin/mossgrove")};
  GeneratedContext context;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  int quits = 0;
};

TEST_F(WindowTest, OpensAsTheContextSays) {
  EXPECT_TRUE(window->visible());
  EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "MossGrove");
  int w = 0, h = 0;
  gtk_window_get_default_size(window->gtk_window(), &w, &h);
  EXPECT_EQ(w, 900);
  EXPECT_EQ(h, 720);
  // The page comes from the program's own scheme.
  EXPECT_STREQ(webkit_web_view_get_uri(window->web_view()), "mossgrove://localhost/index.html");
}

TEST_F(WindowTest, CloseHidesAndTheTrayBringsItBack) {
  window->set_tray_present(true);
  GtkWidget* widget = GTK_WIDGET(window->gtk_window());
  gtk_window_close(window->gtk_window());
  settle();
  EXPECT_FALSE(window->visible());
  // Still the same window, not destroyed.
  EXPECT_TRUE(GTK_IS_WINDOW(widget));

  click("show");
  EXPECT_TRUE(window->visible());
  click("show");
  EXPECT_TRUE(window->visible());
  click("hide");
  EXPECT_FALSE(window->visible());
  click("hide");
  EXPECT_FALSE(window->visible());
  click("show");
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(quits, 0);
}

TEST_F(WindowTest, BackupAllSendsOneEventPerClickAndQuitQuits) {
  click("backup_all");
  click("backup_all");
  auto events = sink.named("tray-backup-all");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].payload.is_null());
  tray->handle_menu_item("nothing");
  EXPECT_EQ(sink.events().size(), 2u);
  EXPECT_EQ(quits, 0);
  click("quit");
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(window->visible());
}

TEST_F(WindowTest, WithoutATrayHostTheWindowIsNeverLeftHidden) {
  ASSERT_TRUE(pump_until([&] { return state() == testing::XWindowState::Shown; }));
  // The tray host goes away while the window is hidden: it comes back,
  // minimized.
  window->set_tray_present(true);
  gtk_window_close(window->gtk_window());
  EXPECT_TRUE(pump_until([&] { return state() == testing::XWindowState::Hidden; })) << testing::to_string(state());
  window->set_tray_present(false);
  EXPECT_TRUE(pump_until([&] { return state() == testing::XWindowState::Minimized; }))
      << testing::to_string(state());
  EXPECT_TRUE(window->visible());

  // Closing minimizes.
  window->show_and_focus();
  ASSERT_TRUE(pump_until([&] { return state() == testing::XWindowState::Shown; }));
  gtk_window_close(window->gtk_window());
  EXPECT_TRUE(pump_until([&] { return state() == testing::XWindowState::Minimized; }))
      << testing::to_string(state());
  EXPECT_TRUE(window->visible());
}

TEST_F(WindowTest, TheTrayHostWatchFollowsTheWatcherAndItsHost) {
  std::vector<bool> told;
  TrayHostWatch watch([&](bool present) { told.push_back(present); });
  EXPECT_FALSE(watch.present());
  {
    testing::FakeTrayHost host(/*host_registered=*/false);
    ASSERT_TRUE(pump_until([&] { return host.owned(); }));
    host.set_host(true);
    ASSERT_TRUE(pump_until([&] { return watch.present(); }));
    host.set_host(false);
    ASSERT_TRUE(pump_until([&] { return !watch.present(); }));
    host.set_host(true);
    ASSERT_TRUE(pump_until([&] { return watch.present(); }));
  }
  // The watcher leaves the bus.
  ASSERT_TRUE(pump_until([&] { return !watch.present(); }));
  EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

// Without a watcher the indicator's icon goes to an XEmbed tray, which then
// shows it; a watcher, even one without a host, takes the icon from there.
TEST_F(WindowTest, AnXembedTrayShowsTheIconWhereNoWatcherRuns) {
  std::vector<bool> told;
  TrayHostWatch watch([&](bool present) { told.push_back(present); });
  EXPECT_FALSE(watch.present());
  {
    testing::FakeXembedTray tray_host;
    ASSERT_TRUE(tray_host.owned());
    ASSERT_TRUE(pump_until([&] { return watch.present(); }));
    EXPECT_TRUE(pump_until([&] {
      tray_host.poll();
      return !tray_host.icons().empty();
    })) << "the icon never docked";
    {
      testing::FakeTrayHost watcher(/*host_registered=*/false);
      ASSERT_TRUE(pump_until([&] { return watcher.owned(); }));
      ASSERT_TRUE(pump_until([&] { return !watch.present(); }));
    }
    ASSERT_TRUE(pump_until([&] { return watch.present(); }));
  }
  // The tray ends.
  ASSERT_TRUE(pump_until([&] { return !watch.present(); }));
  EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

TEST_F(WindowTest, TheTrayIconAppearsWhenATrayHostComesLater) {
  settle();
  testing::FakeTrayHost host;
  EXPECT_TRUE(pump_until([&] { return !host.items().empty(); }));
}

}  // namespace
}  // namespace mossgrove
