#pragma once
// One backup writes to a destination folder at a time, whichever job it
// belongs to, whichever process runs it, whichever data folder that process
// keeps and however it spells the folder: two runs into one folder would
// share its manifest. A restore or a verification reads the folder under a
// shared hold of the same lock, so neither reads a backup while a run
// rewrites it.
//
// The lock is an advisory lock (flock) on the destination folder's own
// descriptor: nothing is added to the destination. Where the folder's file
// system takes no lock on a folder (some network file systems), a lock file
// in the data folder, named after the folder's full path, stands in for it,
// with the same two sides, for runs and readers alike.

#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include "store/persist.h"
#include "support/folder_lock.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

// "Another backup, restore or verification is using {folder}"
inline constexpr const char* kDestinationBusyPrefix = "Another backup, restore or verification is using ";

class DestinationLock {
 public:
  // Takes the lock of `destination` for a run, waiting while another run,
  // a restore or a verification holds it: `on_wait` is called once when the
  // wait begins. None when `cancel` fires during the wait. A lock that cannot
  // be taken at all fails with a text that says so.
  static Result<std::optional<DestinationLock>> acquire(const std::filesystem::path& destination,
                                                        const CancelToken& cancel,
                                                        const std::function<void()>& on_wait = {});

  // Takes the shared side for a restore or a verification, without waiting:
  // none while a run holds the folder. A folder that is not there holds
  // nothing to read and is not locked (the reader then says it is missing).
  // A lock that cannot be taken at all fails with a text that says so.
  static Result<std::optional<DestinationLock>> try_shared(const std::filesystem::path& destination);

 private:
  using Held = std::variant<std::monostate, FolderLock, FileLock>;
  explicit DestinationLock(Held held) : held_(std::move(held)) {}
  Held held_;
};

}  // namespace mossgrove
