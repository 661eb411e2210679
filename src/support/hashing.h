#pragma once

// Content hashes of files: BLAKE3 for the backup manifest and its
// verification, MD5 where the cloud drive reports one to compare with. Both
// read the file as data (a link or a pipe is refused, never read).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <blake3.h>

#include "support/result.h"

namespace mossgrove {

// Lower-case hex digits of the bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The BLAKE3 hash of a file's content as 64 lower-case hex digits, or
// "Failed to open file {path}: {e}" / "Failed to read file {path}: {e}".
Result<std::string> hash_file_blake3(const std::filesystem::path& path);

// The BLAKE3 hash of what is left to read of an open file; the error is the
// system's text. With `size` (the file's size as it was opened) reading stops
// once that much came: a small file takes one read.
Result<std::string> hash_open_file_blake3(int fd, std::optional<std::uint64_t> size = std::nullopt);

// A BLAKE3 hash fed piece by piece, for bytes hashed as they pass by.
class Blake3Stream {
 public:
  Blake3Stream() { blake3_hasher_init(&hasher_); }
  void update(std::span<const unsigned char> bytes) { blake3_hasher_update(&hasher_, bytes.data(), bytes.size()); }
  // The hash of everything fed so far, as 64 lower-case hex digits.
  std::string hex() const;

 private:
  blake3_hasher hasher_;
};

// The MD5 of a file's content as 32 lower-case hex digits, or "Failed to open
// file for MD5: {e}" / "Failed to read file for MD5: {e}".
Result<std::string> compute_file_md5(const std::filesystem::path& path);

}  // namespace mossgrove
