#include "engine/encryption.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/stored_names.h"
#include "store/logging.h"
#include "support/file_io.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "encryption";
// What a failed tag check reports; the cipher has no finer cause to give.
constexpr std::string_view kCipherFailure = "authentication tag mismatch";
constexpr std::size_t kPiece = CHUNK_SIZE;
constexpr std::uint64_t kTag = EncryptedFileFormat::kTagSize;

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Wipes the key when the scope ends.
struct KeyGuard {
  Key& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Reads exactly `len` bytes at `offset`; a file that ends early is an error.
Status read_exact_at(int fd, std::uint64_t offset, unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool gcm_init(CipherCtx& ctx, bool encrypt, const Key& key, const Nonce& nonce) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  return init(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         init(ctx.p, nullptr, nullptr, key.data(), nonce.data()) == 1;
}

struct PassResult {
  bool authentic = false;
  // The first failure of the sink; reported only when the data was authentic,
  // so a wrong password is never mistaken for a sink fault.
  std::optional<std::string> sink_error;
};

// Decrypts `len` bytes (ciphertext followed by its tag) at `offset` under one
// nonce, streaming through fixed buffers. Without a sink it only checks the tag.
Result<PassResult> gcm_decrypt_range(int fd, const Key& key, const Nonce& nonce, std::uint64_t offset,
                                     std::uint64_t len, ByteSink* sink) {
  PassResult result;
  if (len < kTag) return result;
  CipherCtx ctx;
  if (!ctx.p || !gcm_init(ctx, false, key, nonce)) return result;
  std::uint64_t left = len - kTag;
  // Buffers no larger than the range: most files are small, and zeroing two
  // full pieces for each would cost more than their decryption.
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(left, 1), kPiece));
  std::vector<unsigned char> in(piece), out(piece);
  std::uint64_t pos = offset;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    if (auto r = read_exact_at(fd, pos, in.data(), n); !r) return fail("Failed to read encrypted file: " + r.error());
    int outl = 0;
    if (EVP_DecryptUpdate(ctx.p, out.data(), &outl, in.data(), static_cast<int>(n)) != 1) return result;
    if (sink && !result.sink_error && outl > 0) {
      if (auto w = sink->write(std::span(out.data(), static_cast<std::size_t>(outl))); !w) result.sink_error = w.error();
    }
    pos += n;
    left -= n;
  }
  unsigned char tag[kTag];
  if (auto r = read_exact_at(fd, pos, tag, kTag); !r) return fail("Failed to read encrypted file: " + r.error());
  if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag) != 1) return result;
  int outl = 0;
  result.authentic = EVP_DecryptFinal_ex(ctx.p, out.data(), &outl) == 1;
  return result;
}

// True when the body reads as chunk records that end exactly at its end.
bool body_is_chunk_records(int fd, std::uint64_t body_offset, std::uint64_t body_len) {
  std::uint64_t off = 0;
  while (off < body_len) {
    if (body_len - off < 4) return false;
    unsigned char lenbuf[4];
    if (!read_exact_at(fd, body_offset + off, lenbuf, 4)) return false;
    std::uint64_t l = load_le32(lenbuf);
    if (l > body_len - off - 4) return false;
    off += 4 + l;
  }
  return true;
}

Status decrypt_stream(const fs::path& encrypted, const KeyDerivation& derive, ByteSink& sink,
                      const std::string& output_name) {
  log_info(kModule, fmt::format("Decrypting file: {}", encrypted.string()));
  auto opened = open_for_reading(encrypted);
  if (!opened) return fail("Failed to read encrypted file: " + opened.error());
  struct FdView {
    int fd;
  } in{opened->get()};
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail("Failed to read encrypted file: " + last_os_error_text());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::size_t H = EncryptedFileFormat::kHeaderSize;
  if (size < H) return fail("Encrypted file is too small to contain a valid header");

  unsigned char header[H];
  if (auto r = read_exact_at(in.fd, 0, header, H); !r) return fail("Failed to read encrypted file: " + r.error());
  if (std::memcmp(header, EncryptedFileFormat::kMagic.data(), 4) != 0)
    return fail("Invalid file: missing TORV magic bytes");
  if (header[4] != EncryptedFileFormat::kVersion)
    return fail(fmt::format("Unsupported encryption format version: {} (expected 1)", header[4]));
  Salt salt;
  Nonce base;
  std::memcpy(salt.data(), header + 5, salt.size());
  std::memcpy(base.data(), header + 5 + salt.size(), base.size());

  auto derived = derive(salt);
  if (!derived) return fail(derived.error());
  Key key = *derived;
  OPENSSL_cleanse(derived->data(), derived->size());
  KeyGuard wipe{key};

  const std::uint64_t body_len = size - H;
  // Every file the writer makes holds at least one tag: an empty file is one
  // empty message and its tag. A shorter body is a damaged file, not an empty
  // one.
  if (body_len < kTag) return fail("Encrypted file is damaged: too short to hold an authentication tag");

  // The single pass is tried first. A body above the single-pass size that
  // parses exactly as chunk records is taken as chunked at once: the writer
  // never makes such a single-pass file, and the trial would cost a full
  // extra read of a large file.
  bool try_single = body_len >= kTag && (body_len <= SINGLE_PASS_LIMIT + kTag || !body_is_chunk_records(in.fd, H, body_len));
  if (try_single) {
    // Tag first, then the bytes: nothing reaches the sink unless the whole
    // body is authentic, so a failed trial leaves the sink untouched for the
    // chunked reading.
    auto check = gcm_decrypt_range(in.fd, key, base, H, body_len, nullptr);
    if (!check) return fail(check.error());
    if (check->authentic) {
      auto pass = gcm_decrypt_range(in.fd, key, base, H, body_len, &sink);
      if (!pass) return fail(pass.error());
      if (!pass->authentic) return fail("Failed to read encrypted file: the file changed while it was read");
      if (pass->sink_error) return fail(*pass->sink_error);
      log_info(kModule, fmt::format("Decrypted file (single pass) to: {}", output_name));
      return {};
    }
  }
  log_debug(kModule, "Single-pass decryption failed, attempting chunked decryption");

  std::uint64_t off = 0;
  std::uint64_t index = 0;
  while (off < body_len) {
    if (body_len - off < 4) return fail("Truncated chunk length in encrypted file");
    unsigned char lenbuf[4];
    if (auto r = read_exact_at(in.fd, H + off, lenbuf, 4); !r) return fail("Failed to read encrypted file: " + r.error());
    const std::uint64_t l = load_le32(lenbuf);
    const std::uint64_t available = body_len - off - 4;
    if (l > available)
      return fail(fmt::format("Truncated chunk data at chunk {} (expected {} bytes, {} available)", index, l, available));
    auto pass = gcm_decrypt_range(in.fd, key, chunk_nonce(base, index), H + off + 4, l, &sink);
    if (!pass) return fail(pass.error());
    if (!pass->authentic)
      return fail(fmt::format("Decryption failed on chunk {} (wrong password or corrupted data): {}", index,
                              kCipherFailure));
    if (pass->sink_error) return fail(*pass->sink_error);
    off += 4 + l;
    ++index;
  }
  log_info(kModule, fmt::format("Decrypted file ({} chunks) to: {}", index, output_name));
  return {};
}

}  // namespace

Nonce chunk_nonce(const Nonce& base, std::uint64_t index) {
  Nonce out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned add = i < 8 ? static_cast<unsigned>((index >> (8 * i)) & 0xff) : 0;
    unsigned sum = base[i] + add + carry;
    out[i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return out;
}

Result<Key> derive_key(std::string_view password, const Salt& salt) {
  Key key{};
  int rc = argon2id_hash_raw(EncryptedFileFormat::kArgonPasses, EncryptedFileFormat::kArgonMemoryKib,
                             EncryptedFileFormat::kArgonLanes, password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail(std::string("Key derivation failed: ") + argon2_error_message(rc));
  return key;
}

static KeyDerivation password_key(std::string_view password) {
  return [password](const Salt& salt) { return derive_key(password, salt); };
}

Status decrypt_to_sink(const fs::path& encrypted, std::string_view password, ByteSink& sink,
                       const fs::path& destination) {
  return decrypt_stream(encrypted, password_key(password), sink, destination.string());
}

Status decrypt_to_sink(const fs::path& encrypted, const KeyDerivation& derive, ByteSink& sink,
                       const fs::path& destination) {
  return decrypt_stream(encrypted, derive, sink, destination.string());
}

Status decrypt_file(const fs::path& encrypted, const fs::path& output, std::string_view password) {
  if (output.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return fail("Failed to create destination directory: " + error_code_text(ec));
  }
  auto out = ReplacingFile::create(output);
  if (!out) return fail("Failed to write decrypted file: " + out.error());
  ReplacingFileSink sink(*out, "Failed to write decrypted file: ");
  if (auto r = decrypt_stream(encrypted, password_key(password), sink, output.string()); !r) return r;
  if (auto c = out->commit(); !c) return fail("Failed to write decrypted file: " + c.error());
  return {};
}

namespace {

// The header of a new file: magic, version, salt, base nonce.
std::string encrypted_header(const Salt& salt, const Nonce& base) {
  std::string header(EncryptedFileFormat::kMagic);
  header.push_back(static_cast<char>(EncryptedFileFormat::kVersion));
  header.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  header.append(reinterpret_cast<const char*>(base.data()), base.size());
  return header;
}

// One message under the base nonce, streamed; the whole file is read, also
// when it grew since its size was taken.
Status encrypt_single_pass(int in, const Key& key, const Nonce& base, ReplacingFile& out,
                           std::vector<unsigned char>& buf) {
  std::vector<unsigned char> cipher(buf.size() + kTag);
  CipherCtx ctx;
  if (!ctx.p || !gcm_init(ctx, true, key, base))
    return fail(std::string("Encryption failed: ") + std::string(kCipherFailure));
  for (;;) {
    auto n = read_chunk(in, buf);
    if (!n) return fail("Failed to read source file: " + n.error());
    if (*n == 0) break;
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.p, cipher.data(), &outl, buf.data(), static_cast<int>(*n)) != 1)
      return fail("Encryption failed: cipher update failed");
    if (auto w = out.write_all(std::span(cipher.data(), static_cast<std::size_t>(outl))); !w)
      return fail(w.error().prefixed("Write error: "));
  }
  unsigned char tag[kTag];
  int outl = 0;
  if (EVP_EncryptFinal_ex(ctx.p, cipher.data(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), tag) != 1)
    return fail("Encryption failed: cipher finalisation failed");
  if (auto w = out.write_all(std::span(tag, kTag)); !w) return fail(w.error().prefixed("Write error: "));
  return {};
}

// Chunk records of up to CHUNK_SIZE plain bytes, chunk i under chunk_nonce(base, i).
Result<std::uint64_t> encrypt_chunked(int in, const Key& key, const Nonce& base, ReplacingFile& out,
                                      std::vector<unsigned char>& buf) {
  std::vector<unsigned char> cipher(buf.size() + kTag);
  std::uint64_t index = 0;
  for (;;) {
    auto n = read_chunk(in, buf);
    if (!n) return fail("Read error: " + n.error());
    if (*n == 0) return index;
    CipherCtx ctx;
    int outl = 0, finl = 0;
    if (!ctx.p || !gcm_init(ctx, true, key, chunk_nonce(base, index)) ||
        EVP_EncryptUpdate(ctx.p, cipher.data(), &outl, buf.data(), static_cast<int>(*n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.p, cipher.data() + outl, &finl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), cipher.data() + outl + finl) != 1)
      return fail(fmt::format("Encryption failed on chunk {}: cipher failure", index));
    const std::uint32_t len = static_cast<std::uint32_t>(*n) + static_cast<std::uint32_t>(kTag);
    const unsigned char le[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                 static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    if (auto w = out.write_all(std::span(le, 4)); !w) return fail(w.error().prefixed("Write error: "));
    if (auto w = out.write_all(std::span(cipher.data(), len)); !w) return fail(w.error().prefixed("Write error: "));
    ++index;
  }
}

}  // namespace

// Encrypts everything read from `in` into `output` under a key from `derive`.
static Status encrypt_with(int in, const fs::path& output, const KeyDerivation& derive) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail("Failed to read source file metadata: " + last_os_error_text());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  Salt salt;
  Nonce base;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      RAND_bytes(base.data(), static_cast<int>(base.size())) != 1)
    return fail("Key derivation failed: the random source gave no bytes");
  auto derived = derive(salt);
  if (!derived) return fail(derived.error());
  Key key = *derived;
  OPENSSL_cleanse(derived->data(), derived->size());
  KeyGuard wipe{key};

  if (output.has_parent_path()) {
    if (auto made = create_folders(output.parent_path()); !made)
      return fail("Failed to create destination directory: " + made.error());
  }
  auto out = ReplacingFile::create(output);
  if (!out) return fail(out.error().prefixed("Failed to create output file: "));
  if (auto w = out->write_all(encrypted_header(salt, base)); !w) return fail(w.error().prefixed("Write error: "));

  std::vector<unsigned char> buf(CHUNK_SIZE);
  std::string layout = "in single pass";
  if (size <= SINGLE_PASS_LIMIT) {
    if (auto r = encrypt_single_pass(in, key, base, *out, buf); !r) return r;
  } else {
    auto chunks = encrypt_chunked(in, key, base, *out, buf);
    if (!chunks) return fail(chunks.error());
    layout = fmt::format("in {} chunks", *chunks);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  // The copy keeps the mode of what it holds, which restore never widens.
  if (auto c = out->commit(st.st_mode & 07777); !c) return fail(c.error().prefixed("Write error: "));
  log_info(kModule, fmt::format("Encrypted file ({} bytes) {}: {}", size, layout, output.string()));
  return {};
}

Status encrypt_to(int in, const fs::path& output, std::string_view password) {
  return encrypt_with(in, output, password_key(password));
}

static Status encrypt_path(const fs::path& input, const fs::path& output, const KeyDerivation& derive) {
  log_info(kModule, fmt::format("Encrypting file: {}", input.string()));
  auto in = open_for_reading(input);
  if (!in) return fail("Failed to read source file: " + in.error());
  return encrypt_with(in->get(), output, derive);
}

Status encrypt_to(const fs::path& input, const fs::path& output, std::string_view password) {
  return encrypt_path(input, output, password_key(password));
}

Result<fs::path> encrypt_file(const fs::path& input, std::string_view password) {
  return encrypt_file(input, password_key(password));
}

Result<fs::path> encrypt_file(const fs::path& input, const KeyDerivation& derive) {
  fs::path output = input;
  output += kEncryptedSuffix;
  if (auto r = encrypt_path(input, output, derive); !r) return fail(r.error());
  // Only the ".enc" file may hold the contents in the backup.
  std::error_code ec;
  fs::remove(input, ec);
  return output;
}

}  // namespace mossgrove
