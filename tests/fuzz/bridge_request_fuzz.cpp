// The page's requests on the command channel: the path (up to the first
// newline) and the body (the rest) read into a command name and arguments,
// then carried as far as the window would without running a command: the
// permission check of framework commands for the main window, the argument
// readers, and the answer the page gets for a refusal. Every answer must be
// JSON, and a name escaped again must read back to itself.

#include <string>

#include <nlohmann/json.hpp>

#include "args_readers.h"
#include "commands/dispatcher.h"
#include "fuzz_support.h"
#include "shell/bridge_request.h"
#include "shell/context.h"
#include "shell/permissions.h"
#include "support/events.h"

using namespace mossgrove;

namespace {

// Only for telling the program's own command names; no command runs.
const CommandTable& commands() {
  static NullEventSink events;
  static AppState app(events);
  static Dispatcher dispatcher(app);
  return dispatcher.table();
}

bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// A refusal reaches the page as status 400 and the text as a JSON string.
void check_refusal(const std::string& text) {
  MG_FUZZ_CHECK(!text.empty());
  const BridgeAnswer answer = bridge_answer(fail(text));
  MG_FUZZ_CHECK(answer.status == 400);
  const auto back = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  MG_FUZZ_CHECK(back.is_string());
  if (is_utf8(text)) MG_FUZZ_CHECK(back.get<std::string>() == text);
}

std::string escaped(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : name) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::as_text(data, size);
  const std::string_view path = fuzz::take_until(body, '\n');
  auto parsed = parse_bridge_request(path, body);
  if (!parsed) {
    check_refusal(parsed.error());
    return 0;
  }
  const std::string& command = parsed->command;
  MG_FUZZ_CHECK(command.find('\0') == std::string::npos);
  if (body.empty()) MG_FUZZ_CHECK(parsed->args == nlohmann::json::object());
  auto again = parse_bridge_request(escaped(command), "");
  MG_FUZZ_CHECK(again.has_value() && again->command == command);

  if (command.starts_with(kFrameworkCommandPrefix)) {
    const CallOrigin main{std::string(kMainWindowLabel), std::string(kMainWindowLabel), true};
    if (auto refusal = refuse_framework_command(resolved_permissions(), command, main)) check_refusal(*refusal);
  } else if (!commands().find(command)) {
    check_refusal(command_not_found_text(command));
  }
  fuzz::read_command_args(parsed->args, command);
  if (auto missing = Args(parsed->args, command).text("jobId"); !missing) check_refusal(missing.error());
  return 0;
}
