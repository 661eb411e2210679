#pragma once

// Writing the files of a backup and of a restore. Every file this module
// produces is first written under a temporary name in the folder of its final
// path and renamed over that path only when it is complete, so a failure half
// way never leaves a truncated file where a good one stood.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/stored_names.h"
#include "support/file_io.h"
#include "support/hashing.h"
#include "support/result.h"
#include "support/write_journal.h"

namespace mossgrove {

// Receives a stream of bytes; each write gives the full error text of its
// failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const unsigned char> bytes) = 0;
};

// A ByteSink into a ReplacingFile whose errors read "{prefix}{system text}".
class ReplacingFileSink final : public ByteSink {
 public:
  ReplacingFileSink(ReplacingFile& file, std::string prefix) : file_(file), prefix_(std::move(prefix)) {}
  Status write(std::span<const unsigned char> bytes) override;

 private:
  ReplacingFile& file_;
  std::string prefix_;
};

// Copies a file's bytes, mode and modification time to `destination`,
// replacing it whole (written beside it, then renamed over it). The error is
// the system's text. The source is opened as data (a link or a pipe is
// refused); `mode` overrides the mode taken from the source. Used for every
// plain copy of the backup and the restore.
// A sparse source gives a sparse copy: its holes are not written.
Status copy_file_preserving(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::optional<mode_t> mode = std::nullopt);
// The same, reading the bytes once and hashing them (BLAKE3) on their way.
Status copy_file_preserving(const std::filesystem::path& source, const std::filesystem::path& destination,
                            std::optional<mode_t> mode, Blake3Stream& hash);
// Called with the complete new file's descriptor (open for reading and
// writing) just before it is renamed over its target; an error keeps the
// target as it was and is the copy's error.
using BeforeCommit = std::function<Status(int written_fd)>;

// The same from a source already open as data (`meta` its fstat), for a
// caller that looked at it before deciding to copy: the file is opened once.
// With `hash` the bytes are hashed on their way; `before_commit` as above.
Status copy_open_file_preserving(int source_fd, const struct stat& meta, const std::filesystem::path& destination,
                                 mode_t mode, Blake3Stream* hash = nullptr, const BeforeCommit& before_commit = {});

inline constexpr int kZstdLevel = 5;

// A source file's size and modification time as one read of its metadata
// saw them.
struct SourceStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::optional<std::uint32_t> mode;  // permission bits, where known
  bool operator==(const SourceStamp&) const = default;
};

// What writing one backup copy did.
struct BackupCopy {
  std::filesystem::path stored;  // the file written
  SourceStamp before;            // the source as it was opened
  // The source's size or modification time differed after the copy from
  // before it: the copy may mix old and new contents.
  bool source_changed = false;
  // The BLAKE3 hash of the bytes written, when they were hashed on their way
  // out (plain and compressed copies); none where the file must be read back.
  std::optional<std::string> blake3;
};

// Writes one source file into the backup under its stored name (see
// stored_names.h) beside `destination` (whose name is the stored name's base;
// the form the file takes is decided by the source's own name): compressed as one zstd frame and/or
// encrypted as the form asks, else copied plain. Every copy gets the source's
// modification time, so that a later run can tell a current copy without the
// manifest. Encryption needs a password; without one the file is not
// encrypted.
Result<BackupCopy> write_backup_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     StoredForm form, const std::optional<std::string>& password);

// The same, giving only the path of the file written.
Result<std::filesystem::path> compress_and_encrypt_file(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination, bool compress,
                                                        bool encrypt, const std::optional<std::string>& password);

// Every writer into a backup or a restore folder records its temporary files
// in a journal of its own (see write_journal.h), kept in the folder "journals"
// of the data folder. This removes what the journals of writers that are gone
// name (`removed` gets their count), then gives this process's journal, for a
// WriteScope. Fails with a text that names the folder when no journal can be
// kept: a writer that could not say what it left must not write.
Result<std::shared_ptr<WriteJournal>> take_write_journal(std::uint64_t* removed = nullptr);

}  // namespace mossgrove
