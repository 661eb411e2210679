#pragma once

// A top-level window as the window manager has it, read from the X server:
// minimized when its WM_STATE is Iconic or its _NET_WM_STATE holds
// _NET_WM_STATE_HIDDEN, shown when it is mapped and viewable, hidden
// otherwise (withdrawn: unmapped by its program).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace mossgrove::testing {

enum class XWindowState { Shown, Minimized, Hidden };

inline const char* to_string(XWindowState s) {
  switch (s) {
    case XWindowState::Shown:
      return "shown";
    case XWindowState::Minimized:
      return "minimized";
    case XWindowState::Hidden:
      return "hidden";
  }
  return "?";
}

inline XWindowState x_window_state(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // WM_STATE: what the window manager made of the window, when one runs.
  long wm = -1;
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) == Success &&
      data && format == 32 && count >= 1)
    wm = static_cast<long>(reinterpret_cast<unsigned long*>(data)[0]);
  if (data) XFree(data);
  data = nullptr;
  bool net_hidden = false;
  const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32)
    for (unsigned long i = 0; i < count; ++i) net_hidden = net_hidden || reinterpret_cast<Atom*>(data)[i] == hidden;
  if (data) XFree(data);
  if (wm == IconicState || (wm != WithdrawnState && net_hidden)) return XWindowState::Minimized;
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable ? XWindowState::Shown : XWindowState::Hidden;
}

// Whether a window manager runs on the display's default screen: it owns the
// screen's WM_S selection.
inline bool window_manager_running(Display* d) {
  const std::string name = "WM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

}  // namespace mossgrove::testing
