#include "app.h"

#include <csignal>
#include <cstdio>

#include "config.h"
#include "logging.h"

namespace mossgrove {

void start_core(AppState& /*app*/) {
  static bool logging_tried = false;
  if (!logging_tried) {
    logging_tried = true;
    if (auto r = init_logging(); !r) std::fprintf(stderr, "Failed to initialize logging: %s\n", r.error().c_str());
  }
  (void)load_config();
}

void stop_core(AppState& /*app*/) {}

int run(int /*argc*/, char** /*argv*/) {
  NullEventSink sink;
  AppState app(sink);
  start_core(app);
  // Until the window shell exists the program runs headless and waits for a
  // termination signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::fprintf(stderr, "MossGrove is running; press Ctrl+C to quit.\n");
  int sig = 0;
  sigwait(&set, &sig);
  stop_core(app);
  return 0;
}

}  // namespace mossgrove
