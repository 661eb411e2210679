#include "store/persist.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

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

namespace {

std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(6, ' ');
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status atomic_write(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  if (!path.has_filename() || path.filename() == ".." || path.filename() == ".") {
    return fail("path is a directory");
  }
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  fs::path tmp;
  int fd = -1;
  for (;;) {
    tmp = dir / ("." + name + "." + random_suffix());
    // With a mode of its own the file stays private until that mode is set.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0644);
    if (fd >= 0) break;
    if (errno == EEXIST) continue;
    return fail(last_os_error_text());
  }
  // Every failure from here on removes the temporary file: the target is
  // still the old one.
  const auto abandon = [&](std::string error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(error));
  };
  if (auto w = write_all(fd, bytes); !w) return abandon(w.error());
  if (mode && ::fchmod(fd, *mode) != 0) return abandon(last_os_error_text());
  if (::fsync(fd) != 0) return abandon(last_os_error_text());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(last_os_error_text());
  ::close(fd);
  // Make the rename itself durable; a failure here leaves a whole file either
  // way, so it is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace detail {

ReadStatus read_text_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::NotFound : ReadStatus::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ReadStatus::Failed;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return is_valid_utf8(out) ? ReadStatus::Ok : ReadStatus::Failed;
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
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

Status ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_code_text(ec));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(last_os_error_text());
  // A folder the user made stricter still is left as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return fail(last_os_error_text());
  return {};
}

FileLock::FileLock(const fs::path& lock_file) {
  if (lock_file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_file.parent_path(), ec);
  }
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return;
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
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
