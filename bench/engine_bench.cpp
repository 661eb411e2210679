// Driver for bench/engine_bench.sh: prepares manifests for a dataset and
// times the verification and the estimate on it.
//
//   engine_bench hash-manifest DIR        manifest with hashes of every file in DIR, saved in DIR
//   engine_bench meta-manifest SRC DEST   manifest of SRC's sizes and times, saved in DEST
//   engine_bench verify DIR               time of a verification of DIR
//   engine_bench estimate SRC DEST [default-patterns]
//                                         time of an estimate of SRC against DEST's manifest

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/estimate.h"
#include "engine/source_walk.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/verification.h"
#include "run/verification_events.h"

using namespace mossgrove;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage() {
  std::fprintf(stderr, "usage: engine_bench hash-manifest DIR | meta-manifest SRC DEST | verify DIR | "
                       "estimate SRC DEST [default-patterns]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  if (cmd == "hash-manifest") {
    const fs::path dir = argv[2];
    BackupManifest m;
    for (const auto& f : collect_source_files(dir, ExclusionMatcher{})) {
      if (f.relative_path() == MANIFEST_FILE_NAME) continue;
      auto e = manifest_entry_for_file(f.full_path());
      auto h = hash_file_blake3(f.full_path());
      if (!e || !h) return 1;
      e->blake3 = *h;
      m[paths::relative_key(f.relative_path())] = *e;
    }
    save_manifest(dir, m);
    std::printf("%zu entries\n", m.size());
    return 0;
  }
  if (cmd == "meta-manifest" && argc >= 4) {
    BackupManifest m;
    for (const auto& f : collect_source_files(argv[2], ExclusionMatcher{})) {
      auto e = manifest_entry_for_file(f.full_path());
      if (!e) return 1;
      m[paths::relative_key(f.relative_path())] = *e;
    }
    save_manifest(argv[3], m);
    std::printf("%zu entries\n", m.size());
    return 0;
  }
  if (cmd == "verify") {
    NullEventSink sink;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_verification(sink, "bench", argv[2], CancelToken{});
    const double s = seconds_since(t0);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    std::printf("%.3f %llu %llu\n", s, static_cast<unsigned long long>(r->total),
                static_cast<unsigned long long>(r->verified_ok));
    return r->verified_ok == r->total ? 0 : 1;
  }
  if (cmd == "estimate" && argc >= 4) {
    std::vector<std::string> patterns;
    if (argc >= 5 && std::strcmp(argv[4], "default-patterns") == 0)
      patterns = {"*.tmp", "*.log", "node_modules", "**/.git", "target", ".next", ".turbo", "dist"};
    const auto t0 = std::chrono::steady_clock::now();
    auto e = compute_backup_estimate(argv[2], fs::path(argv[3]), patterns);
    const double s = seconds_since(t0);
    if (!e) return 1;
    std::printf("%.3f %llu %llu\n", s, static_cast<unsigned long long>(e->total_files),
                static_cast<unsigned long long>(e->files_to_copy));
    return 0;
  }
  return usage();
}
