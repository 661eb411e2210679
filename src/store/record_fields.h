/*
 * Lists, for each record, its members in a fixed order, each with its key, whether the key must be
 * present, and a second accepted key if there is one. A `visit` holds no logic of its own: it
 * calls the visitor once per field, and the visitor's `field` or `special` decides what comes of
 * it, such as an entry in a table of readers. The order of the calls is part of the format,
 * because a record given as an array is read by position and tables made from one list are matched
 * by index.
 */
#pragma once

// The one field list of each configuration record (see store/field_list.h).
// The strict reader of the files, the writer of both layouts and the reader
// of command arguments are all made from it, so a field is added in one
// place. A special field's `Rule` also has
// `Rule::from_value(const nlohmann::json&, R&)`, its reader of arguments.

#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/config_records.h"
#include "store/field_list.h"

namespace mossgrove::record_fields {

// The job's destination: null, or text that is empty or only white space,
// reads as none.
struct Destination {
  // Fills the job straight from the text reader, while `from_value` does the same from a parsed
  // value; the two have to agree on what counts as no destination.
  static Status read(JsonReader& in, BackupJob& job);
  // Its signature has to stay that of the other value readers of a job, since its address goes
  // into the same table as theirs.
  static Status from_value(const nlohmann::json& v, BackupJob& job);
};

template <>
struct Fields<VersioningSettings> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = VersioningSettings;
    // With both keys required, an object that gives only one of them is refused rather than
    // completed from defaults.
    v.template field<&R::enabled>("enabled", kRequired, {});
    v.template field<&R::max_versions>("max_versions", kRequired, {});
  }
};

// The page writes the camelCase forms; both fill the same field.
template <>
struct Fields<Schedule> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = Schedule;
    v.template field<&R::enabled>("enabled", kRequired, {});
    v.template field<&R::schedule_type>("schedule_type", kRequired, "scheduleType");
    v.template field<&R::time>("time", kRequired, {});
    v.template field<&R::days>("days", kRequired, {});
    // Both key forms lead to this one entry, so an object that carries `day_of_month` and
    // `dayOfMonth` together is refused as a duplicate. Without either, the member keeps the value
    // it had before the read.
    v.template field<&R::day_of_month>("day_of_month", kOptional, "dayOfMonth");
  }
};

// Every key is required, so a destination without, say, `refresh_token` is refused, and the value
// reader then refuses the whole job that holds it.
template <>
struct Fields<CloudDestination> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = CloudDestination;
    v.template field<&R::id>("id", kRequired, {});
    v.template field<&R::provider>("provider", kRequired, {});
    v.template field<&R::name>("name", kRequired, {});
    v.template field<&R::enabled>("enabled", kRequired, {});
    v.template field<&R::folder_path>("folder_path", kRequired, {});
    v.template field<&R::refresh_token>("refresh_token", kRequired, {});
  }
};

template <>
struct Fields<CloudCredentials> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = CloudCredentials;
    v.template field<&R::google_client_id>("google_client_id", kOptional, {});
    v.template field<&R::google_client_secret>("google_client_secret", kOptional, {});
  }
};

template <>
struct Fields<BackupJob> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = BackupJob;
    // Only these first three keys are required.
    v.template field<&R::id>("id", kRequired, {});
    v.template field<&R::name>("name", kRequired, {});
    v.template field<&R::source_path>("source_path", kRequired, {});
    // An ordinary optional text field would keep a string of spaces as a path; the rule turns it
    // into none.
    v.template special<&R::destination_path, Destination>("destination_path", kOptional);
    v.template field<&R::versioning>("versioning", kOptional, {});
    v.template field<&R::last_backup>("last_backup", kOptional, {});
    v.template field<&R::enabled>("enabled", kOptional, {});
    v.template field<&R::auto_sync>("auto_sync", kOptional, {});
    v.template field<&R::sync_delay_secs>("sync_delay_secs", kOptional, {});
    v.template field<&R::last_backup_type>("last_backup_type", kOptional, {});
    v.template field<&R::last_auto_sync>("last_auto_sync", kOptional, {});
    v.template field<&R::exclusion_patterns>("exclusion_patterns", kOptional, {});
    v.template field<&R::schedule>("schedule", kOptional, {});
    v.template field<&R::last_scheduled_run>("last_scheduled_run", kOptional, {});
    v.template field<&R::cloud_destinations>("cloud_destinations", kOptional, {});
    v.template field<&R::compression>("compression", kOptional, {});
    v.template field<&R::encryption_enabled>("encryption_enabled", kOptional, {});
    v.template field<&R::encryption_password_hash>("encryption_password_hash", kOptional, {});
    v.template field<&R::verify_after_backup>("verify_after_backup", kOptional, {});
    v.template field<&R::auto_backup_on_connect>("auto_backup_on_connect", kOptional, {});
  }
};

template <>
struct Fields<AppConfig> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = AppConfig;
    // A configuration has to name its version and its jobs, even if the list of jobs is empty; the
    // settings below may be left out.
    v.template field<&R::version>("version", kRequired, {});
    v.template field<&R::jobs>("jobs", kRequired, {});
    v.template field<&R::cloud_credentials>("cloud_credentials", kOptional, {});
    v.template field<&R::desktop_notifications>("desktop_notifications", kOptional, {});
    v.template field<&R::upload_speed_limit_kbps>("upload_speed_limit_kbps", kOptional, {});
    v.template field<&R::ransomware_protection>("ransomware_protection", kOptional, {});
  }
};

}  // namespace mossgrove::record_fields
