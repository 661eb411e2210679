// The ".enc" file reader: header, the single-pass body and the chunk
// records, over any bytes. The key comes from the cheap derivation of
// fuzz_support.h, which the seeds were written with.

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/encryption.h"
#include "fuzz_support.h"

using namespace mossgrove;
namespace fs = std::filesystem;

namespace {

struct CountingSink final : ByteSink {
  std::size_t bytes = 0;
  Status write(std::span<const unsigned char> b) override {
    bytes += b.size();
    return {};
  }
};

// The input lives in a memory file, reached through its /proc path like any
// file on disk, so no run waits for a disk.
int scratch_fd() {
  static const int fd = ::memfd_create("fuzz-input.enc", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = scratch_fd();
  MG_FUZZ_CHECK(fd >= 0 && ::ftruncate(fd, 0) == 0);
  MG_FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const fs::path path = "/proc/self/fd/" + std::to_string(fd);
  CountingSink sink;
  auto r = decrypt_to_sink(path, KeyDerivation(fuzz::cheap_key), sink, "out");
  // Whatever the layout, the plain text is shorter than the body it came from.
  if (r) MG_FUZZ_CHECK(size >= EncryptedFileFormat::kHeaderSize && sink.bytes < size);
  if (!r) MG_FUZZ_CHECK(!r.error().empty());
  return 0;
}
