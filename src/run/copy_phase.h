#pragma once
// The local copy phase of a backup run: brings the destination folder up to
// date with the collected source files and writes the new manifest.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/estimate.h"
#include "engine/manifest.h"
#include "engine/source_walk.h"
#include "run/destination.h"
#include "run/run_types.h"
#include "support/events.h"
#include "support/runtime.h"

namespace mossgrove {

// What a copy phase copies: the collected source files, the destination's
// manifest as the run loaded it, and what the walk read. With
// `walk_stamps_current` the size and time the walk read of each file settle
// its change test; else each file is read here. `folders`: the source
// folders' bits and times as the walk read them, where it took them.
struct CopyPhaseInput {
  const std::vector<SourceFile>& files;
  BackupManifest old_manifest;
  bool walk_stamps_current = false;
  const SourceFolders* folders = nullptr;
};

// Copies what changed into `destination`, held and opened by the run. The
// manifest is saved every few seconds, at the end and when the token is
// found fired before a file (Cancelled), so the work of a run that stops
// early still counts; a failed save is an error of the run.
//
// Everything is written to the file system the destination was opened on.
// Once the folder no longer lies there (its drive was unplugged), the phase
// stops handing out files and ends with DestinationLost: nothing more is
// written, no folder is made again on the file system beneath, and the
// manifest is left as it was. A destination with no room (or quota) left
// ends the phase with DestinationFull and one error in the tally saying how
// much more is needed; what was copied is kept and the manifest saved. Once
// the files are written, the backup's folders get their source folders'
// bits (the owner keeping full access) and times.
PhaseEnd run_local_copy_phase(EventSink& events, const BackupRunOptions& options, Destination& destination,
                              const CancelToken& cancel, CopyPhaseInput input, BackupRunTally& tally);

// How many of `files` the local copy phase would copy into the destination as
// it stands, by the same tests: a file the manifest shows unchanged, or whose
// copy there already holds the file as it is now (left by a run that stopped
// before it recorded it, say), is not copied; a file that cannot be read or
// has a reserved name is an error, not a copy. The walk's stamps are used
// where it took them.
std::uint64_t count_files_to_copy(const BackupRunOptions& options, const std::vector<SourceFile>& files,
                                  const BackupManifest& manifest);

}  // namespace mossgrove
