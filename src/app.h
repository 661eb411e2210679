#pragma once

#include "app_state.h"

namespace mossgrove {

// What start-up does before the window exists: logging first, then the
// configuration load (so the start-up warnings reflect it) and the background
// work of the automatic triggers.
void start_core(AppState& app);

// Stops the background work started by start_core.
void stop_core(AppState& app);

// The program's start: sets up the core, then runs until asked to quit.
int run(int argc, char** argv);

}  // namespace mossgrove
