/*
 * Picks the enabled destinations, in list order. The pointers lead into the caller's vector, so it
 * must stay alive and unchanged while they are used.
 */
#include "cloud_phase.h"
namespace mossgrove {
std::vector<const CloudDestination*> enabled_cloud_destinations(const std::vector<CloudDestination>& destinations) {
  std::vector<const CloudDestination*> out;
  for (const auto& d : destinations)
    if (d.enabled) out.push_back(&d);
  return out;
}
PhaseEnd run_cloud_phase(EventSink&, const BackupRunOptions&, const CancelToken&, const std::vector<SourceFile>&,
                         BackupRunTally&, const BackupCloudAccess&) { return PhaseEnd::Done; }
}
