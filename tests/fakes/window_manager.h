#pragma once

// A window manager (openbox) on the display in DISPLAY for the life of the
// object, so that a minimized window shows as minimized (a bare X server
// leaves it mapped). ok() once it manages the screen.

#include <X11/Xlib.h>

#include "fakes/child_process.h"
#include "fakes/eventually.h"
#include "fakes/x_window_state.h"

namespace mossgrove::testing {

class WindowManager {
 public:
  WindowManager() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    ok_ = wm_.started() && eventually([d] { return window_manager_running(d); });
    XCloseDisplay(d);
  }

  bool ok() const { return ok_; }

 private:
  // Its messages (a missing menu file) are no concern of the test's.
  static int quiet() {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }

  ChildProcess wm_{{"openbox", "--sm-disable"}, quiet()};
  bool ok_ = false;
};

}  // namespace mossgrove::testing
