#include "run/operations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
CrossProcess try_lock_key(const std::string& key, int& fd_out) {
  const auto folder = data_dir();
  if (!folder || !ensure_private_folder(*folder)) return CrossProcess::Unavailable;
  const int fd = ::open(running_lock_file(*folder, key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return CrossProcess::Unavailable;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    fd_out = fd;
    return CrossProcess::Held;
  }
  const bool busy = errno == EWOULDBLOCK;
  ::close(fd);
  return busy ? CrossProcess::Busy : CrossProcess::Unavailable;
}

}  // namespace

RunningOperations::~RunningOperations() {
  for (auto& [key, fd] : held_) ::close(fd);
}

Result<bool> RunningOperations::try_register(const std::string& key, CancelHandle handle) {
  auto inserted = try_insert(key, std::move(handle));
  if (!inserted || !*inserted || scope_ == Scope::ThisProcess) return inserted;
  int fd = -1;
  switch (try_lock_key(key, fd)) {
    case CrossProcess::Held: {
      std::lock_guard lock(held_mutex_);
      held_[key] = fd;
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
    if (auto it = held_.find(key); it != held_.end()) {
      ::close(it->second);
      held_.erase(it);
    }
  }
  auto taken = take(key);
  if (!taken) return fail(std::move(taken.error()));
  return {};
}

}  // namespace mossgrove
