/*
 * Builds the map from command keys to the handlers that answer them. A handler takes JSON
 * arguments and gives its result to a responder, either at once or, for dialogs, by passing the
 * responder on to the desktop services. Handlers hold the desktop services and the event sink by
 * reference, so both must outlive the map and its copies.
 */
#include "shell/plugins.h"

#include <atomic>

#include "shell/context.h"

namespace mossgrove {

namespace {

// A missing key, a value of another type and arguments that are not an object all give an empty
// string, so callers cannot tell these from text that was sent empty.
std::string text_arg(const nlohmann::json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Only a JSON boolean counts; the number 1 or the string "true" gives false.
bool bool_arg(const nlohmann::json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

CommandResult status_result(const Status& s) {
  if (!s) return fail(s.error());
  return nlohmann::ordered_json(nullptr);
}

// The value is copied into the handler, so the answer is fixed when the map is built.
PluginCommand constant(nlohmann::ordered_json value) {
  return [value](const nlohmann::json&, Responder respond) { respond(value); };
}

PluginCommand message_command(DesktopServices& desktop, MessageKind kind) {
  return [&desktop, kind](const nlohmann::json& args, Responder respond) {
    std::string title = text_arg(args, "title");
    if (title.empty()) title = std::string(kProductName);
    desktop.message_dialog(kind, std::move(title), text_arg(args, "message"), std::move(respond));
  };
}

PluginCommand file_dialog_command(DesktopServices& desktop, bool save) {
  return [&desktop, save](const nlohmann::json& args, Responder respond) {
    // The check for the key has to come first, because reading a missing key from a constant JSON
    // object is undefined. Options that are not an object end up as empty texts and false.
    const nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    FileDialogOptions o{text_arg(options, "title"), bool_arg(options, "directory"), save,
                        text_arg(options, "defaultPath")};
    desktop.file_dialog(std::move(o), std::move(respond));
  };
}

// An event sent by the page itself goes to the page's listeners like any other.
PluginCommand emit_command(EventSink& events) {
  return [&events](const nlohmann::json& args, Responder respond) {
    const std::string name = text_arg(args, "event");
    if (name.empty()) return respond(fail("Event name is missing"));
    // A missing payload is sent as null. The name was found above, so args is known to be an
    // object here.
    nlohmann::ordered_json payload = args.contains("payload") ? nlohmann::ordered_json(args["payload"]) : nullptr;
    events.emit(name, payload);
    respond(nlohmann::ordered_json(nullptr));
  };
}

}  // namespace

PluginCommands make_plugin_commands(DesktopServices& desktop, EventSink& events, Autostart autostart) {
  PluginCommands c;
  // The page keeps its own listeners and is sent every event; the native side
  // only hands out listener ids.
  auto next_listener = std::make_shared<std::atomic<std::int64_t>>(1);
  // Ids count up from 1. The counter sits behind a shared pointer because a std::function must be
  // copyable and an atomic is not; copies of the handler therefore draw from one sequence and do
  // not repeat an id.
  c["plugin:event|listen"] = [next_listener](const nlohmann::json& args, Responder respond) {
    if (text_arg(args, "event").empty()) return respond(fail("Event name is missing"));
    respond(nlohmann::ordered_json(next_listener->fetch_add(1)));
  };
  c["plugin:event|unlisten"] = constant(nullptr);
  c["plugin:event|emit"] = emit_command(events);
  c["plugin:event|emit_to"] = emit_command(events);

  c["plugin:dialog|open"] = file_dialog_command(desktop, false);
  c["plugin:dialog|save"] = file_dialog_command(desktop, true);
  c["plugin:dialog|message"] = message_command(desktop, MessageKind::Message);
  c["plugin:dialog|ask"] = message_command(desktop, MessageKind::Ask);
  c["plugin:dialog|confirm"] = message_command(desktop, MessageKind::Confirm);

  // The three autostart handlers share this one object, which lives until the last of them is
  // gone.
  auto start = std::make_shared<Autostart>(std::move(autostart));
  c["plugin:autostart|is_enabled"] = [start](const nlohmann::json&, Responder respond) {
    auto r = start->is_enabled();
    if (!r) return respond(fail(r.error()));
    respond(nlohmann::ordered_json(*r));
  };
  c["plugin:autostart|enable"] = [start](const nlohmann::json&, Responder respond) { respond(status_result(start->enable())); };
  c["plugin:autostart|disable"] = [start](const nlohmann::json&, Responder respond) { respond(status_result(start->disable())); };

  // Desktop notifications come from the core; the page's own web
  // notifications stay off.
  c["plugin:notification|is_permission_granted"] = constant(false);
  c["plugin:notification|request_permission"] = constant("denied");
  c["plugin:notification|permission_state"] = constant("denied");
  c["plugin:notification|notify"] = [&desktop](const nlohmann::json& args, Responder respond) {
    // Accepts the title and body either nested under "options" or directly in the arguments.
    const nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : args;
    desktop.notify(text_arg(options, "title"), text_arg(options, "body"));
    respond(nlohmann::ordered_json(nullptr));
  };

  c["plugin:app|name"] = constant(std::string(kProductName));
  c["plugin:app|version"] = constant(std::string(kAppVersion));
  c["plugin:app|identifier"] = constant(std::string(kAppIdentifier));
  c["plugin:app|shell_version"] = constant(std::string(kAppVersion));
  c["plugin:window|title"] = constant(std::string(kProductName));
  c["plugin:window|theme"] = constant("dark");
  return c;
}

}  // namespace mossgrove
