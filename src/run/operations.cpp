#include "run/operations.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <map>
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

// Takes the key's lock file without waiting. Unavailable, with the reason in
// `error`, when there is no data folder or the lock file cannot be taken (a
// folder or a link in its place, a data folder that cannot be written): an
// operation that cannot hold its key must not run, nor could its record be
// kept.
CrossProcess try_lock_key(const std::string& key, std::optional<FileLock>& lock, std::string& error) {
  const auto folder = data_dir();
  if (!folder) {
    error = "the data folder is unknown (HOME is not set)";
    return CrossProcess::Unavailable;
  }
  if (auto made = ensure_private_folder(*folder); !made) {
    error = folder->string() + ": " + made.error();
    return CrossProcess::Unavailable;
  }
  const fs::path file = running_lock_file(*folder, key);
  FileLock taken(file, FileLock::Wait::No);
  if (taken.held()) {
    lock.emplace(std::move(taken));
    return CrossProcess::Held;
  }
  if (taken.busy()) return CrossProcess::Busy;
  error = file.string() + ": " + taken.error();
  return CrossProcess::Unavailable;
}

// The keys (as their lock files name them) whose lock files some process
// holds in the data folder. Read from the kernel's lock table rather than by
// trying the locks: a try would, for its moment, refuse a run that another
// process is just starting.
std::vector<std::string> held_running_locks(const fs::path& data_folder) {
  std::map<std::pair<dev_t, ino_t>, std::string> files;
  std::vector<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("running-") || !name.ends_with(".lock")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0)
      files.emplace(std::pair(st.st_dev, st.st_ino), name.substr(8, name.size() - 8 - 5));
  }
  if (files.empty()) return held;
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
    if (auto f = files.find({makedev(major, minor), static_cast<ino_t>(inode)}); f != files.end())
      held.push_back(f->second);
  }
  return held;
}

// The kind of operation a key (or a lock file's name for it) stands for.
const char* kind_of_key(std::string_view key) {
  if (key.starts_with("restore_")) return "restore";
  if (key.starts_with("verify_")) return "verification";
  return "backup";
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
  std::string error;
  switch (try_lock_key(key, lock, error)) {
    case CrossProcess::Held: {
      std::lock_guard guard(held_mutex_);
      held_.insert_or_assign(key, std::move(*lock));
      return true;
    }
    case CrossProcess::Unavailable: {
      if (auto taken = take(key); !taken) return fail(std::move(taken.error()));
      return fail(std::string(kLockUnavailablePrefix) + error);
    }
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
  return held_running_locks(*folder).empty();
}

Result<std::vector<std::string>> RunningOperations::running_kinds() {
  auto here = keys();
  if (!here) return fail(std::move(here.error()));
  std::vector<std::string> keys = std::move(*here);
  if (scope_ == Scope::DataFolder) {
    if (const auto folder = data_dir()) {
      for (auto& name : held_running_locks(*folder)) keys.push_back(std::move(name));
    }
  }
  std::vector<std::string> kinds;
  for (const char* kind : {"backup", "restore", "verification"}) {
    for (const auto& key : keys) {
      if (std::string_view(kind_of_key(key)) != kind) continue;
      kinds.emplace_back(kind);
      break;
    }
  }
  return kinds;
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
