#include "run/manifest_saves.h"

#include <string>
#include <string_view>
#include <unordered_set>

namespace mossgrove {

namespace {

// How often the manifest is saved during a run, so that the work of a run
// that is killed still counts: whichever comes first. A save of a large
// manifest (and the flush before it) takes a while; the run never spends
// more than about a tenth of its time saving, or each save of a manifest
// that grows with the run would make the whole run cost its square.
constexpr std::chrono::seconds kManifestSaveInterval{5};
constexpr std::uint64_t kManifestSaveEvery = 2000;
constexpr int kManifestSaveCostShare = 10;

}  // namespace

bool ManifestSaves::due() const {
  if (since_save_ == 0) return false;
  const auto since = std::chrono::steady_clock::now() - last_save_;
  if (since < kManifestSaveCostShare * save_cost_) return false;
  if (since_save_ < kManifestSaveEvery && since < kManifestSaveInterval) return false;
  return true;
}

Status ManifestSaves::save(BackupManifest& manifest, bool finished, const std::vector<SourceFile>& files,
                           const std::deque<std::size_t>& in_work) {
  const auto started = std::chrono::steady_clock::now();
  // Every copy the manifest is about to name is on the disk first, so a
  // crash never leaves a manifest calling a lost copy current: one syncfs
  // writes out the copies and their folders, then the manifest's own fsync
  // (of its file and folder, on the same file system) makes the device flush
  // its cache, which syncfs alone does not do on a FUSE drive. Never an fsync
  // per copy: there each one is a flush of the whole device.
  if (since_save_ > 0) {
    if (auto s = destination_.flush(); !s) return fail("Failed to flush the backup folder: " + s.error());
  }
  since_save_ = 0;
  manifest.set_incomplete(!finished);
  // A file a worker is writing may have its old copy half replaced: the
  // saved manifest leaves it out, and the run after a crash looks at it
  // afresh. Its entry comes back for the rest of this run.
  std::unordered_set<std::string_view> held;
  for (const std::size_t index : in_work) held.insert(files[index].key());
  auto saved = save_manifest(destination_.path(), manifest, [&](std::string_view key) { return held.contains(key); });
  last_save_ = std::chrono::steady_clock::now();
  save_cost_ = last_save_ - started;

  return saved;
}

}  // namespace mossgrove
