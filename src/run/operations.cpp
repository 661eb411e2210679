#include "run/operations.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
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

// Whether a process holds the lock file of some key in the data folder. Read
// from the kernel's lock table rather than by trying the lock: a try would,
// for its moment, refuse a run that another process is just starting.
bool running_lock_held(const fs::path& data_folder) {
  std::set<std::pair<dev_t, ino_t>> files;
  std::error_code ec;
  for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("running-") || !name.ends_with(".lock")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) files.emplace(st.st_dev, st.st_ino);
  }
  if (files.empty()) return false;
  // Lines such as "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a
  // waiting request has "->" after the number and holds nothing.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, device;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    fields >> mode >> access >> pid >> device;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (files.contains({makedev(major, minor), static_cast<ino_t>(inode)})) return true;
  }
  return false;
}

}  // namespace

RunningOperations::~RunningOperations() = default;

Result<bool> RunningOperations::try_register(const std::string& key, CancelHandle handle) {
  if (updating_.load()) return fail(kUpdateInstallingText);
  auto inserted = try_insert(key, std::move(handle));
  if (!inserted || !*inserted) return inserted;
  // Checked again once the key is in: an update that marked itself meanwhile
  // either sees this key or is seen here.
  if (updating_.load()) {
    if (auto taken = take(key); !taken) return fail(std::move(taken.error()));
    return fail(kUpdateInstallingText);
  }
  if (scope_ == Scope::ThisProcess) return true;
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

Result<bool> RunningOperations::begin_update() {
  if (updating_.exchange(true)) return false;
  auto now_idle = idle();
  if (!now_idle || !*now_idle) updating_.store(false);
  return now_idle;
}

Result<bool> RunningOperations::idle() {
  auto none_here = empty();
  if (!none_here || !*none_here || scope_ == Scope::ThisProcess) return none_here;
  const auto folder = data_dir();
  if (!folder) return true;
  return !running_lock_held(*folder);
}

Status RunningOperations::remove(const std::string& key) {
  // The file goes first: while the key is still registered here, a thread of
  // this process cannot take it and find its own file still locked.
  // The lock file goes with it, so finished operations (and deleted jobs)
  // leave no file behind in the data folder.
  {
    std::lock_guard lock(held_mutex_);
    if (auto it = held_.find(key); it != held_.end()) {
      it->second.release_and_remove();
      held_.erase(it);
    }
  }
  auto taken = take(key);
  if (!taken) return fail(std::move(taken.error()));
  return {};
}

}  // namespace mossgrove
