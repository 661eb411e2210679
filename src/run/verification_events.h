#pragma once
// The event a verification sends to the page and the verification's answer.
// The page relies on the names and the key order.
#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/verification.h"
#include "support/events.h"

namespace mossgrove {

inline constexpr const char* kVerificationProgressEvent = "verification-progress";

// jobId, current, total, percentage, fileName.
nlohmann::ordered_json verification_progress_payload(const VerificationProgress& progress);

// The compact result form: total, verifiedOk, mismatched, missing, skipped,
// mismatchedFiles, missingFiles, durationSecs, incomplete.
nlohmann::ordered_json to_json(const VerificationResult& result);

// Sends what a verification tells as the page's events.
class VerificationEventSender final : public VerificationEvents {
 public:
  explicit VerificationEventSender(EventSink& sink) : sink_(sink) {}
  void progress(const VerificationProgress& progress) override;

 private:
  EventSink& sink_;
};

// run_verification with its events sent to `events`, of a backup folder
// named by its path or one the caller opened.
inline Result<VerificationResult> run_verification(EventSink& events, const std::string& job_id,
                                                   const std::filesystem::path& destination, CancelToken cancel,
                                                   std::size_t workers = 0) {
  VerificationEventSender sender(events);
  return run_verification(sender, job_id, destination, std::move(cancel), workers);
}
inline Result<VerificationResult> run_verification(EventSink& events, const std::string& job_id,
                                                   const OpenBackupFolder& folder, CancelToken cancel,
                                                   std::size_t workers = 0) {
  VerificationEventSender sender(events);
  return run_verification(sender, job_id, folder, std::move(cancel), workers);
}

}  // namespace mossgrove
