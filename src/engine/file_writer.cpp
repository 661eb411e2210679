#include "engine/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/encryption.h"
#include "store/data_folder.h"
#include "store/logging.h"
#include "support/file_io.h"
#include "support/hashing.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

Status ReplacingFileSink::write(std::span<const unsigned char> bytes) {
  auto r = file_.write_all(bytes);
  if (!r) return fail(prefix_ + r.error());
  return {};
}

namespace {

SourceStamp stamp_of(const struct stat& st) {
  return SourceStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     static_cast<std::uint32_t>(st.st_mode & 07777)};
}

Result<SourceStamp> stamp_of_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  return stamp_of(st);
}

// Copies the bytes of `in` (read from its current offset) into `out`.
Status copy_bytes(int in, int out) {
  // copy_file_range lets the kernel (or the file system, by reflink) move the
  // bytes; between some file systems it refuses, and a read/write loop takes over.
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      // A long copy's progress counts these bytes as read.
      note_bytes_read(static_cast<std::uint64_t>(n));
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) break;
    return fail(last_os_error_text());
  }
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    auto n = read_chunk(in, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto w = write_all(out, std::span(buf.data(), *n)); !w) return w;
  }
}

// Whether a file holds holes worth keeping: it takes fewer blocks than its
// length needs. Only such files pay for looking for holes, so the common
// copy makes no extra system call.
bool looks_sparse(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 <
                                                      static_cast<std::uint64_t>(st.st_size);
}

// Copies a sparse file region by region (SEEK_DATA/SEEK_HOLE): the data is
// written at its offset and the holes are left unwritten, so the copy takes
// about the blocks of its source rather than its whole length. With `hash`
// the holes are hashed as the zeros they read as. Stops at `size`, the length
// the file had when it was opened; gives false when the file system cannot
// tell holes (the caller then copies it whole).
Result<bool> copy_sparse(int in, int out, std::uint64_t size, Blake3Stream* hash) {
  static const std::vector<unsigned char> zeros(kStreamPiece, 0);
  const auto hash_zeros = [&](std::uint64_t n) {
    while (hash && n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
      hash->update(std::span(zeros.data(), piece));
      note_bytes_read(piece);
      n -= piece;
    }
  };
  std::vector<unsigned char> buf(kStreamPiece);
  std::uint64_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) data = static_cast<off_t>(size);  // only a hole up to the end
      else if (at == 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return false;
      else return fail(last_os_error_text());
    }
    const std::uint64_t data_at = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), size);
    hash_zeros(data_at - at);
    at = data_at;
    if (at >= size) break;
    off_t hole = ::lseek(in, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0) return fail(last_os_error_text());
    const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buf.size()));
      const ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(last_os_error_text());
      if (n == 0) {  // the file shrank: what it holds now ends here
        size = at;
        break;
      }
      const auto piece = std::span<const unsigned char>(buf.data(), static_cast<std::size_t>(n));
      std::size_t done = 0;
      while (done < piece.size()) {
        const ssize_t w = ::pwrite(out, piece.data() + done, piece.size() - done, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(last_os_error_text());
        done += static_cast<std::size_t>(w);
      }
      if (hash) hash->update(piece);
      note_bytes_read(piece.size());
      at += piece.size();
    }
  }
  // A hole at the end has no data to write: the length makes it.
  if (::ftruncate(out, static_cast<off_t>(size)) != 0) return fail(last_os_error_text());
  return true;
}

// Gives the copy the source's access and modification times.
Status set_times(int out, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) return fail(last_os_error_text());
  return {};
}

// The plain copy of an open file, with its mode and modification time. With
// `hash` the bytes are read once, the reads stopping at the size the file was
// opened with (one that grew meanwhile shows in its metadata afterwards), and
// hashed as they are written; without, the kernel copies them.
Status copy_open_file(int in, const struct stat& st, const fs::path& destination, mode_t mode,
                      Blake3Stream* hash = nullptr, const BeforeCommit* before_commit = nullptr) {
  auto out = ReplacingFile::create(destination);
  if (!out) return fail(out.error());
  bool sparse_done = false;
  if (looks_sparse(st)) {
    auto sparse = copy_sparse(in, out->fd(), static_cast<std::uint64_t>(st.st_size), hash);
    if (!sparse) return fail(sparse.error());
    sparse_done = *sparse;
  }
  if (sparse_done) {
  } else if (hash) {
    auto copied = read_stream(in, static_cast<std::uint64_t>(st.st_size), [&](std::span<const unsigned char> piece) {
      if (auto w = write_all(out->fd(), piece); !w) return w;
      hash->update(piece);
      return Status{};
    });
    if (!copied) return copied;
  } else if (auto c = copy_bytes(in, out->fd()); !c) {
    return c;
  }
  if (auto t = set_times(out->fd(), st); !t) return t;
  if (before_commit && *before_commit) {
    if (auto b = (*before_commit)(out->fd()); !b) return b;
  }
  return out->commit(mode);
}

void set_mtime(const fs::path& path, const SourceStamp& stamp) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {stamp.mtime_sec, stamp.mtime_nsec}};
  // A copy that keeps its own time is only taken again by a later run.
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

Status copy_file_preserving(const fs::path& source, const fs::path& destination, std::optional<mode_t> mode) {
  auto in = open_for_reading(source);
  if (!in) return fail(in.error());
  struct stat st{};
  if (::fstat(in->get(), &st) != 0) return fail(last_os_error_text());
  return copy_open_file(in->get(), st, destination, mode.value_or(st.st_mode & 07777));
}

Status copy_file_preserving(const fs::path& source, const fs::path& destination, std::optional<mode_t> mode,
                            Blake3Stream& hash) {
  auto in = open_for_reading(source);
  if (!in) return fail(in.error());
  struct stat st{};
  if (::fstat(in->get(), &st) != 0) return fail(last_os_error_text());
  return copy_open_file(in->get(), st, destination, mode.value_or(st.st_mode & 07777), &hash);
}

Status copy_open_file_preserving(int source_fd, const struct stat& meta, const fs::path& destination, mode_t mode,
                                 Blake3Stream* hash, const BeforeCommit& before_commit) {
  return copy_open_file(source_fd, meta, destination, mode, hash, &before_commit);
}

namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Streams the open source through the zstd compressor into one frame in
// `out`, hashing what is written.
Status compress_into(int in, std::uint64_t size, ReplacingFile& out, Blake3Stream& hash) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("Compression failed: out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  // Telling zstd the size lets it record it in the frame header and pick a
  // window no bigger than the file, so small files also decompress in little memory.
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(size));

  std::vector<unsigned char> inbuf(ZSTD_CStreamInSize());
  std::vector<unsigned char> outbuf(ZSTD_CStreamOutSize());
  for (;;) {
    auto n = read_chunk(in, inbuf);
    if (!n) return fail("Failed to read source file: " + n.error());
    const bool last = *n < inbuf.size();
    ZSTD_inBuffer input{inbuf.data(), *n, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    bool done = false;
    while (!done) {
      ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
      const std::size_t rem = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(rem)) {
        // Also where a file changed size while read and no longer matches the
        // pledged size: it fails here and is taken again by a later run.
        return fail(std::string("Compression failed: ") + ZSTD_getErrorName(rem));
      }
      const auto written = std::span<const unsigned char>(outbuf.data(), output.pos);
      if (auto w = out.write_all(written); !w) return fail(w.error().prefixed("Failed to write compressed file: "));
      hash.update(written);
      done = last ? rem == 0 : input.pos == input.size;
    }
    if (last) return {};
  }
}

}  // namespace

Result<BackupCopy> write_backup_copy(const fs::path& source, const fs::path& destination, StoredForm form,
                                     const std::optional<std::string>& password) {
  if (!password) form.encrypt = false;
  const std::string source_name = source.filename().native();
  fs::path stored = destination;
  stored += std::string(stored_suffix(source_name, form));
  const bool compress = compresses(source.filename(), form);

  struct stat st{};
  auto in = open_for_reading(source, FollowLinks::No, &st);
  if (!in) {
    if (compress) return fail("Failed to read source file: " + in.error());
    return fail((form.encrypt ? "Failed to read source file: " : "Failed to copy file: ") + in.error());
  }
  BackupCopy copy{stored, stamp_of(st), false, std::nullopt};

  if (compress) {
    fs::path compressed = destination;
    compressed += kCompressedSuffix;
    auto out = ReplacingFile::create(compressed);
    if (!out) return fail(out.error().prefixed("Failed to write compressed file: "));
    Blake3Stream hash;
    if (auto r = compress_into(in->get(), copy.before.size, *out, hash); !r) return fail(r.error());
    if (form.encrypt) {
      // The compressed bytes exist only as the temporary file, which goes
      // when `out` is dropped; only the ".enc" file takes a final name.
      if (auto e = encrypt_to(out->temp_path(), stored, *password); !e) return fail(e.error());
    } else {
      if (auto t = set_times(out->fd(), st); !t) return fail(t.error().prefixed("Failed to write compressed file: "));
      if (auto c = out->commit(st.st_mode & 07777); !c) return fail(c.error().prefixed("Failed to write compressed file: "));
      copy.blake3 = hash.hex();
    }
  } else if (form.encrypt) {
    if (auto e = encrypt_to(in->get(), stored, *password); !e) return fail(e.error());
  } else {
    Blake3Stream hash;
    if (auto r = copy_open_file(in->get(), st, stored, st.st_mode & 07777, &hash); !r)
      return fail(r.error().prefixed("Failed to copy file: "));
    copy.blake3 = hash.hex();
  }

  auto after = stamp_of_fd(in->get());
  copy.source_changed = !after || *after != copy.before;
  // The encrypted file is written apart; it takes the source's time here.
  if (form.encrypt) set_mtime(stored, copy.before);
  return copy;
}

Result<fs::path> compress_and_encrypt_file(const fs::path& source, const fs::path& destination, bool compress,
                                           bool encrypt, const std::optional<std::string>& password) {
  auto copy = write_backup_copy(source, destination, StoredForm{compress, encrypt}, password);
  if (!copy) return fail(copy.error());
  return copy->stored;
}

Result<std::shared_ptr<WriteJournal>> take_write_journal(std::uint64_t* removed) {
  const auto data = data_dir();
  if (!data) return fail("Cannot keep the record of temporary files: the data folder is unknown (HOME is not set)");
  const fs::path folder = *data / "journals";
  const std::uint64_t count = clean_dead_journals(folder);
  if (removed) *removed = count;
  return WriteJournal::open(folder);
}

}  // namespace mossgrove
