#pragma once

// A recursive watch over one folder: every change below it is reported, on the
// watcher's own thread, as a kind of change and the full paths it concerns.
// Folders created or moved in later are watched as they appear; a renamed
// folder keeps being reported under its new name.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "support/result.h"

namespace mossgrove {

enum class FileChangeKind { Create, Modify, Remove, Rename, Attributes, Rescan };

struct FileChange {
  FileChangeKind kind = FileChangeKind::Modify;
  std::vector<std::filesystem::path> paths;
};

// Called on the watcher's thread with each change, or with an error text for
// something the watcher could not follow (a subfolder it failed to watch).
using FileChangeCallback = std::function<void(Result<FileChange>)>;

class RecursiveWatcher {
 public:
  virtual ~RecursiveWatcher() = default;  // ends every notification before it returns
  // Starts watching `root` and everything below it.
  virtual Status watch(const std::filesystem::path& root) = 0;
};

// The platform's watcher. Fails with the system's text when it cannot be set up.
Result<std::unique_ptr<RecursiveWatcher>> make_recursive_watcher(FileChangeCallback callback);

}  // namespace mossgrove
