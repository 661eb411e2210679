#pragma once

// Small helpers shared by the command bodies.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/config_records.h"
#include "support/result.h"

namespace mossgrove {

inline constexpr const char* kJobNotFound = "Job not found";

// The refusal of a job id that names no job.
inline Error job_not_found() { return Error(kJobNotFound, ErrorKind::NoSuchJob); }

// A JSON text written by a record writer, as a result value (key order kept).
inline nlohmann::ordered_json json_from_text(std::string_view text) { return nlohmann::ordered_json::parse(text); }

// The first job with that id, if any.
const BackupJob* find_job(const AppConfig& config, std::string_view job_id);
BackupJob* find_job(AppConfig& config, std::string_view job_id);

// The job with that id from a fresh load, or "Job not found".
Result<BackupJob> load_job(std::string_view job_id);

}  // namespace mossgrove
