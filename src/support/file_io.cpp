#include "support/file_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/text.h"
#include "support/write_journal.h"

namespace mossgrove {

namespace fs = std::filesystem;

bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempFilePrefix.size() + 6 || !name.starts_with(kTempFilePrefix)) return false;
  for (char c : name.substr(kTempFilePrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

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

namespace {

thread_local WriteScope::State write_scope;
std::atomic<std::uint64_t> next_scope_id{1};


// The part of `path` below the scope's root, when it lies there ("" for the
// root itself); none outside it or without a scope.
std::optional<std::string> below_scope_root(const fs::path& path) {
  if (write_scope.root_fd < 0) return std::nullopt;
  const std::string& text = path.native();
  const std::string& root = write_scope.root;
  if (text == root) return std::string();
  if (text.size() > root.size() && text.starts_with(root) && (root.ends_with('/') || text[root.size()] == '/'))
    return text.substr(root.size() + (root.ends_with('/') ? 0 : 1));
  return std::nullopt;
}

std::string not_followed_text(const fs::path& path) {
  return utf8_lossy(path.native()) + " is a link or not a folder; nothing is written through it";
}

// The folder below the scope's root that the thread wrote into last, open.
struct OpenFolder {
  std::uint64_t scope = 0;
  std::string relative;
  std::shared_ptr<const UniqueFd> fd;
};
thread_local OpenFolder last_folder;

// Opens the folder `relative` below the scope's root one element at a time,
// never following a link and never climbing with "..". With `make`, missing
// folders are made on the way, each only inside a folder on the pinned file
// system, and `made` tells whether the last one was. The walk starts at the
// folder the thread has open when that one lies on the way (a restore makes
// a folder's parents one after another), itself reached the same way.
Result<UniqueFd> open_folder_below_root(const std::string& relative, bool make, mode_t mode = 0777,
                                        bool* made = nullptr) {
  int start = write_scope.root_fd;
  std::size_t pos = 0;
  fs::path walked(write_scope.root);
  const std::string& open = last_folder.relative;
  if (last_folder.fd && last_folder.scope == write_scope.id && !open.empty() && relative.starts_with(open) &&
      (relative.size() == open.size() || relative[open.size()] == '/')) {
    start = last_folder.fd->get();
    pos = open.size();
    walked /= open;
  }
  UniqueFd at;
  const auto current = [&] { return at ? at.get() : start; };
  // (A folder the thread has open was checked on its way.)
  if (start == write_scope.root_fd && off_pin(start)) return fail(kOtherFileSystemText);
  if (made) *made = false;
  while (pos < relative.size()) {
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    walked /= part;
    if (part == "..") return fail(not_followed_text(walked));
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(current(), part.c_str(), flags));
    if (!next && errno == ENOENT && make) {
      if (off_pin(current())) return fail(kOtherFileSystemText);
      if (::mkdirat(current(), part.c_str(), mode) != 0) {
        if (errno != EEXIST) return fail(last_os_error_text());
      } else if (made) {
        *made = pos >= relative.size();
      }
      next.reset(::openat(current(), part.c_str(), flags));
    }
    if (!next && errno == EACCES) next.reset(::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return fail(not_followed_text(walked));
      return fail(last_os_error_text());
    }
    at = std::move(next);
  }
  if (!at) {
    at.reset(::fcntl(start, F_DUPFD_CLOEXEC, 0));
    if (!at) return fail(last_os_error_text());
  }
  return at;
}

}  // namespace

WriteScope::WriteScope(int root_fd, fs::path root, std::shared_ptr<WriteJournal> journal) : outer_(write_scope) {
  write_scope = State{root_fd, root.native(), std::move(journal), next_scope_id++};
}
WriteScope::~WriteScope() {
  if (last_folder.scope == write_scope.id) last_folder = {};
  write_scope = std::move(outer_);
}

namespace {

// The folder `relative` below the scope's root as open_folder_below_root
// reaches it, opened once while the thread keeps writing there.
Result<std::shared_ptr<const UniqueFd>> folder_below_root(const std::string& relative) {
  if (last_folder.fd && last_folder.scope == write_scope.id && last_folder.relative == relative) return last_folder.fd;
  auto opened = open_folder_below_root(relative, false);
  if (!opened) return fail(opened.error());
  last_folder = {write_scope.id, relative, std::make_shared<const UniqueFd>(std::move(*opened))};
  return last_folder.fd;
}

}  // namespace

Status create_folders(const fs::path& folder, mode_t mode, bool* made) {
  if (made) *made = false;
  if (auto relative = below_scope_root(folder)) {
    auto opened = open_folder_below_root(*relative, true, mode, made);
    if (!opened) return fail(opened.error());
    // Made to be written into next.
    last_folder = {write_scope.id, std::move(*relative), std::make_shared<const UniqueFd>(std::move(*opened))};
    return {};
  }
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
    if (::mkdirat(at.get(), name->c_str(), mode) != 0) {
      if (errno != EEXIST) return fail(last_os_error_text());
    } else if (made) {
      *made = std::next(name) == missing.rend();
    }
    existing /= *name;
    UniqueFd next(::openat(at.get(), name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return fail(last_os_error_text());
    at = std::move(next);
  }
  return {};
}

Status remove_file(const fs::path& path) {
  if (auto relative = below_scope_root(path.parent_path())) {
    auto dir = folder_below_root(*relative);
    if (!dir) return fail(dir.error());
    if (::unlinkat((*dir)->get(), path.filename().c_str(), 0) != 0) return fail(last_os_error_text());
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
  return {};
}

namespace {

// Six random letters or digits for a temporary name.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static thread_local unsigned long counter = static_cast<unsigned long>(::getpid()) * 7919;
    for (auto& b : bytes) b = static_cast<unsigned char>(++counter * 2654435761u >> 13);
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

}  // namespace

Result<ReplacingFile> ReplacingFile::create(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  ReplacingFile file;
  if (auto relative = below_scope_root(folder)) {
    auto opened = folder_below_root(*relative);
    if (!opened) return fail(opened.error());
    file.dir_ = std::move(*opened);
  } else {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == EACCES) dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(last_os_error_text());
    file.dir_ = std::make_shared<const UniqueFd>(std::move(dir));
  }
  std::shared_ptr<WriteJournal> journal = write_scope.journal;
  fs::path absolute_folder;
  if (journal) {
    std::error_code ec;
    absolute_folder = fs::absolute(folder, ec);
    if (ec) return fail(error_code_text(ec));
  }
  // A short name, so a target whose name is near the length limit still gets
  // a temporary sibling; hidden, so it does not stand out while written.
  // Under a journal the name is recorded before the file is made, and the
  // file is made empty and with no permission bits: a kill at any point
  // leaves nothing the next writer cannot tell for this one's.
  for (int attempt = 0;; ++attempt) {
    file.temp_name_ = std::string(kTempFilePrefix) + random_suffix();
    if (journal) {
      file.recorded_ = absolute_folder / file.temp_name_;
      if (auto r = journal->record_intent(file.recorded_); !r) return fail(r.error());
      file.journal_ = journal;
    }
    file.fd_.reset(::openat(file.dir_->get(), file.temp_name_.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, journal ? 0 : 0600));
    if (file.fd_) break;
    const int err = errno;
    file.forget();
    errno = err;
    if (errno != EEXIST || attempt >= 100) return fail(last_os_error_text());
  }
  file.temp_ = folder / file.temp_name_;
  file.target_ = target;
  if (::fstat(file.fd_.get(), &file.meta_) != 0) {
    const std::string error = last_os_error_text();
    file.discard();
    return fail(error);
  }
  if (pinned_device && file.meta_.st_dev != *pinned_device) {
    file.discard();
    return fail(kOtherFileSystemText);
  }
  if (journal) {
    // Recorded by its identity before a byte goes in, then given the mode a
    // temporary file has.
    if (auto r = journal->record(file.recorded_, file.meta_); !r) {
      file.discard();
      return fail(r.error());
    }
    if (::fchmod(file.fd_.get(), 0600) != 0 && !chmod_refusal_harmless(file.meta_.st_dev, errno)) {
      const std::string error = last_os_error_text();
      file.discard();
      return fail(error);
    }
  }
  return file;
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    temp_name_ = std::move(other.temp_name_);
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    journal_ = std::move(other.journal_);
    recorded_ = std::move(other.recorded_);
    meta_ = other.meta_;
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::forget() {
  if (journal_) journal_->forget(recorded_);
  journal_.reset();
}

void ReplacingFile::discard() {
  if (fd_) {
    fd_.reset();
    ::unlinkat(dir_->get(), temp_name_.c_str(), 0);
    forget();
  }
}

Status ReplacingFile::write_all(std::span<const unsigned char> bytes) { return mossgrove::write_all(fd_.get(), bytes); }

Status ReplacingFile::commit(std::optional<mode_t> mode, Durability durability) {
  auto fail_here = [&](Error e) -> Status {
    fd_.reset();
    ::unlinkat(dir_->get(), temp_name_.c_str(), 0);
    forget();
    return fail(std::move(e));
  };
  if (::fchmod(fd_.get(), mode ? *mode : default_new_file_mode()) != 0 && !chmod_refusal_harmless(meta_.st_dev, errno))
    return fail_here(last_os_error_text());
  if (durability == Durability::Durable && flush_fd(fd_.get()) != 0) return fail_here(last_os_error_text());
  // close() reports delayed write errors (network file systems, full disks).
  if (auto c = fd_.close(); !c) return fail_here(c.error());
  const std::string name = target_.filename().native();
  if (::renameat(dir_->get(), temp_name_.c_str(), dir_->get(), name.c_str()) != 0)
    return fail_here(last_os_error_text());
  forget();
  // The file itself is whole either way; a folder that cannot be flushed
  // costs only the rename's durability.
  if (durability == Durability::Durable) (void)flush_fd(dir_->get());
  return {};
}

Status replace_file(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                    Durability durability) {
  auto out = ReplacingFile::create(target);
  if (!out) return fail(out.error());
  if (auto w = out->write_all(bytes); !w) return w;
  return out->commit(mode, durability);
}

namespace {

struct DrivesWithoutModes {
  std::mutex lock;
  std::vector<dev_t> devices;
};

DrivesWithoutModes& drives_without_modes() {
  static DrivesWithoutModes drives;
  return drives;
}

}  // namespace

void note_drive_keeps_modes(dev_t device, bool keeps_modes) {
  auto& drives = drives_without_modes();
  const std::lock_guard hold(drives.lock);
  auto& d = drives.devices;
  // A device number is given again to the next drive plugged in: each probe
  // says what the drive there now keeps.
  std::erase(d, device);
  if (!keeps_modes) d.push_back(device);
}

bool chmod_refusal_harmless(dev_t device, int error) {
  if (error != EPERM && error != ENOSYS && error != EOPNOTSUPP) return false;
  auto& drives = drives_without_modes();
  const std::lock_guard hold(drives.lock);
  return std::find(drives.devices.begin(), drives.devices.end(), device) != drives.devices.end();
}

namespace {

#if MOSSGROVE_TEST_HOOKS
std::mutex flushes_mutex;
std::map<dev_t, std::uint64_t> flushes_made;  // by file system

void count_flush(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const std::lock_guard lock(flushes_mutex);
  ++flushes_made[st.st_dev];
}
#endif

}  // namespace

int flush_fd(int fd) {
#if MOSSGROVE_TEST_HOOKS
  count_flush(fd);
#endif
  return ::fsync(fd);
}

Status sync_file_system(int fd) {
#if MOSSGROVE_TEST_HOOKS
  count_flush(fd);
#endif
  // This writes out every program's unwritten data on that file system, not
  // only ours, and waits for it; that is accepted: one call here costs far
  // less than an fsync per file, which on a FUSE drive is a flush of the
  // whole device each time.
  if (::syncfs(fd) != 0) return fail(last_os_error_text());
  return {};
}

#if MOSSGROVE_TEST_HOOKS
std::uint64_t flushes_for_tests(const fs::path& on) {
  struct stat st{};
  if (::stat(on.c_str(), &st) != 0) return 0;
  const std::lock_guard lock(flushes_mutex);
  const auto found = flushes_made.find(st.st_dev);
  return found == flushes_made.end() ? 0 : found->second;
}
#endif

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

Status ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(error_code_text(ec));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return fail("Not a folder");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) return fail(last_os_error_text());
  return {};
}

}  // namespace mossgrove
