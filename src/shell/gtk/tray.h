#pragma once

// The tray icon (a StatusNotifier item through libayatana-appindicator, or
// an XEmbed tray icon where no watcher runs) and its menu: Show, Hide,
// Backup All, Quit.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace mossgrove {

class EventSink;
class MainWindow;

struct TrayActions {
  std::function<void()> show;
  std::function<void()> hide;
  std::function<void()> backup_all;
  std::function<void()> quit;
};

// The menu's actions on the main window: Show shows and focuses it, Hide
// hides it, Backup All sends "tray-backup-all" to the page, Quit calls `quit`.
TrayActions main_window_tray_actions(MainWindow& window, EventSink& events, std::function<void()> quit);

// Whether a tray shows the tray icon. The icon is a StatusNotifier item
// while the watcher org.kde.StatusNotifierWatcher is on the session bus, and
// then shows only if the watcher reports a host; without a watcher it is an
// XEmbed tray icon, shown where a system tray owns the screen's tray
// selection (an older panel, a stand-alone tray such as trayer). With
// neither (stock GNOME, many tiling window managers) the icon is not seen
// anywhere, so the window must stay reachable by other means.
class TrayHostWatch {
 public:
  // Asks once at once (bounded by a short time-out), then follows the
  // watcher's signals and the tray selection's owner; `changed` runs on the
  // main thread with each new answer. Make it after GTK opened the display.
  explicit TrayHostWatch(std::function<void(bool present)> changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Tray {
 public:
  // `icon_png` is written to `icon_dir` for the tray host to read. Without
  // a tray host the icon simply does not appear.
  Tray(std::span<const unsigned char> icon_png, const std::filesystem::path& icon_dir, TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // What a click on the menu item with this id ("show", "hide",
  // "backup_all", "quit") does; any other id does nothing.
  void handle_menu_item(std::string_view id);

  // The menu item with that id, for activation; null for an unknown id.
  GtkWidget* menu_item(std::string_view id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mossgrove
