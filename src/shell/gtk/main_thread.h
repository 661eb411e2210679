#pragma once

// Runs work on the GTK main loop's thread, from any thread.

#include <functional>

namespace mossgrove {

void run_on_main_thread(std::function<void()> work);

}  // namespace mossgrove
