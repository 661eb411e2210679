#pragma once

// The framework commands behind the page's plugin interfaces (events,
// dialogs, start at login, notifications, app and window queries), over the
// desktop services of whichever host shows the page.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "shell/autostart.h"
#include "support/events.h"

namespace mossgrove {

enum class MessageKind { Message, Ask, Confirm };

struct FileDialogOptions {
  std::string title;
  bool directory = false;
  bool save = false;
  // The folder the dialog opens at; empty or not a folder: the home folder.
  std::string default_path;
};

// What the page's plugins reach on the desktop. Answers may come later and
// on another thread.
class DesktopServices {
 public:
  using Answer = std::function<void(CommandResult)>;
  virtual ~DesktopServices() = default;
  // The chosen path, or null when the user cancels.
  virtual void file_dialog(FileDialogOptions options, Answer done) = 0;
  // Message: null once shown; Ask and Confirm: true or false.
  virtual void message_dialog(MessageKind kind, std::string title, std::string message, Answer done) = 0;
  virtual void notify(std::string title, std::string body) = 0;
};

using PluginCommand = std::function<void(const nlohmann::json& args, Responder respond)>;
using PluginCommands = std::map<std::string, PluginCommand, std::less<>>;

// The framework commands this program answers, by key ("plugin:dialog|open").
PluginCommands make_plugin_commands(DesktopServices& desktop, EventSink& events, Autostart autostart);

}  // namespace mossgrove
