#pragma once
// When and how a copy phase saves its manifest: part-way every few seconds
// (or thousands of entries), so that the work of a run that is killed still
// counts, and once at the end. Every save flushes what the manifest is about
// to name first, and leaves out the files a worker is still writing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/manifest.h"
#include "engine/source_walk.h"
#include "run/destination.h"
#include "support/result.h"

namespace mossgrove {

class ManifestSaves {
 public:
  explicit ManifestSaves(Destination& destination) : destination_(destination) {}

  // An entry of the manifest changed since the last save.
  void note_change() { ++since_save_; }
  // Whether any entry changed since the last save.
  bool pending() const { return since_save_ > 0; }
  // Whether a save part-way is due now: something changed, and enough time
  // or entries went by since the last save, which the run never spends more
  // than a share of its time on.
  bool due() const;

  // Saves `manifest` into the destination. `finished`: the run's last save
  // after its last file; every other save marks the manifest as one of a run
  // that has not finished. `in_work`: positions in `files` of the files
  // handed to a worker whose outcome is not applied yet.
  Status save(BackupManifest& manifest, bool finished, const std::vector<SourceFile>& files,
              const std::deque<std::size_t>& in_work);

 private:
  Destination& destination_;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
  std::uint64_t since_save_ = 0;
  std::chrono::steady_clock::duration save_cost_{};  // how long the last save took
};

}  // namespace mossgrove
