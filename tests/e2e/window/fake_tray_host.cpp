// A tray host for the window tests, in a process of its own on the session
// bus it is given: prints "ready" once it owns the watcher's name and
// "item NAME" for every tray icon that registers, then runs until SIGTERM.

#include <glib-unix.h>

#include <cstdio>

#include "fakes/fake_tray_host.h"

int main() {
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
  mossgrove::testing::FakeTrayHost host;
  bool ready = false;
  std::size_t reported = 0;
  while (!stop) {
    g_main_context_iteration(nullptr, TRUE);
    if (!ready && host.owned()) {
      ready = true;
      std::printf("ready\n");
    }
    for (; reported < host.items().size(); ++reported) std::printf("item %s\n", host.items()[reported].c_str());
    std::fflush(stdout);
  }
  return 0;
}
