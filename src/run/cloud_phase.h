#pragma once
// The cloud phase of a backup run: every collected file is offered to each
// enabled cloud destination; a file whose remote MD5 equals the local one is
// left alone, every other one is uploaded from the source.
#include <vector>

#include "engine/source_walk.h"
#include "run/run_types.h"
#include "support/events.h"
#include "support/runtime.h"

namespace mossgrove {

// The destinations whose `enabled` is set, in the job's order.
std::vector<const CloudDestination*> enabled_cloud_destinations(const std::vector<CloudDestination>& destinations);

// Serves every enabled destination in turn. Failures are counted into the
// tally and never stop the phase. Cancelled when the token is found fired
// before a file: the uploads stop there and no further destination is served.
PhaseEnd run_cloud_phase(EventSink& events, const BackupRunOptions& options, const CancelToken& cancel,
                         const std::vector<SourceFile>& files, BackupRunTally& tally,
                         const BackupCloudAccess& access);

}  // namespace mossgrove
