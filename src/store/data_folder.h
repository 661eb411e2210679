#pragma once

#include <filesystem>
#include <optional>

namespace mossgrove {

// The user's configuration base folder: $XDG_CONFIG_HOME, else $HOME/.config;
// none when neither is known.
std::optional<std::filesystem::path> user_config_base_dir();

// The data folder: the base folder joined with "MossGrove"; none without a base.
std::optional<std::filesystem::path> data_dir();

}  // namespace mossgrove
