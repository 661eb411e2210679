#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/gtk/main_window.h"
#include "support/file_io.h"

// Last: Xlib's macros (None, Status, Bool) would clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

namespace mossgrove {

namespace {

struct MenuEntry {
  const char* id;
  const char* label;
};
constexpr MenuEntry kMenu[] = {{"show", "Show"}, {"hide", "Hide"}, {"backup_all", "Backup All"}, {"quit", "Quit"}};

}  // namespace

TrayActions main_window_tray_actions(MainWindow& window, EventSink& events, std::function<void()> quit) {
  return TrayActions{
      [&window] { window.show_and_focus(); },
      [&window] { window.hide(); },
      [&events] { events.emit("tray-backup-all", nullptr); },
      std::move(quit),
  };
}

struct Tray::Impl {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  Tray* owner = nullptr;

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mossgrove-id"));
    if (id) self->owner->handle_menu_item(id);
  }
};

Tray::Tray(std::span<const unsigned char> icon_png, const std::filesystem::path& icon_dir, TrayActions actions)
    : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  impl_->owner = this;
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  for (const auto& e : kMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.label);
    g_object_set_data(G_OBJECT(item), "mossgrove-id", const_cast<char*>(e.id));
    g_signal_connect(item, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
    impl_->items.emplace_back(e.id, item);
  }
  gtk_widget_show_all(impl_->menu);

  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  // Replaced whole, so a tray host reading it meanwhile never sees half an icon.
  (void)replace_file(icon_dir / "mossgrove-tray.png",
                     std::string_view(reinterpret_cast<const char*>(icon_png.data()), icon_png.size()), std::nullopt,
                     Durability::Relaxed);
  // An absolute path as the icon name: the tray host reads the file.
  const std::string icon = (icon_dir / "mossgrove-tray.png").string();
  impl_->indicator = app_indicator_new("mossgrove", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, std::string(kProductName).c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  // A secondary click (middle button) on the icon shows the window.
  app_indicator_set_secondary_activate_target(impl_->indicator, impl_->items[0].second);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

void Tray::handle_menu_item(std::string_view id) {
  const auto& a = impl_->actions;
  if (id == "show" && a.show) {
    a.show();
  } else if (id == "hide" && a.hide) {
    a.hide();
  } else if (id == "backup_all" && a.backup_all) {
    a.backup_all();
  } else if (id == "quit" && a.quit) {
    a.quit();
  }
}

GtkWidget* Tray::menu_item(std::string_view id) const {
  for (const auto& [item_id, w] : impl_->items)
    if (item_id == id) return w;
  return nullptr;
}

}  // namespace mossgrove

namespace mossgrove {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
constexpr int kProbeTimeoutMs = 1500;

bool host_from_reply(GVariant* reply) {
  if (!reply) return false;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool present = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  return present;
}

GVariant* property_request() { return g_variant_new("(ss)", kWatcherInterface, kHostProperty); }

}  // namespace

struct TrayHostWatch::Impl {
  std::function<void(bool)> changed;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint name_watch = 0;
  guint signal_watch = 0;
  bool watcher = false;   // the StatusNotifier watcher is on the bus
  bool sni_host = false;  // and it reports a host
  bool xembed = false;    // a system tray owns the screen's XEmbed tray selection
  bool present = false;

  Display* xdisplay = nullptr;
  Window xroot = None;
  Atom tray_selection = None;
  int xfixes_event_base = 0;

  // The indicator shows its icon through the watcher whenever one is on the
  // bus; without one it falls back to an XEmbed tray icon, which a system
  // tray on the screen (an older panel, a stand-alone tray) shows.
  bool shown() const { return watcher ? sni_host : xembed; }

  void update() {
    const bool now = shown();
    if (now == present) return;
    present = now;
    if (changed) changed(now);
  }

  // Asks the watcher again; the answer arrives on the main loop.
  void refresh() {
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           property_request(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs,
                           cancel, on_reply, this);
  }

  // Follows the owner of the tray selection ("_NET_SYSTEM_TRAY_S" and the
  // screen's number): a system tray takes it when it starts and loses it when
  // it ends, crashes or is replaced. Only on X11; elsewhere there is no
  // XEmbed tray.
  void watch_xembed_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int error_base = 0;
    if (!XFixesQueryExtension(x, &xfixes_event_base, &error_base)) return;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    xdisplay = x;
    xroot = GDK_WINDOW_XID(gdk_screen_get_root_window(screen));
    tray_selection = XInternAtom(x, name.c_str(), False);
    gdk_window_add_filter(nullptr, on_xevent, this);
    XFixesSelectSelectionInput(x, xroot, tray_selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    xembed = XGetSelectionOwner(x, tray_selection) != None;
  }

  void stop_xembed_watch() {
    if (!xdisplay) return;
    XFixesSelectSelectionInput(xdisplay, xroot, tray_selection, 0);
    gdk_window_remove_filter(nullptr, on_xevent, this);
  }

  static GdkFilterReturn on_xevent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != self->xfixes_event_base + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
    const auto* notify = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
    if (notify->selection != self->tray_selection) return GDK_FILTER_CONTINUE;
    // A new owner, or none: its window was destroyed or its client closed.
    self->xembed = notify->subtype == XFixesSetSelectionOwnerNotify && notify->owner != None;
    self->update();
    return GDK_FILTER_CONTINUE;
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the watch is gone
    }
    if (error) g_error_free(error);
    auto* self = static_cast<Impl*>(data);
    self->sni_host = host_from_reply(reply);
    self->update();
    if (reply) g_variant_unref(reply);
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher = true;
    self->update();
    self->refresh();
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher = false;
    self->sni_host = false;
    self->update();
  }
  // A host registered or went away, or the property changed.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    static_cast<Impl*>(data)->refresh();
  }
};

TrayHostWatch::TrayHostWatch(std::function<void(bool present)> changed) : impl_(std::make_unique<Impl>()) {
  impl_->watch_xembed_tray();
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (impl_->bus) {
    GVariant* reply = g_dbus_connection_call_sync(impl_->bus, kWatcherName, kWatcherPath,
                                                  "org.freedesktop.DBus.Properties", "Get", property_request(),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kProbeTimeoutMs, nullptr, nullptr);
    impl_->watcher = reply != nullptr;
    impl_->sni_host = host_from_reply(reply);
    if (reply) g_variant_unref(reply);
    impl_->name_watch = g_bus_watch_name_on_connection(impl_->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       Impl::on_appeared, Impl::on_vanished, impl_.get(), nullptr);
    impl_->signal_watch =
        g_dbus_connection_signal_subscribe(impl_->bus, nullptr, nullptr, nullptr, kWatcherPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, Impl::on_signal, impl_.get(), nullptr);
  }
  // Told from now on; the first answer is the one `present` gives.
  impl_->present = impl_->shown();
  impl_->changed = std::move(changed);
}

TrayHostWatch::~TrayHostWatch() {
  g_cancellable_cancel(impl_->cancel);
  impl_->stop_xembed_watch();
  if (impl_->signal_watch) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->signal_watch);
  if (impl_->name_watch) g_bus_unwatch_name(impl_->name_watch);
  if (impl_->bus) g_object_unref(impl_->bus);
  g_object_unref(impl_->cancel);
}

bool TrayHostWatch::present() const { return impl_->present; }

}  // namespace mossgrove
