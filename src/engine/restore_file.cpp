#include "engine/restore_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "engine/backup_drive.h"
#include "engine/encryption.h"
#include "engine/folder_stamps.h"
#include "engine/restore.h"
#include "engine/stored_names.h"
#include "support/file_io.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decompresses zstd frames as bytes arrive and passes the plain bytes on, so
// memory stays at zstd's window and two buffers whatever the output size.
class DecompressSink final : public ByteSink {
 public:
  explicit DecompressSink(ByteSink& next) : next_(next), dctx_(ZSTD_createDCtx()), out_(ZSTD_DStreamOutSize()) {}

  Status write(std::span<const unsigned char> bytes) override {
    if (!dctx_) return fail("Decompression failed: out of memory");
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    bool output_full = false;
    while (in.pos < in.size || output_full) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t before = in.pos;
      std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(ret)) return fail(std::string("Decompression failed: ") + ZSTD_getErrorName(ret));
      if (out.pos > 0) {
        if (auto w = next_.write(std::span(out_.data(), out.pos)); !w) return w;
      }
      output_full = out.pos == out.size;
      // A call that moved nothing only says it waits for the next frame's
      // header; whether the last frame was complete was told before.
      if (out.pos > 0 || in.pos != before) pending_ = ret;
      seen_input_ = true;
    }
    return {};
  }

  // Drains what the decoder still holds; fails when the input ended inside a
  // frame or held none at all (the writer makes a frame for an empty file too).
  Status finish() {
    if (!dctx_) return fail("Decompression failed: out of memory");
    if (!seen_input_) return fail("Decompression failed: the compressed data holds no frame");
    while (pending_ != 0) {
      ZSTD_inBuffer in{nullptr, 0, 0};
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(ret)) return fail(std::string("Decompression failed: ") + ZSTD_getErrorName(ret));
      if (out.pos > 0) {
        if (auto w = next_.write(std::span(out_.data(), out.pos)); !w) return w;
      } else if (ret != 0) {
        return fail("Decompression failed: the compressed data ends inside a frame");
      }
      pending_ = ret;
    }
    return {};
  }

 private:
  ByteSink& next_;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
  std::vector<unsigned char> out_;
  std::size_t pending_ = 0;
  bool seen_input_ = false;
};

// Writes restored bytes at their offsets into a ReplacingFile and leaves
// blocks that hold only zeros unwritten: they read back as zeros, and a
// sparse file stored compressed or encrypted comes back holding only the
// blocks of its data, as a plain copy does. Errors read "{prefix}{text}".
class SparseFileSink final : public ByteSink {
 public:
  SparseFileSink(ReplacingFile& file, std::string prefix) : file_(file), prefix_(std::move(prefix)) {}

  Status write(std::span<const unsigned char> bytes) override {
    // Runs of blocks with data go out in one write; a block is a stretch of
    // the file between multiples of kBlock.
    std::size_t run_start = 0, at = 0;
    while (at < bytes.size()) {
      const std::size_t block = std::min<std::size_t>(kBlock - (offset_ + at) % kBlock, bytes.size() - at);
      if (all_zero(bytes.subspan(at, block))) {
        if (auto w = write_at(bytes.subspan(run_start, at - run_start), offset_ + run_start); !w) return w;
        run_start = at + block;
      }
      at += block;
    }
    if (auto w = write_at(bytes.subspan(run_start), offset_ + run_start); !w) return w;
    offset_ += bytes.size();
    return {};
  }

  // Gives the file its whole length: the blocks of zeros at its end were
  // never written.
  Status finish() {
    if (::ftruncate(file_.fd(), static_cast<off_t>(offset_)) != 0)
      return fail(last_os_error_text().prefixed(prefix_));
    return {};
  }

 private:
  static constexpr std::size_t kBlock = 4096;

  static bool all_zero(std::span<const unsigned char> piece) {
    return !piece.empty() && piece[0] == 0 && std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0;
  }

  Status write_at(std::span<const unsigned char> piece, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const ssize_t n = ::pwrite(file_.fd(), piece.data() + done, piece.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_os_error_text().prefixed(prefix_));
      if (n == 0) return fail(os_error_text(EIO).prefixed(prefix_));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  ReplacingFile& file_;
  std::string prefix_;
  std::uint64_t offset_ = 0;
};


}  // namespace

Result<ConflictResolution> conflict_resolution_from_text(const std::optional<std::string>& text) {
  if (!text || *text == "skip_newer") return ConflictResolution::SkipNewer;
  if (*text == "overwrite_all") return ConflictResolution::OverwriteAll;
  if (*text == "keep_both") return ConflictResolution::KeepBoth;
  return fail(unknown_conflict_resolution_text(*text));
}

std::string unknown_conflict_resolution_text(std::string_view text) {
  return fmt::format(
      "Unknown conflict resolution \"{}\": use \"skip_newer\", \"overwrite_all\" or \"keep_both\".",
      utf8_lossy(text));
}

const char* conflict_resolution_name(ConflictResolution policy) {
  switch (policy) {
    case ConflictResolution::OverwriteAll: return "OverwriteAll";
    case ConflictResolution::KeepBoth: return "KeepBoth";
    case ConflictResolution::SkipNewer: break;
  }
  return "SkipNewer";
}


// SkipNewer's test: the backup file's modification time strictly later than
// the target's.
bool backup_is_newer(const fs::path& backup_file, const struct timespec& target_time) {
  struct stat backup_st {};
  struct timespec backup_time {};
  if (::stat(backup_file.c_str(), &backup_st) == 0) backup_time = backup_st.st_mtim;
  return backup_time.tv_sec > target_time.tv_sec ||
         (backup_time.tv_sec == target_time.tv_sec && backup_time.tv_nsec > target_time.tv_nsec);
}


bool should_restore_file(const fs::path& backup_file, const fs::path& target, ConflictResolution policy) {
  struct stat target_st {};
  if (::lstat(target.c_str(), &target_st) != 0) return true;
  return policy != ConflictResolution::SkipNewer || backup_is_newer(backup_file, target_st.st_mtim);
}

fs::path keep_both_name(const fs::path& target) { return keep_both_name(target, std::chrono::system_clock::now()); }

fs::path keep_both_name(const fs::path& target, std::chrono::system_clock::time_point now) {
  std::string stem = target.has_filename() ? utf8_lossy(file_stem(target)) : "file";
  auto ext = target.has_filename() ? file_extension(target) : std::nullopt;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  std::string name = stem + "_" + stamp + (ext ? "." + *ext : std::string());
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return folder / name;
}


namespace {

// The mode of a restored file: the source's as the manifest records it (the
// user asked for their file back, so over an existing file too), else the
// stored copy's (see unrecorded_mode) never wider than that of the regular
// file it replaces (`replaced`): a guess does not open up a private file.
mode_t restored_mode(const struct stat& backup, std::optional<mode_t> recorded, std::optional<mode_t> replaced) {
  if (recorded) return *recorded & kRestorableBits;
  mode_t mode = unrecorded_mode(backup.st_mode, false);
  if (replaced) mode &= *replaced;
  return mode;
}

}  // namespace

std::optional<mode_t> regular_file_mode(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return std::nullopt;
}

// Whether the file just written (`written_fd`, read from its start) holds the
// same bytes as the file at `path`.
bool same_content(int written_fd, const fs::path& path) {
  struct stat theirs{};
  auto other = open_for_reading(path, FollowLinks::No, &theirs);
  struct stat ours{};
  if (!other || ::fstat(written_fd, &ours) != 0 || ours.st_size != theirs.st_size) return false;
  std::vector<unsigned char> a(kStreamPiece), b(kStreamPiece);
  for (off_t at = 0; at < ours.st_size;) {
    const ssize_t n = ::pread(written_fd, a.data(), a.size(), at);
    if (n <= 0) return false;
    auto m = read_chunk(other->get(), std::span(b.data(), static_cast<std::size_t>(n)));
    if (!m || *m != static_cast<std::size_t>(n) || std::memcmp(a.data(), b.data(), *m) != 0) return false;
    at += n;
  }
  return true;
}

// Turns one backup file, opened as `in` (`meta` its metadata), back into the
// plain file at `target` through the layers its stored name carries. With
// `hash` the backup file's bytes are hashed (BLAKE3) as they are read, for the
// check against the manifest. The errors of a plain copy are the system's
// text alone; the caller names the file once.
// `before_commit` decides, once the new file is complete, whether it replaces
// the target.
Status restore_layers(Result<UniqueFd>& in, const struct stat& meta, const fs::path& backup_file,
                      const fs::path& target, StoredLayers layers, std::optional<mode_t> recorded,
                      std::optional<mode_t> replaced, const std::optional<std::string>& password,
                      Blake3Stream* hash, const BeforeCommit& before_commit) {
  if (!layers.encrypted && !layers.compressed) {
    if (!in) return fail(in.error());
    return copy_open_file_preserving(in->get(), meta, target, restored_mode(meta, recorded, replaced), hash,
                                     before_commit);
  }
  if (layers.encrypted && !password) return fail("Encryption password required for restore");
  if (!in) {
    return fail((layers.encrypted ? "Failed to read encrypted file: " : "Failed to read compressed file: ") +
                in.error());
  }
  const mode_t mode = restored_mode(meta, recorded, replaced);
  // The plain result is only ever written beside the target, never into a
  // shared temporary folder where other users could read it.
  const std::string write_prefix =
      layers.compressed ? "Failed to write decompressed file: " : "Failed to copy decrypted file: ";
  auto out = ReplacingFile::create(target);
  if (!out) return fail(write_prefix + out.error());
  SparseFileSink file_sink(*out, write_prefix);
  DecompressSink decompress(file_sink);
  ByteSink& first = layers.compressed ? static_cast<ByteSink&>(decompress) : file_sink;

  if (layers.encrypted) {
    // The decryption reads the file itself; the hash takes its own pass.
    if (hash) {
      auto read = read_stream(in->get(), std::nullopt, [&](std::span<const unsigned char> piece) {
        hash->update(piece);
        return Status{};
      });
      if (!read) return fail("Failed to read encrypted file: " + read.error());
    }
    if (auto r = decrypt_to_sink(backup_file, *password, first, target); !r) return r;
  } else {
    std::vector<unsigned char> buf(ZSTD_DStreamInSize());
    for (;;) {
      auto n = read_chunk(in->get(), buf);
      if (!n) return fail("Failed to read compressed file: " + n.error());
      if (*n == 0) break;
      if (hash) hash->update(std::span<const unsigned char>(buf.data(), *n));
      if (auto w = first.write(std::span(buf.data(), *n)); !w) return w;
    }
  }
  if (layers.compressed) {
    if (auto r = decompress.finish(); !r) return r;
  }
  if (auto f = file_sink.finish(); !f) return f;
  if (before_commit) {
    if (auto b = before_commit(out->fd()); !b) return b;
  }
  if (auto c = out->commit(mode); !c) return fail(c.error().prefixed(write_prefix));
  return {};
}


Status restore_transformed_file(const fs::path& backup_file, const fs::path& target,
                                const std::optional<std::string>& password) {
  const StoredLayers layers = guessed_layers(backup_file.filename().native());
  const bool plain = !layers.compressed && !layers.encrypted;
  if (!plain && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("Failed to create directory: " + error_code_text(ec));
  }
  struct stat meta{};
  auto in = open_for_reading(backup_file, FollowLinks::No, &meta);
  auto r = restore_layers(in, meta, backup_file, target, layers, std::nullopt, regular_file_mode(target), password);
  if (!r && plain) return fail(fmt::format("Failed to restore {}: {}", backup_file.string(), r.error()));
  return r;
}

}  // namespace mossgrove
