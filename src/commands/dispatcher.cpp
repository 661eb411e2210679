/*
 * Maps command names to bodies and runs them, turning exceptions derived from std::exception into
 * error results. The constructor fills the table once; each call then looks up its entry and
 * answers through a responder, either on the calling thread or from a spawned task. The blocking
 * form wraps the same path with a promise.
 */
#include "commands/dispatcher.h"

#include <future>

#include "support/runtime.h"

namespace mossgrove {

void CommandTable::add(std::string_view name, CommandBody body, bool at_once) {
  entries_.push_back({std::string(name), std::move(body), at_once});
}

// The first match wins, so a second entry added under the same name would never be reached.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(AppState& app) : app_(app) {
  register_settings_commands(table_);
  register_job_commands(table_);
  register_history_commands(table_);
  register_trigger_commands(table_);
  register_verification_commands(table_);
  register_restore_commands(table_);
  register_cloud_commands(table_);
  register_backup_commands(table_);
  register_update_commands(table_);
}

namespace {

// The reader refers to `args` without copying, so the JSON must live until the body returns.
CommandResult run_body(const CommandTable::Entry& entry, AppState& app, const nlohmann::json& args) {
  Args reader(args, entry.name);
  CommandContext ctx{app, reader};
  try {
    return entry.body(ctx);
  } catch (const std::exception& e) {
    return fail("Command " + entry.name + " failed: " + e.what());
  }
}

}  // namespace

bool Dispatcher::invoke_handler(std::string_view name, nlohmann::json args, Responder respond) {
  const CommandTable::Entry* entry = table_.find(name);
  if (!entry) return false;
  if (entry->at_once) {
    respond(run_body(*entry, app_, args));
    return true;
  }
  // The task owns the arguments and the responder, but only points to the table entry and the
  // application state; the dispatcher and that state must outlive it.
  spawn_task([entry, &app = app_, args = std::move(args), respond = std::move(respond)] {
    respond(run_body(*entry, app, args));
  });
  return true;
}

CommandResult Dispatcher::invoke(std::string_view name, nlohmann::json args) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  if (!invoke_handler(name, std::move(args), [promise](CommandResult r) { promise->set_value(std::move(r)); })) {
    return fail(command_not_found_text(name));
  }
  return future.get();
}

}  // namespace mossgrove
