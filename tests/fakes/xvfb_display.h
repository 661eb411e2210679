#pragma once

// A private X server (Xvfb) for tests that open windows; DISPLAY points at it
// for the life of the object.

#include <cstdlib>
#include <string>

#include "fakes/child_process.h"

namespace mossgrove::testing {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    if (ok()) setenv("DISPLAY", display().c_str(), 1);
  }
  ~XvfbDisplay() {
    if (saved_)
      setenv("DISPLAY", saved_->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !server_.line().empty(); }
  // ":N", the value DISPLAY takes.
  std::string display() const { return ":" + server_.line(); }

 private:
  AnnouncingChild server_{{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}};
  std::optional<std::string> saved_;
};

}  // namespace mossgrove::testing
