/*
 * Turns the structs of a backup run into the JSON objects that are sent to the page. Keys come out
 * in the order they are assigned, because the ordered json type keeps insertion order, so moving
 * an assignment changes the payload. Optional values are left out when unset, not sent as null.
 */
#include "run/backup_events.h"

#include <algorithm>

namespace mossgrove {

using json = nlohmann::ordered_json;

std::uint8_t progress_percentage(std::uint64_t current, std::uint64_t total) {
  double p = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  // A total of 0 gives NaN or infinity; neither is sent by a run, but the
  // clamp keeps the value defined.
  if (!(p >= 0.0)) return 0;
  // The limit comes before the cast because converting a double beyond the target's range is
  // undefined in C++. 2 of 3 gives 66.67 and is sent as 66; 3 of 1 gives 300 and is sent as 255.
  return static_cast<std::uint8_t>(std::min(p, 255.0));
}

json progress_payload(const BackupProgress& p) {
  json out = json::object();
  out["jobId"] = p.job_id;
  out["current"] = p.current;
  out["total"] = p.total;
  out["fileName"] = p.file_name;
  out["percentage"] = progress_percentage(p.current, p.total);
  out["filesCopied"] = p.files_copied;
  out["filesSkipped"] = p.files_skipped;
  if (p.bytes) {
    out["fileBytesDone"] = p.bytes->file_done;
    out["fileBytesTotal"] = p.bytes->file_total;
    out["bytesDone"] = p.bytes->done;
    if (p.bytes->total) out["bytesTotal"] = *p.bytes->total;
  }
  // Tests presence, not value: a count of 0 is still sent, which tells the page that no copy is
  // left.
  if (p.finishing) out["finishing"] = *p.finishing;
  return out;
}

json complete_payload(const BackupComplete& c) {
  json out = json::object();
  out["jobId"] = c.job_id;
  out["status"] = c.status;
  out["filesCopied"] = c.files_copied;
  out["filesSkipped"] = c.files_skipped;
  out["errorsCount"] = c.errors_count;
  out["errorMessages"] = c.error_messages;
  out["cloudFilesUploaded"] = c.cloud_files_uploaded;
  out["bytesCopied"] = c.bytes_copied;
  // Sent only when true, so a missing key means false.
  if (c.late_cancel) out["lateCancel"] = true;
  return out;
}

json to_json(const BackupEstimate& e) {
  json j;
  j["totalFiles"] = e.total_files;
  j["totalBytes"] = e.total_bytes;
  j["filesToCopy"] = e.files_to_copy;
  j["bytesToCopy"] = e.bytes_to_copy;
  return j;
}

json warning_payload(const std::string& job_id, const std::string& message) {
  json out = json::object();
  out["jobId"] = job_id;
  out["message"] = message;
  return out;
}

json ransomware_warning_payload(const std::string& job_id, const RansomwareScanResult& scan) {
  json out = json::object();
  out["jobId"] = job_id;
  out["reasons"] = scan.reasons;
  out["riskLevel"] = scan.risk_level;
  out["suspiciousFiles"] = scan.suspicious_files;
  return out;
}

}  // namespace mossgrove
