#pragma once

// The command surface: the page invokes a command by name with a JSON object
// of arguments and gets a JSON result or one error text back.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"
#include "commands/args.h"
#include "support/result.h"

namespace mossgrove {

// Results keep their keys in the order written.
using CommandResult = Result<nlohmann::ordered_json>;
using Responder = std::function<void(CommandResult)>;

struct CommandContext {
  AppState& app;
  const Args& args;
};

using CommandBody = std::function<CommandResult(CommandContext&)>;

class CommandTable {
 public:
  struct Entry {
    std::string name;
    CommandBody body;
    bool at_once = false;  // answered on the calling thread, without a task
  };

  void add(std::string_view name, CommandBody body, bool at_once = false);
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Entry> entries_;
};

// The command groups; each registers the commands whose bodies it holds.
void register_settings_commands(CommandTable& table);
void register_job_commands(CommandTable& table);
void register_history_commands(CommandTable& table);
void register_trigger_commands(CommandTable& table);
void register_verification_commands(CommandTable& table);
void register_restore_commands(CommandTable& table);
void register_cloud_commands(CommandTable& table);
void register_backup_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

class Dispatcher {
 public:
  explicit Dispatcher(AppState& app);

  // False when the name is no command (the caller answers "Command <name> not
  // found"). Otherwise the call is answered through `respond`: at once for the
  // two quick commands, else from a task of its own.
  bool invoke_handler(std::string_view name, nlohmann::json args, Responder respond);

  // Invokes and waits for the answer; an unknown name gives the not-found text.
  CommandResult invoke(std::string_view name, nlohmann::json args);

  const CommandTable& table() const { return table_; }

 private:
  AppState& app_;
  CommandTable table_;
};

std::string command_not_found_text(std::string_view name);

}  // namespace mossgrove
