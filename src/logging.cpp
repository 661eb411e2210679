/*
 * Builds log target names and answers that no level is enabled, so events are dropped.
 */
#include "logging.h"

#include <atomic>

namespace mossgrove {

// Module "engine" gives "mossgrove_lib::engine"; an empty one leaves no trailing "::".
std::string log_target(std::string_view module) {
  if (module.empty()) return "mossgrove_lib";
  return "mossgrove_lib::" + std::string(module);
}

bool log_enabled(LogLevel, std::string_view) { return false; }

void log_event(LogLevel, std::string_view, std::string_view, std::initializer_list<LogField>) {}

Status init_logging() { return fail("Logging is not available yet"); }

Status init_logging_with(LoggingOptions) { return fail("Logging is not available yet"); }

}  // namespace mossgrove
