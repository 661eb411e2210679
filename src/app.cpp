#include "app.h"

#include <csignal>
#include <cstdio>

namespace mossgrove {

int run(int /*argc*/, char** /*argv*/) {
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
  return 0;
}

}  // namespace mossgrove
