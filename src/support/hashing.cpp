#include "support/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "support/file_io.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// Feeds the rest of `fd` to `update`, reads of 256 KiB keeping the system
// calls few and handing the hasher enough input to hash many chunks at once.
// With `size` known, only a file longer than one read asks for a wider
// read-ahead: a small file costs one read and no advice.
template <class Update>
Status feed_fd(int fd, const std::string& read_prefix, Update&& update,
               std::optional<std::uint64_t> size = std::nullopt) {
  if (!size || *size > kStreamPiece) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto read = read_stream(fd, size, [&](std::span<const unsigned char> piece) -> Status {
    update(piece);
    return {};
  });
  if (!read) return fail(read_prefix + read.error());
  return {};
}

// Feeds the whole file to `update`. A folder opens but cannot be read, which
// the texts tell as a read failure.
template <class Update>
Status feed_file(const fs::path& path, const std::string& open_prefix, const std::string& read_prefix,
                 Update&& update) {
  auto fd = open_for_reading(path);
  if (!fd) {
    const bool is_folder = fd.error().kind() == ErrorKind::IsAFolder;
    return fail((is_folder ? read_prefix : open_prefix) + fd.error());
  }
  return feed_fd(fd->get(), read_prefix, update);
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

Result<std::string> hash_file_blake3(const fs::path& path) {
  Blake3Stream hash;
  auto fed = feed_file(path, fmt::format("Failed to open file {}: ", path.string()),
                       fmt::format("Failed to read file {}: ", path.string()),
                       [&](std::span<const unsigned char> piece) { hash.update(piece); });
  if (!fed) return fail(fed.error());
  return hash.hex();
}

Result<std::string> hash_open_file_blake3(int fd, std::optional<std::uint64_t> size) {
  Blake3Stream hash;
  auto fed = feed_fd(fd, "", [&](std::span<const unsigned char> piece) { hash.update(piece); }, size);
  if (!fed) return fail(fed.error());
  return hash.hex();
}

std::string Blake3Stream::hex() const {
  blake3_hasher done = hasher_;
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&done, out, BLAKE3_OUT_LEN);
  return hex_lower(out);
}

Result<std::string> compute_file_md5(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    return fail("Failed to read file for MD5: MD5 is not available");
  auto fed = feed_file(path, "Failed to open file for MD5: ", "Failed to read file for MD5: ",
                       [&](std::span<const unsigned char> piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
  if (!fed) return fail(fed.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_lower(std::span<const std::uint8_t>(digest, len));
}

}  // namespace mossgrove
