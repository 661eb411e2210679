#include "store/persist.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "support/file_io.h"
#include "support/os_error.h"
#include "support/rfc3339.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

fs::path sibling_with_suffix(const fs::path& path, std::string_view suffix) {
  std::string name = path.has_filename() ? path.filename().string() : std::string();
  name.append(suffix);
  if (path.has_filename()) return path.parent_path() / name;
  return path / name;
}

Status atomic_write(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  if (!path.has_filename() || path.filename() == ".." || path.filename() == ".") {
    return fail("path is a directory");
  }
  // Without a mode of its own a file gets 0644 less the umask, as a file the
  // program creates directly would.
  return replace_file(path, bytes, mode.value_or(0644 & default_new_file_mode()), Durability::Durable);
}

namespace detail {

ReadStatus read_text_file(const fs::path& path, std::string& out) {
  // Links are followed: a user may keep the data files elsewhere and link
  // them in. Anything but a regular file is refused without blocking.
  auto text = read_whole_file(path, kMaxDataFileBytes, FollowLinks::Yes);
  if (!text) {
    const auto kind = text.error().kind();
    const bool missing = kind == ErrorKind::NotFound || kind == ErrorKind::NotAFolder;
    return missing ? ReadStatus::NotFound : ReadStatus::Failed;
  }
  out = std::move(*text);
  return is_valid_utf8(out) ? ReadStatus::Ok : ReadStatus::Failed;
}

void refresh_backup_copy(const fs::path& path, std::string_view text) {
  const fs::path bak = sibling_with_suffix(path, ".bak");
  // Reads are frequent (the page asks for the jobs and the history all the
  // time) and the files only change on saves, so the copy mostly holds these
  // bytes already: rewriting it each time wrote and flushed the whole file
  // for nothing. It counts as current only as a private regular file (no
  // link) with exactly these bytes; anything else is replaced as before.
  struct stat meta {};
  if (auto fd = open_for_reading(bak, FollowLinks::No, &meta);
      fd && (meta.st_mode & 07777) == kPrivateFileMode && static_cast<std::uint64_t>(meta.st_size) == text.size()) {
    if (auto held = read_rest(fd->get(), text.size()); held && *held == text) return;
  }
  (void)atomic_write(bak, text, kPrivateFileMode);
}

}  // namespace detail

void set_aside_corrupt(const fs::path& path) {
  static std::mutex mutex;
  static std::set<fs::path> done;
  std::lock_guard lock(mutex);
  const fs::path key = path.lexically_normal();
  if (!done.insert(key).second) return;
  const std::string stamp = format_time_utc(now_utc(), "%Y%m%dT%H%M%SZ");
  const fs::path copy = sibling_with_suffix(path, ".corrupt-" + stamp);
  // Best effort: a copy that cannot be made leaves the recovery as it is.
  if (auto bytes = read_whole_file(path, kMaxDataFileBytes, FollowLinks::Yes))
    (void)replace_file(copy, *bytes, kPrivateFileMode, Durability::Durable);
}

FileLock::FileLock(const fs::path& lock_file, Wait wait, Mode mode) : path_(lock_file) {
  if (lock_file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_file.parent_path(), ec);
  }
  const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | (wait == Wait::Yes ? 0 : LOCK_NB);
  // A holder may remove the file as it lets go (release_and_remove): a lock
  // taken on the file it removed is no lock, so then the new file is locked.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!fd) {
      error_ = errno == ELOOP ? std::string("the lock file is a link") : last_os_error_text();
      return;
    }
    int r;
    do {
      r = ::flock(fd.get(), op);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      busy_ = errno == EWOULDBLOCK;
      if (!busy_) error_ = last_os_error_text();
      return;
    }
    struct stat locked{}, named{};
    if (::fstat(fd.get(), &locked) == 0 && ::lstat(lock_file.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      fd_ = std::move(fd);
      return;
    }
  }
  error_ = "the lock file keeps being replaced";
}

void FileLock::release_and_remove() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

void DataFileLock::lock() {
  mutex_.lock();
  held_.emplace(sibling_with_suffix(file_(), ".lock"));
}

void DataFileLock::unlock() {
  held_.reset();
  mutex_.unlock();
}

}  // namespace mossgrove
