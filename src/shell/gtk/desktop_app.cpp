// The desktop program's host: the window, the tray and the GTK main loop
// around the program's one start and stop.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/desktop_notifier.h"
#include "shell/app.h"
#include "shell/command_router.h"
#include "shell/context.h"
#include "shell/embedded.h"
#include "shell/gtk/gtk_desktop.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/tray.h"
#include "shell/single_instance.h"
#include "shell/program.h"
#include "store/logging.h"

namespace mossgrove {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  Result<GeneratedContext> result = fail("not built");
  std::string panic;
};

// The context is built on a thread of its own with an 8 MiB stack; a failure
// there ends the program with status 101 before any window exists.
std::optional<GeneratedContext> build_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        pthread_setname_np(pthread_self(), "build-context");
        try {
          j->result = build_context();
        } catch (const std::exception& e) {
          j->panic = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.panic.empty() || !job.result) {
    std::fprintf(stderr, "the generated context panicked during its creation: %s\n",
                 job.panic.empty() ? job.result.error().c_str() : job.panic.c_str());
    return std::nullopt;
  }
  return std::move(*job.result);
}

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  }
  g_object_unref(loader);
  return out;
}

// The default window icon, and the larger renderings of the same artwork.
void set_default_icons(const DefaultIcon& icon) {
  GList* list = nullptr;
  GdkPixbuf* small = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                              static_cast<int>(icon.width), static_cast<int>(icon.height),
                                              static_cast<int>(icon.width * 4), nullptr, nullptr);
  list = g_list_append(list, small);
  for (const char* name : {"mossgrove-32.png", "mossgrove-48.png", "mossgrove-128.png", "mossgrove-256.png"}) {
    if (GdkPixbuf* p = pixbuf_from_png(embedded::blob(name))) list = g_list_append(list, p);
  }
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

std::filesystem::path tray_icon_dir() {
  return std::filesystem::path(g_get_user_runtime_dir()) / ("mossgrove-" + std::to_string(getpid()));
}

// One program per user session. A later start hands its request to the
// running program, which shows and raises its window (a start at login asks
// for nothing), and ends.
class OneInstance {
 public:
  enum class Outcome { Running, HandedOver };

  // `request` is kInstanceShow or kInstanceMinimized.
  Outcome claim(std::string_view request) {
    // The desktop's own way first: application uniqueness on the session bus.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      app_ = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
      GError* error = nullptr;
      if (g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        if (g_application_get_is_remote(G_APPLICATION(app_))) {
          if (request == kInstanceShow) g_application_activate(G_APPLICATION(app_));
          // The call must leave before this process does.
          g_dbus_connection_flush_sync(bus, nullptr, nullptr);
          g_object_unref(bus);
          return Outcome::HandedOver;
        }
        g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
        g_object_unref(bus);
        return Outcome::Running;
      }
      log_warn("", "Failed to register the application on the session bus", {{"error", error->message}});
      g_error_free(error);
      g_object_unref(bus);
    }
    // No session bus: a lock and a socket in the runtime folder.
    auto dir = instance_runtime_dir();
    if (!dir) {
      log_warn("", "No runtime folder: a second start will not find this one");
      return Outcome::Running;
    }
    auto lock = InstanceLock::claim(*dir, request, [this](std::string r) {
      if (r == kInstanceShow) run_on_main_thread([this] { show(); });
    });
    if (!lock) {
      log_warn("", "Failed to claim the single instance", {{"error", lock.error()}});
      return Outcome::Running;
    }
    if (!*lock) return Outcome::HandedOver;
    lock_ = std::move(*lock);
    return Outcome::Running;
  }

  // From now on a later start shows this window; one that came earlier does
  // so now.
  void attach(MainWindow* window) {
    window_ = window;
    if (window_ && pending_show_) window_->show_and_focus();
    pending_show_ = false;
  }

 private:
  void show() {
    if (window_)
      window_->show_and_focus();
    else
      pending_show_ = true;
  }
  static void on_activate(GApplication*, gpointer data) { static_cast<OneInstance*>(data)->show(); }

  GtkApplication* app_ = nullptr;
  std::unique_ptr<InstanceLock> lock_;
  MainWindow* window_ = nullptr;
  bool pending_show_ = false;
};

}  // namespace

int run(int argc, char** argv) {
  bool automation = false;
  bool minimized = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
    if (std::string_view(argv[i]) == kAutostartArgument) minimized = true;
  }
  // WebDriver shows the window it drives.
  if (automation) minimized = false;
  // Before any thread starts: it sets the environment the page's processes
  // inherit.
  choose_page_rendering();

  // The plugins, in order: dialogs, start at login ("--minimized"),
  // notifications; the updater's commands belong to the program's own table.
  GtkDesktop dialogs(make_desktop_notifier(std::string(kProductName)));
  auto autostart = Autostart::for_this_program();
  if (!autostart) {
    std::fprintf(stderr, "Failed to run the application: %s\n", autostart.error().c_str());
    return 1;
  }

  // The program, its dispatcher and the router.
  auto events = std::make_shared<WindowEventSink>();
  ShellCore core(events, dialogs, std::move(*autostart));

  // The display and the one instance are this host's gate in the program's
  // start: a second start hands over before the data folder is read. Once
  // admitted, the window opens and its page loads before anything else is
  // read or started: the page asks for the jobs and the history it shows
  // itself, and the configuration load, the tray and the background work
  // follow once it has loaded, so that nothing competes with its start.
  OneInstance instance;
  int refused_status = 0;
  bool context_failed = false;
  std::optional<GeneratedContext> context;
  MainWindow* shown = nullptr;
  std::optional<TrayHostWatch> tray_host;
  std::optional<MainWindow> window;
  const bool admitted = core.program.start(
      [&] {
        if (!gtk_init_check(&argc, &argv)) {
          std::fprintf(stderr, "Failed to run the application: cannot open the display\n");
          refused_status = 1;
          return false;
        }
        g_set_application_name(std::string(kProductName).c_str());
        g_set_prgname("mossgrove");
        return instance.claim(minimized ? kInstanceMinimized : kInstanceShow) == OneInstance::Outcome::Running;
      },
      [&] {
        context = build_context_on_own_thread();
        if (!context) {
          context_failed = true;
          return;
        }
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", context->window.dark_theme,
                     nullptr);
        set_default_icons(context->default_icon);

        // A start at login stays out of sight where the tray icon can bring
        // the window back, and only minimizes where nothing could.
        tray_host.emplace([&shown](bool present) {
          if (shown) shown->set_tray_present(present);
        });
        const WindowStart start = !minimized            ? WindowStart::Shown
                                  : tray_host->present() ? WindowStart::Hidden
                                                         : WindowStart::Minimized;
        // The framework's part: the window "main" from the context.
        window.emplace(*context, core.router, automation, start);
        window->set_tray_present(tray_host->present());
        shown = &*window;
        dialogs.set_parent(window->gtk_window());
        events->attach(&*window);
        instance.attach(&*window);
      },
      Program::DataRead::Later);
  if (!admitted) return refused_status;
  if (context_failed) return 101;

  // The setup hook: tray, then the background work.
  if (context->default_icon.rgba.empty()) {
    std::fprintf(stderr, "App has no default icon\n");
    std::abort();
  }
  int exit_code = 0;
  auto quit = [&exit_code] {
    exit_code = 0;
    gtk_main_quit();
  };
  // The page's Quit, from a command task.
  core.app.request_quit = [quit] { run_on_main_thread(quit); };
  // The setup hook's rest: the tray, then the background work, once the page
  // has loaded (or has had its time to).
  std::optional<Tray> tray;
  window->once_page_loaded(
      [&] {
        tray.emplace(embedded::blob("mossgrove-32.png"), tray_icon_dir(),
                     main_window_tray_actions(*window, *events, quit));
        core.program.start_background();
      },
      std::chrono::seconds(5));
  gtk_main();

  // The orderly stop: the page hears nothing more, running work is
  // cancelled and waited for, the log goes to disk.
  events->attach(nullptr);
  core.program.stop();
  std::error_code ec;
  std::filesystem::remove_all(tray_icon_dir(), ec);
  return exit_code;
}

}  // namespace mossgrove
