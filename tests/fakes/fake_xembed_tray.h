#pragma once

// A system tray of the older kind (XEmbed), as a stand-alone tray or an old
// panel runs it: on a connection of its own to the display in DISPLAY, it
// owns the screen's tray selection, announces itself to the tray icons
// waiting for one, and embeds every icon that asks to dock. Call poll() now
// and then: it answers the docking requests that arrived meanwhile. The
// selection goes with the object (its connection closes).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace mossgrove::testing {

class FakeXembedTray {
 public:
  FakeXembedTray() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    selection_ = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    xembed_ = XInternAtom(display_, "_XEMBED", False);
    tray_ = XCreateSimpleWindow(display_, root, 0, 0, 200, 24, 0, 0, 0);
    long horizontal = 0;
    XChangeProperty(display_, tray_, XInternAtom(display_, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal), 1);
    XMapWindow(display_, tray_);
    XSetSelectionOwner(display_, selection_, tray_, CurrentTime);
    if (XGetSelectionOwner(display_, selection_) != tray_) return;
    owned_ = true;
    // Icons made before the tray wait for this message on the root window.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = static_cast<long>(selection_);
    e.xclient.data.l[2] = static_cast<long>(tray_);
    XSendEvent(display_, root, False, StructureNotifyMask, &e);
    XFlush(display_);
  }
  ~FakeXembedTray() {
    if (display_) XCloseDisplay(display_);
  }
  FakeXembedTray(const FakeXembedTray&) = delete;
  FakeXembedTray& operator=(const FakeXembedTray&) = delete;

  bool owned() const { return owned_; }
  // The windows of the icons docked so far.
  const std::vector<unsigned long>& icons() const { return icons_; }

  void poll() {
    if (!display_) return;
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      // SYSTEM_TRAY_REQUEST_DOCK (opcode 0) names the icon's window.
      if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0)
        dock(static_cast<Window>(e.xclient.data.l[2]));
    }
  }

 private:
  // An icon may be gone before its request is answered (an icon made anew
  // asks again): the errors that answering it raises are dropped, and so is
  // the icon.
  static int ignore_error(Display*, XErrorEvent* e) {
    failed_ = true;
    (void)e;
    return 0;
  }

  void dock(Window icon) {
    failed_ = false;
    XSync(display_, False);
    auto* previous = XSetErrorHandler(ignore_error);
    dock_now(icon);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (!failed_) icons_.push_back(icon);
  }

  void dock_now(Window icon) {
    // In the save-set: when the tray ends, the icon goes back to the root
    // window instead of dying with the tray's window.
    XAddToSaveSet(display_, icon);
    XReparentWindow(display_, icon, tray_, static_cast<int>(24 * icons_.size()), 0);
    XMapWindow(display_, icon);
    // XEMBED_EMBEDDED_NOTIFY (0), protocol version 0.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = icon;
    e.xclient.message_type = xembed_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 0;
    e.xclient.data.l[3] = static_cast<long>(tray_);
    XSendEvent(display_, icon, False, NoEventMask, &e);
  }

  Display* display_ = nullptr;
  Window tray_ = 0;
  Atom selection_ = 0;
  Atom opcode_ = 0;
  Atom xembed_ = 0;
  bool owned_ = false;
  std::vector<unsigned long> icons_;
  static inline bool failed_ = false;
};

}  // namespace mossgrove::testing
