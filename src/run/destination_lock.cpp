#include "run/destination_lock.h"

#include <chrono>
#include <span>
#include <string>
#include <system_error>

#include "store/data_folder.h"
#include "support/hashing.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// How often a waiting run looks again: a backup takes seconds at least, so a
// few looks a second cost nothing and keep the wait short.
constexpr std::chrono::milliseconds kLookAgain{200};

// The lock file of a destination: the folder's full path with its links
// resolved, so two spellings of one folder share one lock, hashed into a
// name of fixed length.
std::optional<fs::path> lock_file_of(const fs::path& destination) {
  const auto folder = data_dir();
  if (!folder || !ensure_private_folder(*folder)) return std::nullopt;
  std::error_code ec;
  fs::path full = fs::weakly_canonical(destination, ec);
  if (ec) full = fs::absolute(destination, ec);
  full = full.lexically_normal();
  if (full.has_relative_path() && full.filename().empty()) full = full.parent_path();
  Blake3Stream hash;
  const std::string& text = full.native();
  hash.update(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return *folder / ("destination-" + hash.hex().substr(0, 32) + ".lock");
}

}  // namespace

std::optional<DestinationLock> DestinationLock::acquire(const fs::path& destination, const CancelToken& cancel,
                                                        const std::function<void()>& on_wait) {
  const auto file = lock_file_of(destination);
  if (!file) return DestinationLock(std::nullopt);
  bool waiting = false;
  for (;;) {
    FileLock lock(*file, FileLock::Wait::No);
    if (lock.held()) return DestinationLock(std::move(lock));
    if (!lock.busy()) return DestinationLock(std::nullopt);
    if (!waiting) {
      waiting = true;
      if (on_wait) on_wait();
    }
    if (!sleep_for(kLookAgain, cancel)) return std::nullopt;
  }
}

}  // namespace mossgrove
