#pragma once

// Writing the files of a backup and of a restore. Every file this module
// produces is first written under a temporary name in the folder of its final
// path and renamed over that path only when it is complete, so a failure half
// way never leaves a truncated file where a good one stood.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mossgrove {

// Receives a stream of bytes; each write gives the full error text of its
// failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const unsigned char> bytes) = 0;
};

// A new file being written beside its final path. Dropped without commit(),
// the temporary file is removed.
class ReplacingFile {
 public:
  // Creates the temporary file (mode 0600) in the target's folder; the error
  // is the system's text.
  static Result<ReplacingFile> create(const std::filesystem::path& target);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  // Writes all bytes; the error is the system's text.
  Status write_all(std::span<const unsigned char> bytes);
  Status write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }

  // Gives the file its final mode (by default that of a freshly created file
  // under the process umask) and renames it over the target. The error is the
  // system's text; the temporary file is removed then.
  Status commit(std::optional<mode_t> mode = std::nullopt);

  int fd() const { return fd_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  ReplacingFile(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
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

// The mode a file created now gets: 0666 less the process umask.
mode_t default_new_file_mode();

// Copies a file's bytes, mode and modification time to `destination`,
// replacing it whole (written beside it, then renamed over it). The error is
// the system's text. Used for every plain copy of the backup and the restore.
Status copy_file_preserving(const std::filesystem::path& source, const std::filesystem::path& destination);

// The 19 extensions of formats that are compressed already, lower case.
inline constexpr std::string_view ALREADY_COMPRESSED_EXTENSIONS[] = {
    "gz", "7z",  "xz",  "br",  "jpg", "png", "gif", "mp4", "mkv",  "avi",
    "mp3", "zip", "rar", "zst", "bz2", "lz4", "jpeg", "webp", "flac"};

// The extension of a file name: the text after its last dot. None for a name
// without a dot, a name whose only dot is its first character, and "..".
std::optional<std::string> file_extension(const std::filesystem::path& name);
// The file name without its extension and that extension's dot.
std::string file_stem(const std::filesystem::path& name);

inline constexpr int kZstdLevel = 5;

// Writes one source file into the backup: compressed into "<destination>.zst"
// (one zstd frame) when `compress` is on and the extension is not one of the
// compressed formats, else copied plain to `destination`; then, when `encrypt`
// is on and a password is given, encrypted into "<that>.enc" with the
// intermediate file deleted. Gives the path of the last file written.
Result<std::filesystem::path> compress_and_encrypt_file(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination, bool compress,
                                                        bool encrypt, const std::optional<std::string>& password);

}  // namespace mossgrove
