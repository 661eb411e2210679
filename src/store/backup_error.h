#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mossgrove {

// The payload of "backup-error": one file of a run that failed.
struct BackupError {
  std::string job_id;
  std::string error_type;  // "file_copy" or "io"
  std::optional<std::string> file_path;
  std::string message;
  std::string severity;  // "warning" or "error"

  static BackupError file_copy(std::string job_id, std::string file_path, std::string message);
  static BackupError io(std::string job_id, std::string message);

  nlohmann::ordered_json to_json() const;
};

}  // namespace mossgrove
