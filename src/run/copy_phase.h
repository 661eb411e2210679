#pragma once
// The local copy phase of a backup run: brings the destination folder up to
// date with the collected source files and writes the new manifest.
#include <filesystem>
#include <vector>

#include "engine/estimate.h"
#include "engine/exclusion.h"
#include "engine/manifest.h"
#include "run/run_types.h"
#include "support/events.h"
#include "support/runtime.h"

namespace mossgrove {

// Copies what changed into options.destination_path; `old_manifest` is the
// destination's manifest as the run loaded it. `metadata`, when it holds an
// entry for every file, is what the run already read of the sources; else
// each file is read here. Cancelled when the token is found fired before a
// file; the run then reports the cancellation, and the old manifest stays as
// it was.
PhaseEnd run_local_copy_phase(EventSink& events, const BackupRunOptions& options, const CancelToken& cancel,
                              const std::vector<SourceFile>& files, const BackupManifest& old_manifest,
                              BackupRunTally& tally, const SourceMetadata* metadata = nullptr);

// Where the backup file writer will put a source file written to `target`:
// "<target>.zst" when it compresses it, else the target itself.
std::filesystem::path written_backup_path(const std::filesystem::path& source, const std::filesystem::path& target,
                                          bool compress);

}  // namespace mossgrove
