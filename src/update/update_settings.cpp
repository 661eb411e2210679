#include "update/update_settings.h"

#include <cstdlib>

namespace mossgrove {

namespace {

#if MOSSGROVE_TEST_HOOKS
// Test builds point the updater at a loopback server with a key of their own.
std::optional<std::string> test_override(const char* variable) {
  const char* v = std::getenv(variable);
  if (v != nullptr && *v != '\0') return std::string(v);
  return std::nullopt;
}
#else
std::optional<std::string> test_override(const char*) { return std::nullopt; }
#endif

}  // namespace

std::string current_version() { return std::string(kAppVersion); }

std::string update_endpoint() { return test_override("MOSSGROVE_UPDATE_URL").value_or(MOSSGROVE_UPDATE_URL); }

std::string update_public_key() {
  return test_override("MOSSGROVE_UPDATE_PUBKEY").value_or(MOSSGROVE_UPDATE_PUBKEY);
}

std::optional<std::string> update_ca_file() { return test_override("MOSSGROVE_UPDATE_CA_FILE"); }

}  // namespace mossgrove
