#pragma once

// Records read from command arguments: the page hands the core a job as an
// already parsed JSON value, not as text. These readers apply the keys,
// aliases, required fields, missing-key values, widths and destination rule
// of the configuration file's readers (they share its field tables), with the
// differences that a parsed value brings:
//   - an object's entries are visited in ascending byte order of their keys
//     (nlohmann::json keeps objects sorted) and a key repeated in the
//     command text has already been reduced to its last value; the only
//     duplicate left is the pair of key forms of a Schedule field;
//   - error texts carry no line and column;
//   - an enumeration given as an object is checked for having exactly one
//     key first, and a value that is neither a string nor an object is
//     reported as "string or map".

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/config_records.h"
#include "support/result.h"

namespace mossgrove {

Result<BackupJob> backup_job_from_value(const nlohmann::json& value);
Result<VersioningSettings> versioning_settings_from_value(const nlohmann::json& value);
Result<Schedule> schedule_from_value(const nlohmann::json& value);
Result<std::vector<CloudDestination>> cloud_destinations_from_value(const nlohmann::json& value);
Result<CloudDestination> cloud_destination_from_value(const nlohmann::json& value);
Result<ScheduleType> schedule_type_from_value(const nlohmann::json& value);
Result<CloudProvider> cloud_provider_from_value(const nlohmann::json& value);
// The destination rule: null or a blank string gives none.
Result<std::optional<std::string>> optional_nonblank_text_from_value(const nlohmann::json& value);

// Records as nlohmann values with their keys in declaration order, for
// results assembled from several parts. The text forms
// (backup_job_to_compact_json and friends) are the cheaper choice where the
// record is the whole result.
nlohmann::ordered_json backup_job_to_json(const BackupJob& job);
nlohmann::ordered_json cloud_credentials_to_json(const CloudCredentials& credentials);

}  // namespace mossgrove
