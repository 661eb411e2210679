#include "support/file_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

bool is_temp_file_name(std::string_view name) { return name.starts_with(kTempFilePrefix); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(last_os_error_text());
  return {};
}

namespace {

// How files read as data are opened: never waiting on a pipe or a device.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Checks what was opened and clears O_NONBLOCK: reads of a regular file never
// block anyway, and file systems that honour the flag (some network ones)
// would otherwise give EAGAIN. The open flags are known, so no F_GETFL.
Result<UniqueFd> regular_only(UniqueFd fd, struct stat* meta) {
  struct stat own{};
  struct stat& st = meta ? *meta : own;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  (void)::fcntl(fd.get(), F_SETFL, (kReadFlags | O_NOFOLLOW) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<UniqueFd> open_for_reading(const fs::path& path, FollowLinks follow, struct stat* meta) {
  int flags = kReadFlags;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // O_NOFOLLOW on a link gives ELOOP: the link is refused, not looped on.
    if (errno == ELOOP && follow == FollowLinks::No) return fail("Not a regular file");
    return fail(last_os_error_text());
  }
  return regular_only(std::move(fd), meta);
}

Result<UniqueFd> open_beneath(const fs::path& root, const fs::path& relative) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(last_os_error_text());
  return open_beneath(dir.get(), relative);
}

Result<UniqueFd> open_beneath(int root_fd, const fs::path& relative, struct stat* meta) {
  struct open_how how{};
  how.flags = kReadFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == EXDEV) return fail("Not a regular file");
    errno = err;
    return fail(last_os_error_text());
  }
  return regular_only(UniqueFd(static_cast<int>(fd)), meta);
}

Result<std::size_t> read_chunk(int fd, std::span<unsigned char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  note_bytes_read(got);
  return got;
}

namespace {
thread_local BytesReadListener* current_listener = nullptr;
}  // namespace

BytesReadListener::BytesReadListener(std::function<void(std::uint64_t)> on_read)
    : on_read_(std::move(on_read)), outer_(current_listener) {
  current_listener = this;
}

BytesReadListener::~BytesReadListener() { current_listener = outer_; }

void note_bytes_read(std::uint64_t bytes) {
  if (current_listener && bytes > 0) current_listener->on_read_(bytes);
}

Status read_stream(int fd, std::optional<std::uint64_t> size,
                   const std::function<Status(std::span<const unsigned char>)>& take) {
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kStreamPiece]);
  std::uint64_t total = 0;
  while (!size || total < *size) {
    const ssize_t n = ::read(fd, buffer.get(), kStreamPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    note_bytes_read(static_cast<std::uint64_t>(n));
    if (auto t = take(std::span<const unsigned char>(buffer.get(), static_cast<std::size_t>(n))); !t) return t;
    total += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::string> read_rest(int fd, std::size_t max_bytes) {
  const auto too_large = [&] { return fail(fmt::format("File is larger than {} bytes", max_bytes)); };
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return too_large();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  unsigned char buf[65536];
  for (;;) {
    auto n = read_chunk(fd, buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // The size can grow while we read; the cap holds for what was read.
    if (out.size() + *n > max_bytes) return too_large();
    out.append(reinterpret_cast<const char*>(buf), *n);
    if (*n < sizeof buf) break;
  }
  return out;
}

Result<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes, FollowLinks follow) {
  auto fd = open_for_reading(path, follow);
  if (!fd) return fail(fd.error());
  return read_rest(fd->get(), max_bytes);
}

Status write_all(int fd, std::span<const unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail(os_error_text(EIO));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------
// ReplacingFile

namespace {

thread_local std::optional<dev_t> pinned_device;

bool off_pin(int fd) {
  if (!pinned_device) return false;
  struct stat st{};
  return ::fstat(fd, &st) != 0 || st.st_dev != *pinned_device;
}

}  // namespace

FileSystemPin::FileSystemPin(dev_t device) : outer_(pinned_device) { pinned_device = device; }
FileSystemPin::~FileSystemPin() { pinned_device = outer_; }

Status create_folders(const fs::path& folder, mode_t mode) {
  // From the nearest folder that exists, each missing one is made inside the
  // one above it, opened: what is made lies where that folder lies, even if
  // a mount goes away meanwhile.
  fs::path existing = folder.empty() ? fs::path(".") : folder;
  std::vector<fs::path> missing;
  UniqueFd at;
  for (;;) {
    at.reset(::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at) break;
    if (errno != ENOENT || !existing.has_relative_path() || existing == ".") return fail(last_os_error_text());
    missing.push_back(existing.filename());
    existing = existing.has_parent_path() ? existing.parent_path() : fs::path(".");
  }
  if (off_pin(at.get())) return fail(kOtherFileSystemText);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (name->empty() || *name == ".") continue;
    if (::mkdirat(at.get(), name->c_str(), mode) != 0 && errno != EEXIST) return fail(last_os_error_text());
    UniqueFd next(::openat(at.get(), name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return fail(last_os_error_text());
    at = std::move(next);
  }
  return {};
}

Result<ReplacingFile> ReplacingFile::create(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A short fixed name, so a target whose name is near the length limit still
  // gets a temporary sibling; hidden, so it does not stand out while written.
  std::string tmpl = (folder / (std::string(kTempFilePrefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  if (off_pin(fd)) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(kOtherFileSystemText);
  }
  return ReplacingFile(fd, fs::path(tmpl), target);
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_) {
    fd_.reset();
    ::unlink(temp_.c_str());
  }
}

Status ReplacingFile::write_all(std::span<const unsigned char> bytes) { return mossgrove::write_all(fd_.get(), bytes); }

namespace {

void sync_folder_of(const fs::path& target) {
  const fs::path folder = target.parent_path();
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The file itself is whole either way; a folder that cannot be flushed
  // costs only the rename's durability.
  if (dir) (void)::fsync(dir.get());
}

}  // namespace

Status ReplacingFile::commit(std::optional<mode_t> mode, Durability durability) {
  auto fail_here = [&](Error e) -> Status {
    fd_.reset();
    ::unlink(temp_.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd_.get(), mode ? *mode : default_new_file_mode()) != 0) return fail_here(last_os_error_text());
  if (durability == Durability::Durable && ::fsync(fd_.get()) != 0) return fail_here(last_os_error_text());
  // close() reports delayed write errors (network file systems, full disks).
  if (auto c = fd_.close(); !c) return fail_here(c.error());
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail_here(last_os_error_text());
  if (durability == Durability::Durable) sync_folder_of(target_);
  return {};
}

Status replace_file(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                    Durability durability) {
  auto out = ReplacingFile::create(target);
  if (!out) return fail(out.error());
  if (auto w = out->write_all(bytes); !w) return w;
  return out->commit(mode, durability);
}

Status sync_file_system(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(last_os_error_text());
  if (::syncfs(fd.get()) != 0) return fail(last_os_error_text());
  return {};
}

mode_t default_new_file_mode() {
  // umask() can only be read by changing it, which races with other threads;
  // the kernel shows it in /proc.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        const auto mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        return 0666 & ~mask;
      } catch (...) {
        break;
      }
    }
  }
  return 0644;
}

}  // namespace mossgrove
