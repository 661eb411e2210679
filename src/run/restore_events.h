#pragma once
// The events a restore sends to the page, and their payloads. The page relies
// on the names and the key order.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/restore.h"
#include "support/events.h"

namespace mossgrove {

inline constexpr const char* kRestoreProgressEvent = "restore-progress";
inline constexpr const char* kRestoreCompleteEvent = "restore-complete";
// Its payload is the job id alone.
inline constexpr const char* kRestoreCancelledEvent = "restore-cancelled";

// jobId, current, total, fileName, percentage, filesRestored, filesSkipped,
// fileBytesDone, fileBytesTotal, bytesDone.
nlohmann::ordered_json restore_progress_payload(const RestoreProgress& progress);

// jobId, status, filesRestored, filesSkipped, errorsCount, errorMessages,
// filesDamaged, damagedFiles.
nlohmann::ordered_json restore_complete_payload(const RestoreSummary& summary);

// Sends what a restore tells as the page's events.
class RestoreEventSender final : public RestoreEvents {
 public:
  explicit RestoreEventSender(EventSink& sink) : sink_(sink) {}
  void progress(const RestoreProgress& progress) override;
  void cancelled(const std::string& job_id) override;
  void completed(const RestoreSummary& summary) override;

 private:
  EventSink& sink_;
};

// run_restore with its events sent to `events`, of a job's backup folder
// named by its path or one the caller checked, locked and opened.
inline Result<RestoreEnd> run_restore(EventSink& events, const BackupJob& job, const RestoreRequest& request,
                                      CancelToken cancel, std::size_t workers = 0) {
  RestoreEventSender sender(events);
  return run_restore(sender, job, request, std::move(cancel), workers);
}
inline Result<RestoreEnd> run_restore(EventSink& events, const BackupJob& job, const OpenBackupFolder& backup,
                                      const RestoreRequest& request, CancelToken cancel, std::size_t workers = 0) {
  RestoreEventSender sender(events);
  return run_restore(sender, job, backup, request, std::move(cancel), workers);
}

}  // namespace mossgrove
