#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "store/config.h"
#include "fakes/temp_dir.h"
#include "fakes/unprivileged.h"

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

  // A run as the user of run_unprivileged keeps the record of its temporary
  // files in the data folder, which must then be that user's to write.
  [[nodiscard]] bool let_the_unprivileged_user_write() const {
    std::filesystem::create_directories(data() / "journals");
    ::chmod(base().c_str(), 0755);
    for (const std::filesystem::path& p : {data(), data() / "journals"})
      if (::chown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return false;
    return true;
  }

 private:
  TempDir dir_;
  std::string saved_;
};

}  // namespace mossgrove::testing
