#pragma once

// The one file kit: an owning descriptor, the opener for files read as data
// (regular files only, never blocking on a pipe), whole-file and chunked
// reads, write-all, and the one way a final file is written: a temporary file
// beside the target, filled, then renamed over it. Every loop over read() and
// write() that has to survive EINTR lives here.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mossgrove {

// The name prefix of the temporary files a replace writes beside its target:
// the prefix and six random letters or digits. Nothing is ever removed for
// its name: a writer records each temporary file in its journal (see
// write_journal.h), and only what a dead writer recorded is removed. A user's
// file may carry any name, this form included.
inline constexpr std::string_view kTempFilePrefix = ".mossgrove-tmp-";

// Whether a file name has the exact form of those temporary files. Only for
// places that can hold nothing of the user's under such a name (the versions
// folder, whose names all carry a time stamp).
bool is_temp_file_name(std::string_view name);

class WriteJournal;

// The drives (by device) a probe found to keep no permission bits. Such a
// drive's refusal of a chmod (EPERM for a set-id bit on exFAT, ENOSYS on a
// FAT drive through fusefat, EOPNOTSUPP) asks it for what it cannot keep
// anyway, so it fails no write: the bits are recorded apart.
void note_drive_keeps_modes(dev_t device, bool keeps_modes);
bool chmod_refusal_harmless(dev_t device, int error);

// Sets, for the calling thread while it lives, the folder a writer writes
// below and the journal it records its temporary files in. Below `root`
// (paths that begin with it), the folders on the way to every temporary file,
// and those create_folders makes, are opened one at a time from `root_fd`
// without following a link or climbing out with "..": a link planted or
// swapped in inside the folder sends no write elsewhere. Every temporary file
// a ReplacingFile creates while a journal is set is recorded there. An inner
// scope holds until it ends, then the outer one again. The folder written to
// last stays open while the scope lives and the thread writes there, so each
// file of a folder costs one step from it and not one per path element; a
// folder's files are written together, by one thread, a batch at a time.
class WriteScope {
 public:
  WriteScope(int root_fd, std::filesystem::path root, std::shared_ptr<WriteJournal> journal);
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  struct State {
    int root_fd = -1;
    std::string root;
    std::shared_ptr<WriteJournal> journal;
    std::uint64_t id = 0;  // this scope's own number
  };

 private:
  State outer_;
};

// Owns one descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and gives close()'s error (delayed write errors surface here).
  Status close();

 private:
  int fd_ = -1;
};

enum class FollowLinks { No, Yes };

// Opens a file that will be read as data. The open never blocks (a named
// pipe or a device is refused, not waited on) and, with FollowLinks::No, a
// link in the last element is refused too. A folder fails with the system's
// "Is a directory" text, anything else that is not a regular file with "Not a
// regular file"; other errors are the system's text. With `meta` the file's
// metadata, as read to check it, is handed back.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path, FollowLinks follow = FollowLinks::No,
                                  struct stat* meta = nullptr);

// Opens `relative` below the folder `root` as data, as above, refusing every
// link on the way (in the folders between as well as at the end) and any
// ".." that would climb out: what it opens lies inside `root`. Errors are
// as above ("Not a regular file" for a link on the way).
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// The same below a folder already open (`root_fd`), for many files below one
// folder; `meta` as above.
Result<UniqueFd> open_beneath(int root_fd, const std::filesystem::path& relative, struct stat* meta = nullptr);

// The whole content of a regular file opened as above; a file longer than
// `max_bytes` fails with "File is larger than {max_bytes} bytes".
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    FollowLinks follow = FollowLinks::No);

// Everything from the descriptor's offset to the end of the file, under the
// same cap, for a file kept open (and read again) by its caller.
Result<std::string> read_rest(int fd, std::size_t max_bytes);

// Reads until `buf` is full or the file ends; gives the count read.
Result<std::size_t> read_chunk(int fd, std::span<unsigned char> buf);

// Reads the rest of `fd` in pieces of up to 256 KiB (a buffer kept per
// thread, so many small files allocate nothing) and hands each to `take`.
// With `size` (the file's size as it was opened) the reads stop once that
// much came: a small file takes one read. A read error is the system's
// text; an error of `take` ends the reading and is given as it is.
inline constexpr std::size_t kStreamPiece = 256 * 1024;
Status read_stream(int fd, std::optional<std::uint64_t> size,
                   const std::function<Status(std::span<const unsigned char>)>& take);

// Writes every byte; the error is the system's text.
Status write_all(int fd, std::span<const unsigned char> bytes);

// How far the reading of one long file has come, for progress shown while it
// is copied. A listener is installed on a thread for as long as it lives (an
// inner one hides an outer one until it goes); the reading loops of this kit
// (read_chunk, read_stream) and the copy loops above it tell it the bytes of
// each piece they read. Without a listener the reports cost nothing.
class BytesReadListener {
 public:
  explicit BytesReadListener(std::function<void(std::uint64_t bytes)> on_read);
  ~BytesReadListener();
  BytesReadListener(const BytesReadListener&) = delete;
  BytesReadListener& operator=(const BytesReadListener&) = delete;

 private:
  friend void note_bytes_read(std::uint64_t bytes);
  std::function<void(std::uint64_t)> on_read_;
  BytesReadListener* outer_;
};

// Tells this thread's listener, if any, that `bytes` more were read.
void note_bytes_read(std::uint64_t bytes);

// How often progress is shown during a long file: the page is promised an
// event at least every half second.
inline constexpr std::chrono::milliseconds kFileBytesInterval{250};
Status write_all(int fd, std::string_view bytes);

// Holds the final files and the folders that the calling thread writes to one
// file system (a device id, as st_dev gives it) while the pin lives. A backup
// pins its destination's file system: a drive unplugged during the run makes
// its mount folder an ordinary folder of the system disk, and nothing may be
// written there under the drive's paths. Writing elsewhere then fails with
// kOtherFileSystemText. An inner pin holds until it ends, then the outer
// one again.
inline constexpr const char* kOtherFileSystemText = "The folder is no longer on the file system it was on";
class FileSystemPin {
 public:
  explicit FileSystemPin(dev_t device);
  ~FileSystemPin();
  FileSystemPin(const FileSystemPin&) = delete;
  FileSystemPin& operator=(const FileSystemPin&) = delete;

 private:
  std::optional<dev_t> outer_;
};

// Creates a folder and its missing parents, like create_directories; under a
// FileSystemPin, fails with kOtherFileSystemText when the nearest existing
// folder lies on another file system, and creates nothing there. Below a
// WriteScope's root, a link or a file on the way fails with "{path} is a link
// or not a folder; nothing is written through it". Other errors are the
// system's text. The folders made get `mode` (less the umask). With `made`,
// tells whether `folder` itself was made by this call.
Status create_folders(const std::filesystem::path& folder, mode_t mode = 0777, bool* made = nullptr);

// Creates a folder of the program's own (and its missing parents) and leaves
// it readable by the user alone, tightening one that an earlier version left
// open to others; a folder the user made stricter still stays as it is. A
// link to a folder is followed (the user may keep the data elsewhere); a file
// in its place, or bits that cannot be tightened, fail with the reason.
Status ensure_private_folder(const std::filesystem::path& folder);

// Removes the file at `path`; below a WriteScope's root, the folders on the
// way are opened as create_folders opens them, so no link leads it elsewhere.
// The error is the system's text.
Status remove_file(const std::filesystem::path& path);

// How far a replace goes to survive a crash. The program's own records are
// Durable (the file and its folder are flushed before the commit returns);
// the many copies of a run are Relaxed: the run puts them on the disk all at
// once (sync_file_system) before its records name them.
enum class Durability { Relaxed, Durable };

// A new file being written beside its final path. Dropped without commit(),
// the temporary file is removed.
class ReplacingFile {
 public:
  // Creates the temporary file (mode 0600) in the target's folder; the error
  // is the system's text, or kOtherFileSystemText when the folder lies off the
  // calling thread's FileSystemPin. (The rename at commit cannot then move the
  // file to another file system: a rename never crosses one.)
  static Result<ReplacingFile> create(const std::filesystem::path& target);

  ReplacingFile(ReplacingFile&& other) noexcept = default;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  Status write_all(std::span<const unsigned char> bytes);
  Status write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }

  // Gives the file its final mode (by default that of a freshly created file
  // under the process umask) and renames it over the target. The error is the
  // system's text; the temporary file is removed then.
  Status commit(std::optional<mode_t> mode = std::nullopt, Durability durability = Durability::Relaxed);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  ReplacingFile() = default;
  void discard();
  void forget();

  UniqueFd fd_;
  // The folder of the target, opened (shared with the thread's other writes
  // into it); the temporary file is created, renamed and removed there by
  // name.
  std::shared_ptr<const UniqueFd> dir_;
  std::string temp_name_;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  std::shared_ptr<WriteJournal> journal_;
  std::filesystem::path recorded_;  // the temporary file's path in the journal
  struct stat meta_ {};
};

// Replaces `target` with `bytes` in one step through a ReplacingFile.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, std::optional<mode_t> mode,
                    Durability durability);

// fsync(fd), counted in the test build.
int flush_fd(int fd);

// Puts all that is unwritten on the file system holding the open `fd` on its
// device (syncfs). A FUSE drive sends its device no cache flush for it: an
// fsync of one file or folder there after it does. The error is the system's
// text.
Status sync_file_system(int fd);

#if MOSSGROVE_TEST_HOOKS
// How many fsync and syncfs calls the program made so far on the file
// system that holds `on`.
std::uint64_t flushes_for_tests(const std::filesystem::path& on);
#endif

// The mode a file created now gets: 0666 less the process umask.
mode_t default_new_file_mode();

}  // namespace mossgrove
