#pragma once

// The ".enc" file: one file's contents under AES-256-GCM with a key derived
// from a password by Argon2id.
//
//   offset 0  "TORV"
//          4  version 1
//          5  16-byte salt of the key derivation
//         21  12-byte base nonce
//         33  body: either the ciphertext of the whole contents and its tag
//             (files up to SINGLE_PASS_LIMIT), or chunk records, each a 4-byte
//             little-endian length L and L bytes of ciphertext plus tag, chunk
//             i under chunk_nonce(base, i).
//
// Nothing in the body says which layout it is; the reader finds out by trying.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/file_writer.h"
#include "support/result.h"

namespace mossgrove {

struct EncryptedFileFormat {
  static constexpr std::string_view kMagic = "TORV";
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kSaltSize = 16;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kHeaderSize = 4 + 1 + kSaltSize + kNonceSize;  // 33
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kKeySize = 32;
  // Argon2id parameters of the key derivation (and of password hashes).
  static constexpr std::uint32_t kArgonMemoryKib = 65536;
  static constexpr std::uint32_t kArgonPasses = 3;
  static constexpr std::uint32_t kArgonLanes = 1;
};

inline constexpr std::uint64_t SINGLE_PASS_LIMIT = 52'428'800;
inline constexpr std::size_t CHUNK_SIZE = 1'048'576;

using Nonce = std::array<std::uint8_t, EncryptedFileFormat::kNonceSize>;
using Salt = std::array<std::uint8_t, EncryptedFileFormat::kSaltSize>;
using Key = std::array<std::uint8_t, EncryptedFileFormat::kKeySize>;

// The nonce of chunk `index`: the base read as a 96-bit little-endian number
// plus the index, modulo 2^96.
Nonce chunk_nonce(const Nonce& base, std::uint64_t index);

// Argon2id of the password's bytes and the salt, with the format's parameters.
Result<Key> derive_key(std::string_view password, const Salt& salt);

// Gives the key of a file from the salt in its header. The format's own is
// derive_key with the password; the overloads that take one exist for tools
// that read or write many files with a cheaper derivation.
using KeyDerivation = std::function<Result<Key>(const Salt& salt)>;

// Decrypts an ".enc" file and streams its plain contents into `sink`, holding
// at most a few buffers of 1 MiB in memory whatever the file's size. Bytes of a
// chunk may reach the sink before that chunk's tag is checked: the caller
// keeps what it received only when the call succeeds. `destination` names
// where the bytes go, for the log.
Status decrypt_to_sink(const std::filesystem::path& encrypted, std::string_view password, ByteSink& sink,
                       const std::filesystem::path& destination);
Status decrypt_to_sink(const std::filesystem::path& encrypted, const KeyDerivation& derive, ByteSink& sink,
                       const std::filesystem::path& destination);

// Decrypts an ".enc" file to `output`, creating the output's folders. The
// output is replaced only once the whole file has decrypted; on failure no
// output is left and an existing one is untouched.
Status decrypt_file(const std::filesystem::path& encrypted, const std::filesystem::path& output,
                    std::string_view password);

// Encrypts the open file `in` (from its current offset) into `output`,
// written beside it and renamed over it when complete: single pass up to
// SINGLE_PASS_LIMIT bytes, chunked above.
Status encrypt_to(int in, const std::filesystem::path& output, std::string_view password);
// The same from the file at `input`, opened as data.
Status encrypt_to(const std::filesystem::path& input, const std::filesystem::path& output,
                  std::string_view password);

// The encryption step of the backup file writer: encrypts `input` into
// "<input>.enc" (single pass up to SINGLE_PASS_LIMIT, chunked above), then
// deletes `input`. Gives the ".enc" path.
Result<std::filesystem::path> encrypt_file(const std::filesystem::path& input, std::string_view password);
Result<std::filesystem::path> encrypt_file(const std::filesystem::path& input, const KeyDerivation& derive);

}  // namespace mossgrove
