#pragma once

// Keeps the data files (configuration, history) whole across crashes, power
// loss and damage, and private to the user: the private folder and file
// mode, the locks around a load-change-save (in-process and across
// processes), atomic replacement through a flushed temporary file, and
// reading with recovery from a ".bak" sibling that a good read refreshes when
// it no longer matches, setting a damaged file aside.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/file_io.h"
#include "support/result.h"

namespace mossgrove {

// The permission bits of the program's own data files: they hold the client
// secret and the password hash, so only the user may read them.
inline constexpr mode_t kPrivateFileMode = 0600;

// An exclusive advisory lock (flock) on a lock file (created private when
// missing), held from construction to destruction, so that a load-change-save
// in another process waits for it. Without a usable lock file nothing is held
// (`held()` is false) and the caller goes on under its in-process lock alone.
// With Wait::No a lock that another holder has is not waited for: nothing is
// held and `busy()` says so. A link at the lock file's path is never followed:
// like a folder there, it leaves the lock not held, and `error()` says why.
class FileLock {
 public:
  enum class Wait { Yes, No };
  enum class Mode { Exclusive, Shared };
  explicit FileLock(const std::filesystem::path& lock_file, Wait wait = Wait::Yes, Mode mode = Mode::Exclusive);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  bool held() const { return static_cast<bool>(fd_); }
  bool busy() const { return busy_; }
  // Why the lock is not held, when it is neither held nor busy.
  const std::string& error() const { return error_; }
  // Removes the lock file, then releases the lock. Safe against a process that
  // opened the file just before: a lock is only taken as held when the path
  // still names the locked file, so the removed file's lock is never taken.
  void release_and_remove();

 private:
  // Closing the only descriptor of the open file releases the lock.
  UniqueFd fd_;
  std::filesystem::path path_;
  bool busy_ = false;
  std::string error_;
};

// The lock around every load-change-save of one data file: a mutex among the
// threads of this process, then a FileLock on the file's ".lock" sibling among
// processes. `file` names the data file at the time of locking.
class DataFileLock {
 public:
  explicit DataFileLock(std::function<std::filesystem::path()> file) : file_(std::move(file)) {}
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::function<std::filesystem::path()> file_;
  std::optional<FileLock> held_;
};

template <class T>
struct LoadOutcome {
  enum class Kind { Loaded, Absent, Recovered, Unrecoverable };
  Kind kind;
  std::optional<T> value;  // set for Loaded and Recovered

  static LoadOutcome loaded(T v) { return {Kind::Loaded, std::move(v)}; }
  static LoadOutcome absent() { return {Kind::Absent, std::nullopt}; }
  static LoadOutcome recovered(T v) { return {Kind::Recovered, std::move(v)}; }
  static LoadOutcome unrecoverable() { return {Kind::Unrecoverable, std::nullopt}; }
};

// The path in the same folder whose file name is that of `path` + `suffix`.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Replaces the file at `path` with exactly `bytes` through the one
// replace-a-file path, durably: the new file and then its folder are flushed,
// so neither the content nor the rename is lost to a power cut. A failure
// leaves the target as it was and no temporary file behind. `mode`, when
// given, is the new file's exact permission bits (a program keeps its own);
// otherwise it gets 0644 less the umask.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes,
                    std::optional<mode_t> mode = std::nullopt);

// The most a data file may hold. Ours stay far below it (the history is
// capped in records); a larger file is not one we wrote and counts as damaged.
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{1} << 30;

// Copies a damaged data file aside as name + ".corrupt-" + UTC stamp, at most
// once per path per process; the copy is private to the user.
void set_aside_corrupt(const std::filesystem::path& path);

namespace detail {
enum class ReadStatus { Ok, NotFound, Failed };
// Reads the whole file through the one reader; NotFound when it or a folder
// on its way is missing, Failed for anything else, also for content that is
// not valid UTF-8.
ReadStatus read_text_file(const std::filesystem::path& path, std::string& out);
// Makes the ".bak" sibling of `path` hold `text` (bytes just read good from
// `path`), privately; a ".bak" that already does is left alone. Failures are
// ignored: the read that called it has its value all the same.
void refresh_backup_copy(const std::filesystem::path& path, std::string_view text);
}  // namespace detail

template <class T>
LoadOutcome<T> recover_from_backup(const std::filesystem::path& path,
                                   const std::function<Result<T>(std::string_view)>& parse) {
  set_aside_corrupt(path);
  std::string text;
  if (detail::read_text_file(sibling_with_suffix(path, ".bak"), text) != detail::ReadStatus::Ok)
    return LoadOutcome<T>::unrecoverable();
  auto parsed = parse(text);
  if (!parsed) return LoadOutcome<T>::unrecoverable();
  return LoadOutcome<T>::recovered(std::move(*parsed));
}

// Reads and parses the file; falls back to its ".bak" sibling when the file
// is unreadable or does not parse. Never fails: reasons are dropped.
template <class T>
LoadOutcome<T> load_with_recovery(const std::filesystem::path& path,
                                  const std::function<Result<T>(std::string_view)>& parse) {
  std::string text;
  switch (detail::read_text_file(path, text)) {
    case detail::ReadStatus::NotFound: return LoadOutcome<T>::absent();
    case detail::ReadStatus::Failed: return recover_from_backup<T>(path, parse);
    case detail::ReadStatus::Ok: break;
  }
  auto parsed = parse(text);
  if (!parsed) return recover_from_backup<T>(path, parse);
  detail::refresh_backup_copy(path, text);
  return LoadOutcome<T>::loaded(std::move(*parsed));
}

}  // namespace mossgrove
