#pragma once

// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/mossgrove.desktop,
// that starts the running program with "--minimized", its icon named by a
// full path that exists.

#include <filesystem>
#include <string>

#include "support/result.h"

namespace mossgrove {

inline constexpr std::string_view kAutostartArgument = "--minimized";

class Autostart {
 public:
  // `config_base` is the user's configuration folder ($XDG_CONFIG_HOME);
  // `program` the absolute path of the program to start.
  Autostart(std::filesystem::path config_base, std::filesystem::path program);

  // The autostart entry of the running program, under the user's
  // configuration folder.
  static Result<Autostart> for_this_program();

  Result<bool> is_enabled() const;
  Status enable() const;
  Status disable() const;

  const std::filesystem::path& entry_path() const { return entry_; }

  // The icon the entry names: the installed one beside the program, else a
  // copy written into the data folder.
  Result<std::filesystem::path> icon_path() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

// The Exec value that starts `program` with `argument`, quoted as desktop
// entries require.
std::string desktop_exec_line(const std::filesystem::path& program, std::string_view argument);

}  // namespace mossgrove
