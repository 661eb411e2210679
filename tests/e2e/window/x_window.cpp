// The program's window as the X server sees it, for the window tests:
//   x_window close PID   asks the top-level window of process PID titled
//                        "MossGrove" to close, the way a window manager's close
//                        button does (WM_PROTOCOLS / WM_DELETE_WINDOW)
//   x_window state PID   prints "shown" when that window is mapped, else "hidden"
// Exits 1 when process PID has no such window.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "close") != 0 && std::strcmp(argv[1], "state") != 0)) {
    std::fprintf(stderr, "usage: x_window close|state PID\n");
    return 2;
  }
  const bool close = std::strcmp(argv[1], "close") == 0;
  const long pid = std::atol(argv[2]);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  int asked = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      char* name = nullptr;
      const bool ours = XFetchName(d, children[i], &name) && name && std::strcmp(name, "MossGrove") == 0 &&
                        window_pid(d, children[i], pid_atom) == pid;
      if (name) XFree(name);
      if (!ours) continue;
      ++asked;
      if (!close) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, children[i], &a);
        std::printf("%s\n", a.map_state == IsViewable ? "shown" : "hidden");
        break;
      }
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(delete_window);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, children[i], False, NoEventMask, &e);
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return asked > 0 ? 0 : 1;
}
