#include "shell/command_router.h"

namespace mossgrove {

CommandRouter::CommandRouter(Dispatcher& dispatcher, const ResolvedPermissions& table, PluginCommands plugins)
    : dispatcher_(dispatcher), table_(table), plugins_(std::move(plugins)) {}

void CommandRouter::route(std::string_view key, nlohmann::json args, const CallOrigin& origin, Responder respond) {
  if (!key.starts_with(kFrameworkCommandPrefix)) {
    // The program's own commands are not subject to the table.
    if (!dispatcher_.invoke_handler(key, std::move(args), respond)) respond(fail(command_not_found_text(key)));
    return;
  }
  if (auto refusal = refuse_framework_command(table_, key, origin)) return respond(fail(*refusal));
  auto it = plugins_.find(key);
  if (it == plugins_.end()) return respond(fail(command_not_found_text(key)));
  try {
    it->second(args, respond);
  } catch (const std::exception& e) {
    respond(fail("Command " + std::string(key) + " failed: " + e.what()));
  }
}

ShellCore::ShellCore(std::shared_ptr<EventSink> sink, DesktopServices& desktop, Autostart autostart)
    : program(std::move(sink)),
      app(program.app()),
      dispatcher(program.dispatcher()),
      router(dispatcher, resolved_permissions(), make_plugin_commands(desktop, app.events, std::move(autostart))) {}

ShellCore::ShellCore(EventSink& sink, DesktopServices& desktop, Autostart autostart)
    : program(sink),
      app(program.app()),
      dispatcher(program.dispatcher()),
      router(dispatcher, resolved_permissions(), make_plugin_commands(desktop, sink, std::move(autostart))) {}

}  // namespace mossgrove
