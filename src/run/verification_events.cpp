#include "run/verification_events.h"

#include <algorithm>

namespace mossgrove {

using json = nlohmann::ordered_json;

namespace {

// current / total * 100, held to 0..255, cut toward zero.
std::uint8_t verification_percentage(std::uint64_t current, std::uint64_t total) {
  const double p = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

}  // namespace

json verification_progress_payload(const VerificationProgress& p) {
  json out;
  out["jobId"] = p.job_id;
  out["current"] = p.current;
  out["total"] = p.total;
  out["percentage"] = verification_percentage(p.current, p.total);
  out["fileName"] = p.file_name;
  return out;
}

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
