/*
 * Turns the configuration records into JSON text and back. Reader tables and writers both come
 * from the field list of each record, so a key is spelled once for both directions. Reading goes
 * from the whole text down to the nested records, and each struct is reset to its defaults before
 * its keys are applied; writing walks the same lists into a pretty or a compact layout. The tables
 * are constants that other code can borrow through the accessors.
 */
#include "store/config_records.h"

#include "store/record_fields.h"

#include "support/text.h"

namespace mossgrove {

// Takes the member defaults of the struct: disabled, daily at 02:00, no days and no day of the
// month. A new BackupJob starts with this schedule.
Schedule default_schedule() { return Schedule{}; }

// Gives the word that is written. The reader matches against kScheduleTypeTexts instead, so a new
// value needs the same word in both places, or a saved file could not be read back.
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
  // The index of the match is cast to the enum, so the text table must keep the order of the
  // enumerators: "weekly" sits at index 1 and gives Weekly.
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
    // Null clears what out held before, whereas a failed string read returns before out is
    // touched.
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

// A field reader in the Rule form of field_list.h: it gets the whole job rather than one member,
// so it picks destination_path itself.
Status record_fields::Destination::read(JsonReader& in, BackupJob& job) {
  return read_optional_nonblank_text(in, job.destination_path);
}

namespace {

using record_fields::reader_fields;

constexpr auto kVersioningFields = reader_fields<VersioningSettings>();
constexpr JsonRecord<VersioningSettings> kVersioning{"VersioningSettings", kVersioningFields};
constexpr auto kScheduleFields = reader_fields<Schedule>();
// An object may leave out day_of_month; the array form needs all five.
constexpr JsonRecord<Schedule> kSchedule{"Schedule", kScheduleFields, 5};
constexpr auto kDestinationFields = reader_fields<CloudDestination>();
constexpr JsonRecord<CloudDestination> kDestination{"CloudDestination", kDestinationFields};
constexpr auto kCredentialsFields = reader_fields<CloudCredentials>();
constexpr JsonRecord<CloudCredentials> kCredentials{"CloudCredentials", kCredentialsFields};
constexpr auto kJobFields = reader_fields<BackupJob>();
constexpr JsonRecord<BackupJob> kJob{"BackupJob", kJobFields};
// BackupJobField doubles as an index into this table: AutoBackupOnConnect is 19, so 20 entries are
// needed. Only the count is checked here; a new field must also go at the same position in both
// lists.
static_assert(std::size(kJobFields) == static_cast<std::size_t>(BackupJobField::AutoBackupOnConnect) + 1);
constexpr auto kConfigFields = reader_fields<AppConfig>();
constexpr JsonRecord<AppConfig> kConfig{"AppConfig", kConfigFields};

}  // namespace

const JsonRecord<AppConfig>& app_config_record() { return kConfig; }
const JsonRecord<BackupJob>& backup_job_record() { return kJob; }
const JsonRecord<VersioningSettings>& versioning_settings_record() { return kVersioning; }
const JsonRecord<Schedule>& schedule_record() { return kSchedule; }
const JsonRecord<CloudDestination>& cloud_destination_record() { return kDestination; }
const JsonRecord<CloudCredentials>& cloud_credentials_record() { return kCredentials; }

std::optional<BackupJobField> backup_job_field_from_text(std::string_view key) {
  // The position in the table is the enum value, so a key found at index 2 gives SourcePath; a
  // negative index means no such key.
  const int i = find_json_field<BackupJob>(kJobFields, key);
  if (i < 0) return std::nullopt;
  return static_cast<BackupJobField>(i);
}

namespace {

// Each reader starts from the record's values for missing keys (a fresh
// record, as default_schedule() and the others give it).
template <class T>
Status read_fresh(JsonReader& in, const JsonRecord<T>& record, T& v) {
  // Clears values left by an earlier use of v, which would otherwise stay where a key is missing.
  // The old contents are lost even if the read then fails.
  v = T{};
  return read_record(in, record, v);
}

}  // namespace

Status read_value(JsonReader& in, VersioningSettings& v) { return read_fresh(in, kVersioning, v); }
Status read_value(JsonReader& in, Schedule& v) { return read_fresh(in, kSchedule, v); }
Status read_value(JsonReader& in, CloudDestination& v) { return read_fresh(in, kDestination, v); }
Status read_value(JsonReader& in, CloudCredentials& v) { return read_fresh(in, kCredentials, v); }
Status read_value(JsonReader& in, BackupJob& v) { return read_fresh(in, kJob, v); }
Status read_value(JsonReader& in, AppConfig& v) { return read_fresh(in, kConfig, v); }

Result<AppConfig> deserialize_app_config(std::string_view text) {
  JsonReader in(text);
  AppConfig config;
  if (auto st = read_value(in, config); !st) return fail(std::move(st.error()));
  // The record may be complete while text still follows it; this call refuses that, so a config is
  // returned only when the whole text was good.
  if (auto st = in.finish(); !st) return fail(std::move(st.error()));
  return config;
}

// ---- Writing ----------------------------------------------------------------

void write_value(JsonWriter& w, ScheduleType v) { w.string(schedule_type_text(v)); }
void write_value(JsonWriter& w, CloudProvider v) { w.string(cloud_provider_text(v)); }

void write_value(JsonWriter& w, const VersioningSettings& v) { record_fields::write_fields(w, v); }
void write_value(JsonWriter& w, const Schedule& v) { record_fields::write_fields(w, v); }
void write_value(JsonWriter& w, const CloudDestination& v) { record_fields::write_fields(w, v); }
void write_value(JsonWriter& w, const CloudCredentials& v) { record_fields::write_fields(w, v); }
void write_value(JsonWriter& w, const BackupJob& v) { record_fields::write_fields(w, v); }
void write_value(JsonWriter& w, const AppConfig& v) { record_fields::write_fields(w, v); }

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
