#pragma once
// The events a backup run sends to the page, and their payloads, and the
// answer of a backup's estimate. The page relies on the names, the key order
// and the "☁ " that marks a cloud upload in a progress event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/events.h"
#include "engine/estimate.h"
#include "engine/ransomware.h"

namespace mossgrove {

inline constexpr const char* kBackupProgressEvent = "backup-progress";
inline constexpr const char* kBackupCompleteEvent = "backup-complete";
inline constexpr const char* kBackupErrorEvent = "backup-error";
inline constexpr const char* kBackupWarningEvent = "backup-warning";
inline constexpr const char* kBackupCancelledEvent = "backup-cancelled";
inline constexpr const char* kRansomwareWarningEvent = "ransomware-warning";

// The mark before a cloud file's name in a progress event: U+2601 and a blank.
inline constexpr const char* kCloudProgressMark = "\u2601 ";

// current / total * 100 in double precision, held to 0..255, cut toward zero;
// the one rule of every progress event (backup, restore, verification).
std::uint8_t progress_percentage(std::uint64_t current, std::uint64_t total);

// Bytes of the current file and of the whole run (all the files collected,
// by the sizes the walk read).
struct ByteProgress {
  std::uint64_t file_done = 0;
  std::uint64_t file_total = 0;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

struct BackupProgress {
  std::string job_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string file_name;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::optional<ByteProgress> bytes;
  // After a cancel: the files still being copied, which the run finishes
  // before it ends.
  std::optional<std::uint64_t> finishing;
};
// jobId, current, total, fileName, percentage, filesCopied, filesSkipped,
// then with bytes: fileBytesDone, fileBytesTotal, bytesDone and, where known,
// bytesTotal; then, after a cancel, finishing.
nlohmann::ordered_json progress_payload(const BackupProgress& progress);

struct BackupComplete {
  std::string job_id;
  std::string status;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
  std::vector<std::string> error_messages;
  std::uint64_t cloud_files_uploaded = 0;
  // Sizes of the files copied to the destination folder.
  std::uint64_t bytes_copied = 0;
  // The run completed although cancelled: the cancel came after its last
  // files had started.
  bool late_cancel = false;
};
// jobId, status, filesCopied, filesSkipped, errorsCount, errorMessages,
// cloudFilesUploaded, bytesCopied, then lateCancel (true) for such a run.
nlohmann::ordered_json complete_payload(const BackupComplete& complete);

// The estimate's answer:
// {"totalFiles":..,"totalBytes":..,"filesToCopy":..,"bytesToCopy":..}
nlohmann::ordered_json to_json(const BackupEstimate& estimate);

// jobId, message.
nlohmann::ordered_json warning_payload(const std::string& job_id, const std::string& message);

// jobId, reasons, riskLevel, suspiciousFiles (sorted by key, as the page reads it).
nlohmann::ordered_json ransomware_warning_payload(const std::string& job_id, const RansomwareScanResult& scan);

}  // namespace mossgrove
