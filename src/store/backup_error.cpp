/*
 * Builds the "backup-error" payload and turns it into JSON: each factory fixes the type and
 * severity, so callers supply just the job, message and, for a copy, the path.
 */
#include "store/backup_error.h"

namespace mossgrove {

BackupError BackupError::file_copy(std::string job_id, std::string file_path, std::string message) {
  return {std::move(job_id), "file_copy", std::move(file_path), std::move(message), "warning"};
}

BackupError BackupError::io(std::string job_id, std::string message) {
  return {std::move(job_id), "io", std::nullopt, std::move(message), "error"};
}

nlohmann::ordered_json BackupError::to_json() const {
  nlohmann::ordered_json j;
  j["jobId"] = job_id;
  j["errorType"] = error_type;
  // Without a path the key is still written, as null.
  j["filePath"] = file_path ? nlohmann::ordered_json(*file_path) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  j["severity"] = severity;
  return j;
}

}  // namespace mossgrove
