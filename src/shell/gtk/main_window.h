#pragma once

// The window "main": a GTK window holding the web view that shows the
// embedded page from the mossgrove: scheme, with the bridge injected and the
// command channel on the ipc: scheme. Closing it hides it while a tray host
// shows the tray icon to bring it back; without one it minimizes instead, so
// the window is never left where nothing can reach it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/command_router.h"
#include "shell/context.h"
#include "shell/page_protocol.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace mossgrove {

// Where the page's drawing is done: without a GPU render node in `devices`
// the system's GL is software, and the web engine's GPU drawing path then
// costs far more than drawing on the CPU (the first frame of a long job list
// took a quarter of a second longer), so the page is drawn on the CPU, and
// GTK, which then has nothing to draw with GL, does not load the GL driver
// as the display opens (another 200 ms), nor does the web engine's frame
// sharing before the page's processes start. A choice already made in the
// environment is kept. Call it before any thread starts and before the
// display is opened: GTK and the page's processes read it from there.
void choose_page_rendering(const std::filesystem::path& devices = "/dev/dri");

// How the window first appears when the context says it is visible.
enum class WindowStart { Shown, Minimized, Hidden };

class MainWindow {
 public:
  // With `automation`, WebDriver may drive the window (the web view is made
  // as controlled by automation). Call on the main thread.
  MainWindow(const GeneratedContext& context, CommandRouter& router, bool automation,
             WindowStart start = WindowStart::Shown);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show_and_focus();
  void hide();
  // Shown, but iconified where a window manager does that.
  void show_minimized();
  bool visible() const;

  // Whether a tray host shows the tray icon (off until told). Losing it
  // while the window is hidden brings the window back, minimized.
  void set_tray_present(bool present);
  // What a close request does: hide with a tray host, else minimize.
  void close_requested();

  // Sends an event to the page's listeners. Main thread only.
  void deliver_event(std::string_view name, const nlohmann::ordered_json& payload);

  // Runs `then` once on the main thread, when the page has loaded (or
  // failed to), or after `at_most` should it never get that far. Main thread
  // only; a later call replaces an earlier one not yet run.
  void once_page_loaded(std::function<void()> then, std::chrono::milliseconds at_most);

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Forwards the core's events to the window, from any thread; events sent
// before a window is attached are dropped.
class WindowEventSink final : public EventSink {
 public:
  void attach(MainWindow* window);
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  std::atomic<MainWindow*> window_{nullptr};
};

}  // namespace mossgrove
