#include "store/config_records.h"

#include "support/text.h"

namespace mossgrove {

Schedule default_schedule() { return Schedule{}; }

const char* schedule_type_text(ScheduleType t) {
  switch (t) {
    case ScheduleType::Daily: return "daily";
    case ScheduleType::Weekly: return "weekly";
    case ScheduleType::Monthly: return "monthly";
  }
  return "daily";
}

const char* cloud_provider_text(CloudProvider p) {
  switch (p) {
    case CloudProvider::GoogleDrive: return "GoogleDrive";
    case CloudProvider::OneDrive: return "OneDrive";
    case CloudProvider::Dropbox: return "Dropbox";
  }
  return "GoogleDrive";
}

std::optional<ScheduleType> schedule_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kScheduleTypeTexts); ++i)
    if (kScheduleTypeTexts[i] == text) return static_cast<ScheduleType>(i);
  return std::nullopt;
}

std::optional<CloudProvider> cloud_provider_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kCloudProviderTexts); ++i)
    if (kCloudProviderTexts[i] == text) return static_cast<CloudProvider>(i);
  return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------

std::optional<std::string> nonblank_text(std::string text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}

Status read_optional_nonblank_text(JsonReader& in, std::optional<std::string>& out) {
  if (in.peek() == JsonReader::Kind::Null) {
    out.reset();
    return in.read_null();
  }
  std::string text;
  if (auto st = in.read_string(text); !st) return st;
  out = nonblank_text(std::move(text));
  return {};
}

Status read_value(JsonReader& in, ScheduleType& v) {
  auto i = read_json_variant(in, kScheduleTypeTexts);
  if (!i) return fail(std::move(i.error()));
  v = static_cast<ScheduleType>(*i);
  return {};
}

Status read_value(JsonReader& in, CloudProvider& v) {
  auto i = read_json_variant(in, kCloudProviderTexts);
  if (!i) return fail(std::move(i.error()));
  v = static_cast<CloudProvider>(*i);
  return {};
}

namespace {

Status read_destination(JsonReader& in, BackupJob& job) {
  return read_optional_nonblank_text(in, job.destination_path);
}

constexpr JsonField<VersioningSettings> kVersioningFields[] = {
    json_required<&VersioningSettings::enabled>("enabled"),
    json_required<&VersioningSettings::max_versions>("max_versions"),
};
constexpr JsonRecord<VersioningSettings> kVersioning{"VersioningSettings", kVersioningFields};

// The page writes the camelCase forms; both fill the same field.
constexpr JsonField<Schedule> kScheduleFields[] = {
    json_required<&Schedule::enabled>("enabled"),
    json_required<&Schedule::schedule_type>("schedule_type").with_alias("scheduleType"),
    json_required<&Schedule::time>("time"),
    json_required<&Schedule::days>("days"),
    json_default<&Schedule::day_of_month>("day_of_month").with_alias("dayOfMonth"),
};
// An object may leave out day_of_month; the array form needs all five.
constexpr JsonRecord<Schedule> kSchedule{"Schedule", kScheduleFields, 5};

constexpr JsonField<CloudDestination> kDestinationFields[] = {
    json_required<&CloudDestination::id>("id"),
    json_required<&CloudDestination::provider>("provider"),
    json_required<&CloudDestination::name>("name"),
    json_required<&CloudDestination::enabled>("enabled"),
    json_required<&CloudDestination::folder_path>("folder_path"),
    json_required<&CloudDestination::refresh_token>("refresh_token"),
};
constexpr JsonRecord<CloudDestination> kDestination{"CloudDestination", kDestinationFields};

constexpr JsonField<CloudCredentials> kCredentialsFields[] = {
    json_default<&CloudCredentials::google_client_id>("google_client_id"),
    json_default<&CloudCredentials::google_client_secret>("google_client_secret"),
};
constexpr JsonRecord<CloudCredentials> kCredentials{"CloudCredentials", kCredentialsFields};

constexpr JsonField<BackupJob> kJobFields[] = {
    json_required<&BackupJob::id>("id"),
    json_required<&BackupJob::name>("name"),
    json_required<&BackupJob::source_path>("source_path"),
    {"destination_path", {}, false, &read_destination},
    json_default<&BackupJob::versioning>("versioning"),
    json_default<&BackupJob::last_backup>("last_backup"),
    json_default<&BackupJob::enabled>("enabled"),
    json_default<&BackupJob::auto_sync>("auto_sync"),
    json_default<&BackupJob::sync_delay_secs>("sync_delay_secs"),
    json_default<&BackupJob::last_backup_type>("last_backup_type"),
    json_default<&BackupJob::last_auto_sync>("last_auto_sync"),
    json_default<&BackupJob::exclusion_patterns>("exclusion_patterns"),
    json_default<&BackupJob::schedule>("schedule"),
    json_default<&BackupJob::last_scheduled_run>("last_scheduled_run"),
    json_default<&BackupJob::cloud_destinations>("cloud_destinations"),
    json_default<&BackupJob::compression>("compression"),
    json_default<&BackupJob::encryption_enabled>("encryption_enabled"),
    json_default<&BackupJob::encryption_password_hash>("encryption_password_hash"),
    json_default<&BackupJob::verify_after_backup>("verify_after_backup"),
    json_default<&BackupJob::auto_backup_on_connect>("auto_backup_on_connect"),
};
constexpr JsonRecord<BackupJob> kJob{"BackupJob", kJobFields};
static_assert(std::size(kJobFields) == static_cast<std::size_t>(BackupJobField::AutoBackupOnConnect) + 1);

constexpr JsonField<AppConfig> kConfigFields[] = {
    json_required<&AppConfig::version>("version"),
    json_required<&AppConfig::jobs>("jobs"),
    json_default<&AppConfig::cloud_credentials>("cloud_credentials"),
    json_default<&AppConfig::desktop_notifications>("desktop_notifications"),
    json_default<&AppConfig::upload_speed_limit_kbps>("upload_speed_limit_kbps"),
    json_default<&AppConfig::ransomware_protection>("ransomware_protection"),
};
constexpr JsonRecord<AppConfig> kConfig{"AppConfig", kConfigFields};

}  // namespace

const JsonRecord<AppConfig>& app_config_record() { return kConfig; }
const JsonRecord<BackupJob>& backup_job_record() { return kJob; }
const JsonRecord<VersioningSettings>& versioning_settings_record() { return kVersioning; }
const JsonRecord<Schedule>& schedule_record() { return kSchedule; }
const JsonRecord<CloudDestination>& cloud_destination_record() { return kDestination; }
const JsonRecord<CloudCredentials>& cloud_credentials_record() { return kCredentials; }

std::optional<BackupJobField> backup_job_field_from_text(std::string_view key) {
  const int i = find_json_field<BackupJob>(kJobFields, key);
  if (i < 0) return std::nullopt;
  return static_cast<BackupJobField>(i);
}

// Each reader starts from the record's values for missing keys.
Status read_value(JsonReader& in, VersioningSettings& v) {
  v = VersioningSettings{};
  return read_record(in, kVersioning, v);
}
Status read_value(JsonReader& in, Schedule& v) {
  v = default_schedule();
  return read_record(in, kSchedule, v);
}
Status read_value(JsonReader& in, CloudDestination& v) {
  v = CloudDestination{};
  return read_record(in, kDestination, v);
}
Status read_value(JsonReader& in, CloudCredentials& v) {
  v = CloudCredentials{};
  return read_record(in, kCredentials, v);
}
Status read_value(JsonReader& in, BackupJob& v) {
  v = BackupJob{};
  return read_record(in, kJob, v);
}
Status read_value(JsonReader& in, AppConfig& v) {
  v = AppConfig{};
  return read_record(in, kConfig, v);
}

Result<AppConfig> deserialize_app_config(std::string_view text) {
  JsonReader in(text);
  AppConfig config;
  if (auto st = read_value(in, config); !st) return fail(std::move(st.error()));
  if (auto st = in.finish(); !st) return fail(std::move(st.error()));
  return config;
}

// ---- Writing ----------------------------------------------------------------

void write_value(JsonWriter& w, ScheduleType v) { w.string(schedule_type_text(v)); }
void write_value(JsonWriter& w, CloudProvider v) { w.string(cloud_provider_text(v)); }

void write_value(JsonWriter& w, const VersioningSettings& v) {
  w.begin_object();
  w.member("enabled", v.enabled);
  w.member("max_versions", v.max_versions);
  w.end_object();
}

void write_value(JsonWriter& w, const Schedule& v) {
  w.begin_object();
  w.member("enabled", v.enabled);
  w.member("schedule_type", v.schedule_type);
  w.member("time", v.time);
  w.member("days", v.days);
  w.member("day_of_month", v.day_of_month);
  w.end_object();
}

void write_value(JsonWriter& w, const CloudDestination& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("provider", v.provider);
  w.member("name", v.name);
  w.member("enabled", v.enabled);
  w.member("folder_path", v.folder_path);
  w.member("refresh_token", v.refresh_token);
  w.end_object();
}

void write_value(JsonWriter& w, const CloudCredentials& v) {
  w.begin_object();
  w.member("google_client_id", v.google_client_id);
  w.member("google_client_secret", v.google_client_secret);
  w.end_object();
}

void write_value(JsonWriter& w, const BackupJob& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("name", v.name);
  w.member("source_path", v.source_path);
  w.member("destination_path", v.destination_path);
  w.member("versioning", v.versioning);
  w.member("last_backup", v.last_backup);
  w.member("enabled", v.enabled);
  w.member("auto_sync", v.auto_sync);
  w.member("sync_delay_secs", v.sync_delay_secs);
  w.member("last_backup_type", v.last_backup_type);
  w.member("last_auto_sync", v.last_auto_sync);
  w.member("exclusion_patterns", v.exclusion_patterns);
  w.member("schedule", v.schedule);
  w.member("last_scheduled_run", v.last_scheduled_run);
  w.member("cloud_destinations", v.cloud_destinations);
  w.member("compression", v.compression);
  w.member("encryption_enabled", v.encryption_enabled);
  w.member("encryption_password_hash", v.encryption_password_hash);
  w.member("verify_after_backup", v.verify_after_backup);
  w.member("auto_backup_on_connect", v.auto_backup_on_connect);
  w.end_object();
}

void write_value(JsonWriter& w, const AppConfig& v) {
  w.begin_object();
  w.member("version", v.version);
  w.member("jobs", v.jobs);
  w.member("cloud_credentials", v.cloud_credentials);
  w.member("desktop_notifications", v.desktop_notifications);
  w.member("upload_speed_limit_kbps", v.upload_speed_limit_kbps);
  w.member("ransomware_protection", v.ransomware_protection);
  w.end_object();
}

std::string serialize_app_config_pretty(const AppConfig& config) {
  return to_json_text(config, JsonLayout::Pretty);
}

std::string backup_job_to_compact_json(const BackupJob& job) {
  return to_json_text(job, JsonLayout::Compact);
}

std::string backup_jobs_to_compact_json(const std::vector<BackupJob>& jobs) {
  return to_json_text(jobs, JsonLayout::Compact);
}

std::string cloud_credentials_to_compact_json(const CloudCredentials& credentials) {
  return to_json_text(credentials, JsonLayout::Compact);
}

}  // namespace mossgrove
