/*
 * Turns what a restore reports into JSON and emits it through the sink under the matching event
 * name. Each payload is an ordered_json, which keeps keys in insertion order, so reordering the
 * initializer lines changes what the page receives.
 */
#include "run/restore_events.h"

#include "run/backup_events.h"

namespace mossgrove {

using json = nlohmann::ordered_json;

json restore_progress_payload(const RestoreProgress& p) {
  return json{
      {"jobId", p.job_id},
      {"current", p.current},
      {"total", p.total},
      {"fileName", p.file_name},
      {"percentage", progress_percentage(p.current, p.total)},
      {"filesRestored", p.files_restored},
      {"filesSkipped", p.files_skipped},
      {"fileBytesDone", p.file_bytes_done},
      {"fileBytesTotal", p.file_bytes_total},
      {"bytesDone", p.bytes_done},
  };
}

// filesDamaged is taken from the length of damagedFiles, so two names give 2, while errorsCount is
// its own field and is not counted from errorMessages.
json restore_complete_payload(const RestoreSummary& s) {
  return json{
      {"jobId", s.job_id},
      {"status", s.status},
      {"filesRestored", s.files_restored},
      {"filesSkipped", s.files_skipped},
      {"errorsCount", s.errors_count},
      {"errorMessages", s.error_messages},
      {"filesDamaged", s.damaged_files.size()},
      {"damagedFiles", s.damaged_files},
  };
}

void RestoreEventSender::progress(const RestoreProgress& progress) {
  sink_.emit(kRestoreProgressEvent, restore_progress_payload(progress));
}

// The parentheses make the payload a bare JSON string; braces could wrap the id in a one-element
// array.
void RestoreEventSender::cancelled(const std::string& job_id) { sink_.emit(kRestoreCancelledEvent, json(job_id)); }

void RestoreEventSender::completed(const RestoreSummary& summary) {
  sink_.emit(kRestoreCompleteEvent, restore_complete_payload(summary));
}

}  // namespace mossgrove
