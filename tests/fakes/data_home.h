#pragma once

#include <cstdlib>
#include <filesystem>

#include "store/config.h"
#include "fakes/temp_dir.h"

namespace mossgrove::testing {

// Points the user's configuration folder at a fresh temporary folder for the
// life of the object, so the data folder is <temp>/MossGrove.
class DataHome {
 public:
  DataHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    set_config_recovery(ConfigRecovery::Ok);
  }
  ~DataHome() {
    if (saved_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    }
    set_config_recovery(ConfigRecovery::Ok);
  }

  std::filesystem::path base() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "MossGrove"; }
  std::filesystem::path config() const { return data() / "config.json"; }

 private:
  TempDir dir_;
  std::string saved_;
};

}  // namespace mossgrove::testing
