#include "store/data_folder.h"

#include <cstdlib>

namespace mossgrove {

std::optional<std::filesystem::path> user_config_base_dir() {
  // Like the XDG base-directory rules: a relative XDG_CONFIG_HOME is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::filesystem::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  auto base = user_config_base_dir();
  if (!base) return std::nullopt;
  return *base / "MossGrove";
}

}  // namespace mossgrove
