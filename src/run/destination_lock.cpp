/*
 * Locks a backup folder by trying the folder itself first and turning to a lock file in the data
 * folder only when the folder lock reports Unsupported. Readers make one attempt on the shared
 * side, while a run repeats its attempt until it gets the lock, fails or is cancelled. Both give
 * the caller three outcomes to tell apart: a lock to keep, an empty optional, or an error text.
 */
#include "run/destination_lock.h"

#include <chrono>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "engine/paths.h"
#include "store/data_folder.h"
#include "support/hashing.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// How often a waiting run looks again: a backup takes seconds at least, so a
// few looks a second cost nothing and keep the wait short.
constexpr std::chrono::milliseconds kLookAgain{200};

// The stand-in lock file of a destination: the folder's full path with its
// links resolved, hashed into a name of fixed length.
Result<fs::path> lock_file_of(const fs::path& destination) {
  const auto folder = data_dir();
  if (!folder) return fail("the data folder is unknown (HOME is not set)");
  if (auto made = ensure_private_folder(*folder); !made) return fail(made.error());
  std::error_code ec;
  // Runs and readers must arrive at the same file name, or they would not exclude each other.
  // weakly_canonical also accepts a path whose last parts do not exist yet; if it fails, the
  // absolute path is used with its links unresolved.
  fs::path full = fs::weakly_canonical(destination, ec);
  if (ec) full = fs::absolute(destination, ec);
  full = paths::plain(full);
  Blake3Stream hash;
  const std::string& text = full.native();
  hash.update(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return *folder / ("destination-" + hash.hex().substr(0, 32) + ".lock");
}

}  // namespace

Result<std::optional<DestinationLock>> DestinationLock::try_shared(const fs::path& destination) {
  const auto refused = [&](const std::string& why) {
    return fail(fmt::format("Cannot lock the backup folder {}: {}", destination.string(), why));
  };
  FolderLock lock = FolderLock::try_take(destination, FolderLock::Mode::Shared);
  switch (lock.state()) {
    case FolderLock::State::Held: return std::optional(DestinationLock(std::move(lock)));
    case FolderLock::State::Busy: return std::optional<DestinationLock>();
    // Unlike acquire, a failed folder lock is no error here: the reader gets a DestinationLock
    // that holds nothing.
    case FolderLock::State::Failed: return std::optional(DestinationLock(std::monostate{}));
    case FolderLock::State::Unsupported: break;
  }
  auto file = lock_file_of(destination);
  if (!file) return refused(file.error());
  FileLock stand_in(*file, FileLock::Wait::No, FileLock::Mode::Shared);
  if (stand_in.held()) return std::optional(DestinationLock(std::move(stand_in)));
  if (stand_in.busy()) return std::optional<DestinationLock>();
  return refused(fmt::format("{}: {}", file->string(), stand_in.error()));
}

Result<std::optional<DestinationLock>> DestinationLock::acquire(const fs::path& destination,
                                                                const CancelToken& cancel,
                                                                const std::function<void()>& on_wait) {
  const auto refused = [&](const std::string& why) {
    return fail(fmt::format("Cannot lock the backup folder {}: {}", destination.string(), why));
  };
  // Empty while the folder itself is tried; once set, each later round tries only this file.
  std::optional<fs::path> stand_in;
  bool waiting = false;
  for (;;) {
    if (!stand_in) {
      FolderLock lock = FolderLock::try_take(destination, FolderLock::Mode::Exclusive);
      switch (lock.state()) {
        case FolderLock::State::Held: return std::optional(DestinationLock(std::move(lock)));
        case FolderLock::State::Failed: return refused(lock.error());
        case FolderLock::State::Busy: break;
        case FolderLock::State::Unsupported: {
          auto file = lock_file_of(destination);
          if (!file) return refused(file.error());
          stand_in = std::move(*file);
          // Tries the lock file at once, before any wait is announced.
          continue;
        }
      }
    } else {
      // A busy attempt is destroyed at the end of this block, before the sleep.
      FileLock lock(*stand_in, FileLock::Wait::No);
      if (lock.held()) return std::optional(DestinationLock(std::move(lock)));
      if (!lock.busy()) return refused(fmt::format("{}: {}", stand_in->string(), lock.error()));
    }
    if (!waiting) {
      waiting = true;
      if (on_wait) on_wait();
    }
    // The token is looked at only after a busy attempt, so a free lock is taken even if cancel has
    // already fired.
    if (!sleep_for(kLookAgain, cancel)) return std::optional<DestinationLock>();
  }
}

}  // namespace mossgrove
