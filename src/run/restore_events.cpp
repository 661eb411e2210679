#include "run/restore_events.h"

#include <algorithm>

namespace mossgrove {

using json = nlohmann::ordered_json;

namespace {

// current / total * 100, held to 0..255, cut toward zero; 0 for no files.
std::uint8_t restore_percentage(std::uint64_t current, std::uint64_t total) {
  if (total == 0) return 0;
  const double p = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

}  // namespace

json restore_progress_payload(const RestoreProgress& p) {
  return json{
      {"jobId", p.job_id},
      {"current", p.current},
      {"total", p.total},
      {"fileName", p.file_name},
      {"percentage", restore_percentage(p.current, p.total)},
      {"filesRestored", p.files_restored},
      {"filesSkipped", p.files_skipped},
      {"fileBytesDone", p.file_bytes_done},
      {"fileBytesTotal", p.file_bytes_total},
      {"bytesDone", p.bytes_done},
  };
}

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

void RestoreEventSender::cancelled(const std::string& job_id) { sink_.emit(kRestoreCancelledEvent, json(job_id)); }

void RestoreEventSender::completed(const RestoreSummary& summary) {
  sink_.emit(kRestoreCompleteEvent, restore_complete_payload(summary));
}

}  // namespace mossgrove
