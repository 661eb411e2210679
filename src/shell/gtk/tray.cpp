#include "shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/gtk/main_window.h"
#include "support/file_io.h"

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
