// Application-wide settings, the start-up warnings and the reset, and the
// page's Quit.

#include "commands/command_support.h"
#include "commands/dispatcher.h"
#include "store/config.h"

namespace mossgrove {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kQuitUnavailable = "This program cannot be quit from here";

// Sets one field of the configuration and saves it; the answer is null.
template <class F>
CommandResult change_setting(F&& apply) {
  auto r = update_config([&](AppConfig& c) -> Result<json> {
    apply(c);
    return json(nullptr);
  });
  return r;
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add("get_startup_warnings", [](CommandContext& ctx) -> CommandResult {
    // A host that reads its data after its window opened may be asked first.
    read_start_data(ctx.app);
    return json_from_text(startup_warnings_json());
  }, /*at_once=*/true);
  table.add("reset_settings", [](CommandContext&) -> CommandResult {
    if (auto r = reset_config(); !r) return fail(r.error());
    return json(nullptr);
  }, /*at_once=*/true);

  table.add("get_desktop_notifications",
            [](CommandContext&) -> CommandResult { return json(load_config().desktop_notifications); });
  table.add("toggle_desktop_notifications", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(enabled, ctx.args.flag("enabled"));
    return change_setting([&](AppConfig& c) { c.desktop_notifications = enabled; });
  });
  table.add("get_ransomware_protection",
            [](CommandContext&) -> CommandResult { return json(load_config().ransomware_protection); });
  table.add("toggle_ransomware_protection", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(enabled, ctx.args.flag("enabled"));
    return change_setting([&](AppConfig& c) { c.ransomware_protection = enabled; });
  });
  table.add("get_upload_speed_limit", [](CommandContext&) -> CommandResult {
    const auto limit = load_config().upload_speed_limit_kbps;
    return limit ? json(*limit) : json(nullptr);
  });
  table.add("set_upload_speed_limit", [](CommandContext& ctx) -> CommandResult {
    MG_TRY(kbps, ctx.args.optional_u32("kbps"));
    return change_setting([&](AppConfig& c) { c.upload_speed_limit_kbps = kbps; });
  });

  // The window's own Quit, beside the tray's: without a tray host it is the
  // one way to end the program from its window.
  table.add("quit_app", [](CommandContext& ctx) -> CommandResult {
    if (!ctx.app.request_quit) return fail(std::string(kQuitUnavailable));
    ctx.app.request_quit();
    return json(nullptr);
  });
}

}  // namespace mossgrove
