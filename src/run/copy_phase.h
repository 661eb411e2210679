#pragma once
// The local copy phase of a backup run: brings the destination folder up to
// date with the collected source files and writes the new manifest.
#include <filesystem>
#include <vector>

#include "run/backup.h"
#include "support/events.h"
#include "engine/exclusion.h"
#include "support/runtime.h"

namespace mossgrove {

enum class PhaseEnd { Done, Cancelled };

// Copies what changed into options.destination_path. Cancelled when the token
// is found fired before a file; the run then reports the cancellation, and the
// old manifest stays as it was.
PhaseEnd run_local_copy_phase(EventSink& events, const BackupRunOptions& options, const CancelToken& cancel,
                              const std::vector<SourceFile>& files, BackupRunTally& tally);

// Where the backup file writer will put a source file written to `target`:
// "<target>.zst" when it compresses it, else the target itself.
std::filesystem::path written_backup_path(const std::filesystem::path& source, const std::filesystem::path& target,
                                          bool compress);

}  // namespace mossgrove
