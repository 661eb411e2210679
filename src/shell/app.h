#pragma once

#include "commands/app_state.h"

namespace mossgrove {

// What start-up does first: logging, then the configuration load (so the
// start-up warnings reflect it).
void start_core(AppState& app);

// The background work of start-up: desktop notifications, the folder
// watchers, the schedulers and the drive-arrival monitor.
void start_background(AppState& app);

// Stops the background work.
void stop_core(AppState& app);

// The program's start: logging, the plugins, the shared state, the context,
// then the window, the tray and the GTK main loop until the tray's Quit.
// Gives the exit status.
int run(int argc, char** argv);

}  // namespace mossgrove
