/*
 * Nests the whole configuration in one value: AppConfig holds the jobs, and each BackupJob holds
 * its schedule, versioning settings and cloud destinations, so copying the top record takes the
 * whole tree along. The member initialisers are what a fresh record starts with, and an empty
 * optional stands for a value that is not set. The defaulted comparisons look at every field,
 * nested records included, so a new field takes part in equality without further code.
 */
#pragma once

// The records the user sets up: the configuration, its jobs and their nested
// settings. Plain values: copies are independent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // Empty when the job has no local folder: verify_backup then refuses, and list_backup_versions
  // answers an empty list.
  std::optional<std::string> destination_path;
  VersioningSettings versioning;
  std::optional<std::string> last_backup;
  bool enabled = true;
  bool auto_sync = false;
  // In seconds: start_all_watchers wraps the number in std::chrono::seconds for the watcher.
  std::uint32_t sync_delay_secs = 30;
  std::optional<std::string> last_backup_type;
  std::optional<std::string> last_auto_sync;
  std::vector<std::string> exclusion_patterns;
  Schedule schedule = default_schedule();
  std::optional<std::string> last_scheduled_run;
  std::vector<CloudDestination> cloud_destinations;
  bool compression = false;
  bool encryption_enabled = false;
  // The result of hash_encryption_password, not the password itself. While it is empty,
  // verify_encryption_password fails instead of answering false.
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
  // Empty when no limit is set, which get_upload_speed_limit reports as null.
  std::optional<std::uint32_t> upload_speed_limit_kbps;
  bool ransomware_protection = true;

  bool operator==(const AppConfig&) const = default;
};

// The text forms "daily", "weekly", "monthly".
const char* schedule_type_text(ScheduleType t);
// The text forms "GoogleDrive", "OneDrive", "Dropbox".
const char* cloud_provider_text(CloudProvider p);

}  // namespace mossgrove
