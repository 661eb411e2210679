// The program's window as the X server sees it, for the window tests:
//   x_window close PID   asks the top-level window of process PID titled
//                        "MossGrove" to close, the way a window manager's close
//                        button does (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   x_window state PID   prints what the window manager made of that window:
//                        "shown", "minimized" or "hidden" (withdrawn), or
//                        "none" when the process has no such window
//   x_window wm          exits 0 once a window manager runs on the screen
// Exits 1 when process PID has no such window.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/x_window_state.h"

namespace {

long window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// GDK's client leader carries the application's name too; the real window
// has a window type.
bool has_window_type(Display* d, Window w, Atom type_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  const bool has = XGetWindowProperty(d, w, type_atom, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                       Success &&
                   data && count == 1;
  if (data) XFree(data);
  return has;
}

// The main window is the largest of the process's windows with that name
// and a window type (a tray icon without a tray makes a small one). A window
// manager puts the windows it manages into frames of its own, so the whole
// tree is searched.
void find(Display* d, Window w, long pid, Atom pid_atom, Atom type_atom, Window& found, long& best_area) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    const bool ours = XFetchName(d, children[i], &name) && name && std::strcmp(name, "MossGrove") == 0 &&
                      window_pid(d, children[i], pid_atom) == pid && has_window_type(d, children[i], type_atom);
    if (name) XFree(name);
    XWindowAttributes a{};
    if (ours && XGetWindowAttributes(d, children[i], &a)) {
      const long area = static_cast<long>(a.width) * a.height;
      if (area > best_area) {
        best_area = area;
        found = children[i];
      }
    } else if (!ours) {
      find(d, children[i], pid, pid_atom, type_atom, found, best_area);
    }
  }
  if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
  const bool wm = argc == 2 && std::strcmp(argv[1], "wm") == 0;
  if (!wm && (argc != 3 || (std::strcmp(argv[1], "close") != 0 && std::strcmp(argv[1], "state") != 0))) {
    std::fprintf(stderr, "usage: x_window close|state PID | x_window wm\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  if (wm) {
    const bool running = mossgrove::testing::window_manager_running(d);
    XCloseDisplay(d);
    return running ? 0 : 1;
  }
  const bool close = std::strcmp(argv[1], "close") == 0;
  const long pid = std::atol(argv[2]);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window found = 0;
  long best_area = -1;
  find(d, DefaultRootWindow(d), pid, pid_atom, type_atom, found, best_area);
  if (found && close) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = found;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(delete_window);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, found, False, NoEventMask, &e);
  } else if (!close) {
    std::printf("%s\n", found ? mossgrove::testing::to_string(mossgrove::testing::x_window_state(d, found)) : "none");
  }
  XSync(d, False);
  XCloseDisplay(d);
  return found ? 0 : 1;
}
