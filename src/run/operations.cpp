#include "run/operations.h"

#include <optional>
#include <utility>

#include "store/data_folder.h"
#include "store/persist.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// The lock file of a key: keys are job ids from the configuration, so every
// byte outside a plain file-name alphabet is written as "%XX".
fs::path running_lock_file(const fs::path& data_folder, const std::string& key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string name = "running-";
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(hex[c >> 4]);
      name.push_back(hex[c & 15]);
    }
  }
  name += ".lock";
  return data_folder / name;
}

enum class CrossProcess { Held, Busy, Unavailable };

// Takes the key's lock file without waiting. Unavailable when there is no
// data folder or lock file to use: the in-process hold then stands alone.
CrossProcess try_lock_key(const std::string& key, std::optional<FileLock>& lock) {
  const auto folder = data_dir();
  if (!folder || !ensure_private_folder(*folder)) return CrossProcess::Unavailable;
  FileLock taken(running_lock_file(*folder, key), FileLock::Wait::No);
  if (taken.held()) {
    lock.emplace(std::move(taken));
    return CrossProcess::Held;
  }
  return taken.busy() ? CrossProcess::Busy : CrossProcess::Unavailable;
}

}  // namespace

RunningOperations::~RunningOperations() = default;

Result<bool> RunningOperations::try_register(const std::string& key, CancelHandle handle) {
  auto inserted = try_insert(key, std::move(handle));
  if (!inserted || !*inserted || scope_ == Scope::ThisProcess) return inserted;
  std::optional<FileLock> lock;
  switch (try_lock_key(key, lock)) {
    case CrossProcess::Held: {
      std::lock_guard guard(held_mutex_);
      held_.insert_or_assign(key, std::move(*lock));
      return true;
    }
    case CrossProcess::Unavailable: return true;
    case CrossProcess::Busy: break;
  }
  // Another process runs this operation: the key is given back.
  if (auto taken = take(key); !taken) return fail(std::move(taken.error()));
  return false;
}

Status RunningOperations::remove(const std::string& key) {
  // The file goes first: while the key is still registered here, a thread of
  // this process cannot take it and find its own file still locked.
  {
    std::lock_guard lock(held_mutex_);
    held_.erase(key);
  }
  auto taken = take(key);
  if (!taken) return fail(std::move(taken.error()));
  return {};
}

}  // namespace mossgrove
