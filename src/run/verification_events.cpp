/*
 * Emits a verification's progress as an event, while the final result only becomes JSON that is
 * returned, not sent. Keys keep the order of the assignments.
 */
#include "run/verification_events.h"

#include "run/backup_events.h"

namespace mossgrove {

using json = nlohmann::ordered_json;

json verification_progress_payload(const VerificationProgress& p) {
  json out;
  out["jobId"] = p.job_id;
  out["current"] = p.current;
  out["total"] = p.total;
  out["percentage"] = progress_percentage(p.current, p.total);
  out["fileName"] = p.file_name;
  return out;
}

// This takes one argument and returns the value, so it is not the two-argument hook nlohmann's
// implicit conversions look for; callers must call it by name.
json to_json(const VerificationResult& r) {
  json j;
  j["total"] = r.total;
  j["verifiedOk"] = r.verified_ok;
  j["mismatched"] = r.mismatched;
  j["missing"] = r.missing;
  j["skipped"] = r.skipped;
  j["mismatchedFiles"] = r.mismatched_files;
  j["missingFiles"] = r.missing_files;
  j["durationSecs"] = r.duration_secs;
  j["incomplete"] = r.incomplete;
  return j;
}

void VerificationEventSender::progress(const VerificationProgress& progress) {
  sink_.emit(kVerificationProgressEvent, verification_progress_payload(progress));
}

}  // namespace mossgrove
