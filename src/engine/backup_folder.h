#pragma once
// A backup folder its caller has checked, locked and opened: the engine reads
// below the descriptor and names the folder's files by the path in texts.

#include <filesystem>

namespace mossgrove {

struct OpenBackupFolder {
  std::filesystem::path path;
  // The folder, open; -1 when it is not there.
  int fd = -1;
};

}  // namespace mossgrove
