#pragma once

// Structured log events: a level, a target "mossgrove_lib::<module>", a message
// and named fields written as " name=value". Until init_logging has run,
// events go nowhere.

#include <filesystem>
#include <functional>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/rfc3339.h"

namespace mossgrove {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogField {
  std::string_view name;
  std::string value;
};

// A message or field value as written to the log: line breaks, other control
// characters and DEL become escapes ("\n", "\r", "\x1b"), so outside text
// in a field can never start a line of its own.
std::string escape_log_text(std::string_view text);

// The target of a module: "mossgrove_lib::" + module, or "mossgrove_lib" for "".
std::string log_target(std::string_view module);

// True when an event of this level and module would be written; lets callers
// skip building expensive fields.
bool log_enabled(LogLevel level, std::string_view module);

void log_event(LogLevel level, std::string_view module, std::string_view message,
               std::initializer_list<LogField> fields = {});

inline void log_debug(std::string_view module, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Debug, module, message, fields);
}
inline void log_info(std::string_view module, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Info, module, message, fields);
}
inline void log_warn(std::string_view module, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Warn, module, message, fields);
}
inline void log_error(std::string_view module, std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::Error, module, message, fields);
}

// Environment variable holding the filter directives, such as
// "warn,mossgrove_lib::history=debug".
inline constexpr const char* kLogFilterVariable = "MOSSGROVE_LOG";

// Sets up the process-wide sink: the daily file in <data folder>/logs and the
// filter from the environment. Called once, first thing at start-up.
Status init_logging();

struct LoggingOptions {
  std::filesystem::path log_dir;
  // The filter directives; none or unparsable means "info".
  std::optional<std::string> filter;
  // Clock deciding the time stamps and the daily file; the real one by default.
  std::function<TimePoint()> clock;
};

// The same with an explicit folder, filter and clock (tests and tools).
Status init_logging_with(LoggingOptions options);

// Puts what has been logged on the disk; the last step of an orderly stop.
void flush_logging();

// Uninstalls the sink so a test can install another one.
void reset_logging_for_tests();

}  // namespace mossgrove
