// Restore benchmark driver.
//   restore_bench generate <file> <bytes>      text-like data, compressible but not trivially
//   restore_bench backup <file> <backup dir>   stores the file compressed, as a backup run does
//   restore_bench restore <backup dir> <target dir>
// restore_bench.sh runs the steps and reads the peak memory of the last one.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "support/events.h"
#include "engine/file_writer.h"
#include "engine/restore.h"

using namespace mossgrove;
namespace fs = std::filesystem;

namespace {

int generate(const fs::path& file, std::uint64_t size) {
  static const char* words[] = {"backup ", "folder ", "river ", "moss ",  "grove ", "stone ", "\n",
                                "42 ",     "delta ",  "north ", "index ", "value ", "00",     "; "};
  std::ofstream out(file, std::ios::binary);
  std::string block;
  std::uint64_t x = 0x243F6A8885A308D3ull, written = 0;
  while (written < size) {
    block.clear();
    while (block.size() < (1 << 20)) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      block += words[x % 14];
      // A share of random bytes keeps the ratio near that of real documents.
      if ((x >> 17) % 3 == 0) block.push_back(static_cast<char>(x >> 33));
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s generate|backup|restore <a> <b>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "generate") return generate(argv[2], std::stoull(argv[3]));
  const auto start = std::chrono::steady_clock::now();
  if (mode == "backup") {
    fs::path source = argv[2];
    fs::create_directories(argv[3]);
    auto r = compress_and_encrypt_file(source, fs::path(argv[3]) / source.filename(), true, false, std::nullopt);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  } else if (mode == "restore") {
    BackupJob job;
    job.id = "bench";
    job.name = "bench";
    job.source_path = argv[3];
    job.destination_path = argv[2];
    NullEventSink events;
    auto r = run_restore(events, job, RestoreRequest{}, CancelToken{});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  } else {
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %.2f s\n", mode.c_str(), secs);
  return 0;
}
