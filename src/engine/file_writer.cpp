#include "engine/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/encryption.h"
#include "store/logging.h"
#include "support/fd_io.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// ReplacingFile

Result<ReplacingFile> ReplacingFile::create(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A short fixed name, so a target whose name is near the length limit still
  // gets a temporary sibling; hidden, so it does not stand out while written.
  std::string tmpl = (folder / ".mossgrove-tmp-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  return ReplacingFile(fd, fs::path(tmpl), target);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
  }
}

Status ReplacingFile::write_all(std::span<const unsigned char> bytes) {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status ReplacingFile::commit(std::optional<mode_t> mode) {
  if (::fchmod(fd_, mode.value_or(default_new_file_mode())) != 0) {
    std::string e = last_os_error_text();
    discard();
    return fail(e);
  }
  // close() reports delayed write errors (network file systems, full disks).
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    std::string e = last_os_error_text();
    ::unlink(temp_.c_str());
    return fail(e);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    std::string e = last_os_error_text();
    ::unlink(temp_.c_str());
    return fail(e);
  }
  return {};
}

Status ReplacingFileSink::write(std::span<const unsigned char> bytes) {
  auto r = file_.write_all(bytes);
  if (!r) return fail(prefix_ + r.error());
  return {};
}

mode_t default_new_file_mode() {
  // umask() can only be read by changing it, which races with other threads;
  // the kernel shows it in /proc.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        mode_t mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        return 0666 & ~mask;
      } catch (...) {
        break;
      }
    }
  }
  return 0644;
}

// ---------------------------------------------------------------------------
// Plain copy

Status copy_file_preserving(const fs::path& source, const fs::path& destination) {
  FdGuard in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(last_os_error_text());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));

  auto out = ReplacingFile::create(destination);
  if (!out) return fail(out.error());

  // copy_file_range lets the kernel (or the file system, by reflink) move the
  // bytes; between some file systems it refuses, and a read/write loop takes over.
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in.fd, nullptr, out->fd(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        kernel_copy = false;
        continue;
      }
      return fail(last_os_error_text());
    }
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
      ssize_t n = read_full(in.fd, buf.data(), buf.size());
      if (n < 0) return fail(last_os_error_text());
      if (n == 0) break;
      if (auto w = out->write_all(std::span(buf.data(), static_cast<std::size_t>(n))); !w) return w;
    }
    break;
  }

  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out->fd(), times) != 0) return fail(last_os_error_text());
  return out->commit(st.st_mode & 07777);
}

// ---------------------------------------------------------------------------
// Names

std::optional<std::string> file_extension(const fs::path& name) {
  std::string n = name.filename().string();
  if (n == "..") return std::nullopt;
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return n.substr(dot + 1);
}

std::string file_stem(const fs::path& name) {
  std::string n = name.filename().string();
  if (n == "..") return n;
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return n;
  return n.substr(0, dot);
}

namespace {

bool is_already_compressed(const fs::path& source) {
  auto ext = file_extension(source);
  if (!ext) return false;
  for (char& c : *ext) {
    // Only ASCII letters can make one of the listed extensions; other bytes
    // are compared unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto e : ALREADY_COMPRESSED_EXTENSIONS)
    if (*ext == e) return true;
  return false;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Streams the source through the zstd compressor into one frame.
Status compress_to(const fs::path& source, const fs::path& target) {
  FdGuard in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail("Failed to read source file: " + last_os_error_text());
  auto out = ReplacingFile::create(target);
  if (!out) return fail("Failed to write compressed file: " + out.error());

  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return fail("Compression failed: out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  // Telling zstd the size lets it record it in the frame header and pick a
  // window no bigger than the file, so small files also decompress in little memory.
  struct stat st {};
  if (::fstat(in.fd, &st) == 0) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(st.st_size));

  std::vector<unsigned char> inbuf(ZSTD_CStreamInSize());
  std::vector<unsigned char> outbuf(ZSTD_CStreamOutSize());
  for (;;) {
    ssize_t n = read_full(in.fd, inbuf.data(), inbuf.size());
    if (n < 0) return fail("Failed to read source file: " + last_os_error_text());
    bool last = static_cast<std::size_t>(n) < inbuf.size();
    ZSTD_inBuffer input{inbuf.data(), static_cast<std::size_t>(n), 0};
    ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    bool done = false;
    while (!done) {
      ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
      std::size_t rem = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
      if (ZSTD_isError(rem)) {
        // Also where a file changed size while read and no longer matches the
        // pledged size: it fails here and is taken again by a later run.
        return fail(std::string("Compression failed: ") + ZSTD_getErrorName(rem));
      }
      if (auto w = out->write_all(std::span(outbuf.data(), output.pos)); !w)
        return fail("Failed to write compressed file: " + w.error());
      done = last ? rem == 0 : input.pos == input.size;
    }
    if (last) break;
  }
  if (auto c = out->commit(); !c) return fail("Failed to write compressed file: " + c.error());
  return {};
}

}  // namespace

Result<fs::path> compress_and_encrypt_file(const fs::path& source, const fs::path& destination, bool compress,
                                           bool encrypt, const std::optional<std::string>& password) {
  fs::path current = destination;
  if (compress && !is_already_compressed(source)) {
    fs::path compressed = destination;
    compressed += ".zst";
    if (auto r = compress_to(source, compressed); !r) return fail(r.error());
    current = compressed;
  } else {
    if (auto r = copy_file_preserving(source, destination); !r) return fail("Failed to copy file: " + r.error());
  }
  if (encrypt && password) return encrypt_file(current, *password);
  return current;
}

}  // namespace mossgrove
