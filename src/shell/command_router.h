#pragma once

// Where a call from the page goes: a bare command name to the dispatcher, a
// "plugin:" key to the framework commands once the permission table allows
// it for the calling window and content.

#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "shell/permissions.h"
#include "shell/plugins.h"
#include "shell/program.h"

namespace mossgrove {

class CommandRouter {
 public:
  CommandRouter(Dispatcher& dispatcher, const ResolvedPermissions& table, PluginCommands plugins);

  // Answers through `respond`, at once or later from another thread. A
  // refused call runs nothing and logs nothing.
  void route(std::string_view key, nlohmann::json args, const CallOrigin& origin, Responder respond);

 private:
  Dispatcher& dispatcher_;
  const ResolvedPermissions& table_;
  PluginCommands plugins_;
};

// The core as a page host needs it: the program and the router in front of
// its dispatcher.
struct ShellCore {
  ShellCore(std::shared_ptr<EventSink> sink, DesktopServices& desktop, Autostart autostart);
  // Borrows `sink` (see Program).
  ShellCore(EventSink& sink, DesktopServices& desktop, Autostart autostart);
  // The program stops (its tasks joined) before the router goes.
  ~ShellCore() { program.stop(); }
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  Program program;
  AppState& app;
  Dispatcher& dispatcher;
  CommandRouter router;
};

}  // namespace mossgrove
