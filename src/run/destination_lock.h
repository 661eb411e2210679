#pragma once
// One backup writes to a destination folder at a time, whichever job it
// belongs to and whichever process runs it. Two runs into one folder would
// share its manifest, and the clean-up of an interrupted run's temporary
// files would take away the other run's copies while it writes them.
//
// The lock is an advisory lock (flock) on a file in the data folder named
// after the destination's full path, so nothing is added to the destination
// itself.

#include <filesystem>
#include <functional>
#include <optional>

#include "store/persist.h"
#include "support/runtime.h"

namespace mossgrove {

// "Another backup is writing to {folder}"
inline constexpr const char* kDestinationBusyPrefix = "Another backup is writing to ";

class DestinationLock {
 public:
  // Takes the lock of `destination`, waiting while another run holds it:
  // `on_wait` is called once when the wait begins. None when `cancel` fires
  // during the wait. Without a data folder to keep the lock file in, the
  // lock is given without holding anything.
  static std::optional<DestinationLock> acquire(const std::filesystem::path& destination, const CancelToken& cancel,
                                                const std::function<void()>& on_wait = {});

  // Whether the lock is really held (false only without a usable lock file).
  bool held() const { return file_.has_value(); }

 private:
  explicit DestinationLock(std::optional<FileLock> file) : file_(std::move(file)) {}
  std::optional<FileLock> file_;
};

}  // namespace mossgrove
