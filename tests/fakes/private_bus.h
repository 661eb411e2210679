#pragma once

// A D-Bus session bus of the test's own (dbus-daemon), so names a test owns or
// a program registers never meet another test's. DBUS_SESSION_BUS_ADDRESS
// points at it for the life of the object; make it before anything in the
// process asks for the session bus.

#include <cstdlib>
#include <string>

#include "fakes/child_process.h"

namespace mossgrove::testing {

class PrivateBus {
 public:
  PrivateBus() {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    if (ok()) setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
  }
  ~PrivateBus() {
    if (saved_)
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address().empty(); }
  const std::string& address() const { return daemon_.line(); }

 private:
  AnnouncingChild daemon_{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}};
  std::optional<std::string> saved_;
};

}  // namespace mossgrove::testing
