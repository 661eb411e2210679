#pragma once

// The records the user sets up: the configuration, its jobs and their nested
// settings. Plain values: copies are independent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace mossgrove {

enum class ScheduleType { Daily, Weekly, Monthly };

struct Schedule {
  bool enabled = false;
  ScheduleType schedule_type = ScheduleType::Daily;
  std::string time = "02:00";
  std::vector<std::uint8_t> days;
  std::optional<std::uint8_t> day_of_month;

  bool operator==(const Schedule&) const = default;
};

Schedule default_schedule();

enum class CloudProvider { GoogleDrive, OneDrive, Dropbox };

struct CloudDestination {
  std::string id;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string name;
  bool enabled = true;
  std::string folder_path;
  std::string refresh_token;

  bool operator==(const CloudDestination&) const = default;
};

struct CloudCredentials {
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;

  bool operator==(const CloudCredentials&) const = default;
};

struct VersioningSettings {
  bool enabled = false;
  std::uint32_t max_versions = 5;

  bool operator==(const VersioningSettings&) const = default;
};

struct BackupJob {
  std::string id;
  std::string name;
  std::string source_path;
  std::optional<std::string> destination_path;
  VersioningSettings versioning;
  std::optional<std::string> last_backup;
  bool enabled = true;
  bool auto_sync = false;
  std::uint32_t sync_delay_secs = 30;
  std::optional<std::string> last_backup_type;
  std::optional<std::string> last_auto_sync;
  std::vector<std::string> exclusion_patterns;
  Schedule schedule = default_schedule();
  std::optional<std::string> last_scheduled_run;
  std::vector<CloudDestination> cloud_destinations;
  bool compression = false;
  bool encryption_enabled = false;
  std::optional<std::string> encryption_password_hash;
  bool verify_after_backup = false;
  bool auto_backup_on_connect = false;

  bool operator==(const BackupJob&) const = default;
};

struct AppConfig {
  std::uint32_t version = 3;
  std::vector<BackupJob> jobs;
  CloudCredentials cloud_credentials;
  bool desktop_notifications = true;
  std::optional<std::uint32_t> upload_speed_limit_kbps;
  bool ransomware_protection = true;

  bool operator==(const AppConfig&) const = default;
};

// The text forms "daily", "weekly", "monthly".
const char* schedule_type_text(ScheduleType t);
// The text forms "GoogleDrive", "OneDrive", "Dropbox".
const char* cloud_provider_text(CloudProvider p);

// The text forms in the order of the values; the readers list them in this
// order when a text matches none.
inline constexpr std::string_view kScheduleTypeTexts[] = {"daily", "weekly", "monthly"};
inline constexpr std::string_view kCloudProviderTexts[] = {"GoogleDrive", "OneDrive", "Dropbox"};

// Text to value, byte for byte; none for any other text.
std::optional<ScheduleType> schedule_type_from_text(std::string_view text);
std::optional<CloudProvider> cloud_provider_from_text(std::string_view text);

// ---- Reading the configuration text -------------------------------------
//
// The configuration file is read by the strict record reader: each record
// from an object or from an array of its fields, duplicate keys refused,
// unknown keys skipped, missing keys given the values of the struct
// defaults above (only `id`, `name`, `source_path`, `version`, `jobs`, both
// `VersioningSettings` fields, the first four `Schedule` fields and all six
// `CloudDestination` fields are required).

// The whole configuration text: the record, then only white space. Gives the
// reader's error text (with line and column) on any fault.
Result<AppConfig> deserialize_app_config(std::string_view text);

// One record at the reader's current place: the element readers of lists and
// the readers of nested records, also for other files that embed them.
Status read_value(JsonReader& in, AppConfig& v);
Status read_value(JsonReader& in, BackupJob& v);
Status read_value(JsonReader& in, VersioningSettings& v);
Status read_value(JsonReader& in, Schedule& v);
Status read_value(JsonReader& in, ScheduleType& v);
Status read_value(JsonReader& in, CloudDestination& v);
Status read_value(JsonReader& in, CloudProvider& v);
Status read_value(JsonReader& in, CloudCredentials& v);

// The destination rule: null, or a string that is empty or only Unicode
// White_Space, gives none; any other string is kept exactly as read, its
// surrounding white space included.
Status read_optional_nonblank_text(JsonReader& in, std::optional<std::string>& out);
// The same rule on an already read string.
std::optional<std::string> nonblank_text(std::string text);

// The 20 fields of a job, in declaration order.
enum class BackupJobField {
  Id,
  Name,
  SourcePath,
  DestinationPath,
  Versioning,
  LastBackup,
  Enabled,
  AutoSync,
  SyncDelaySecs,
  LastBackupType,
  LastAutoSync,
  ExclusionPatterns,
  Schedule,
  LastScheduledRun,
  CloudDestinations,
  Compression,
  EncryptionEnabled,
  EncryptionPasswordHash,
  VerifyAfterBackup,
  AutoBackupOnConnect,
};

// The field a key names (exact, case-sensitive, snake_case only), or none.
std::optional<BackupJobField> backup_job_field_from_text(std::string_view key);

// The field tables of the records, shared with the readers of command
// arguments so that both know the same keys, aliases and required fields.
const JsonRecord<AppConfig>& app_config_record();
const JsonRecord<BackupJob>& backup_job_record();
const JsonRecord<VersioningSettings>& versioning_settings_record();
const JsonRecord<Schedule>& schedule_record();
const JsonRecord<CloudDestination>& cloud_destination_record();
const JsonRecord<CloudCredentials>& cloud_credentials_record();

// ---- Writing --------------------------------------------------------------
//
// Every key is written, in declaration order; none is written as null. The
// same writers serve the pretty layout of the configuration file and the
// compact layout of command results.

void write_value(JsonWriter& w, const AppConfig& v);
void write_value(JsonWriter& w, const BackupJob& v);
void write_value(JsonWriter& w, const VersioningSettings& v);
void write_value(JsonWriter& w, const Schedule& v);
void write_value(JsonWriter& w, ScheduleType v);
void write_value(JsonWriter& w, const CloudDestination& v);
void write_value(JsonWriter& w, CloudProvider v);
void write_value(JsonWriter& w, const CloudCredentials& v);

// The text of the configuration file: pretty, two spaces of indentation, no
// line break after the closing brace.
std::string serialize_app_config_pretty(const AppConfig& config);

// Command results, compact.
std::string backup_job_to_compact_json(const BackupJob& job);
// An array of the jobs in order ("[]" when there are none).
std::string backup_jobs_to_compact_json(const std::vector<BackupJob>& jobs);
std::string cloud_credentials_to_compact_json(const CloudCredentials& credentials);

}  // namespace mossgrove
