// A tray for the window tests, in a process of its own: by default a
// StatusNotifier host on the session bus it is given (it owns the watcher's
// name), with --xembed an XEmbed system tray on the display in DISPLAY.
// Prints "ready" once it owns the watcher's name or the tray selection and
// "item NAME" for every tray icon that registers or docks, then runs until
// SIGTERM.

#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fakes/fake_tray_host.h"
#include "fakes/fake_xembed_tray.h"

int main(int argc, char** argv) {
  const bool xembed = argc == 2 && std::strcmp(argv[1], "--xembed") == 0;
  if (argc > 1 && !xembed) {
    std::fprintf(stderr, "usage: fake_tray_host [--xembed]\n");
    return 2;
  }
  bool stop = false;
  g_unix_signal_add(
      SIGTERM,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &stop);
  // Wakes the loop now and then so the output below keeps up.
  g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  std::optional<mossgrove::testing::FakeTrayHost> host;
  std::optional<mossgrove::testing::FakeXembedTray> tray;
  if (xembed)
    tray.emplace();
  else
    host.emplace();
  bool ready = false;
  std::size_t reported = 0;
  while (!stop) {
    g_main_context_iteration(nullptr, TRUE);
    if (tray) tray->poll();
    if (!ready && (host ? host->owned() : tray->owned())) {
      ready = true;
      std::printf("ready\n");
    }
    if (host)
      for (; reported < host->items().size(); ++reported) std::printf("item %s\n", host->items()[reported].c_str());
    else
      for (; reported < tray->icons().size(); ++reported) std::printf("item 0x%lx\n", tray->icons()[reported]);
    std::fflush(stdout);
  }
  return 0;
}
