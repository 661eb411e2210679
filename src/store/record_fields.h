#pragma once

// The one field list of each stored record, in declaration order. The strict
// reader of the files, the writer of both layouts and the reader of command
// arguments are all made from it, so a field is added in one place.
//
// `visit` calls, for every field, one of
//   v.template field<&R::member>(key, required, alias)
//   v.template special<&R::member, Rule>(key, required)
// where `alias` is a second accepted key form (empty for none) and `Rule` a
// type with the field's own readers: `Rule::read(JsonReader&, R&)` for the
// files and `Rule::from_value(const nlohmann::json&, R&)` for arguments.

#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/config_records.h"

namespace mossgrove::record_fields {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// The job's destination: null, or text that is empty or only white space,
// reads as none.
struct Destination {
  static Status read(JsonReader& in, BackupJob& job);
  static Status from_value(const nlohmann::json& v, BackupJob& job);
};

template <class R>
struct Fields;

template <>
struct Fields<VersioningSettings> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = VersioningSettings;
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
    v.template field<&R::day_of_month>("day_of_month", kOptional, "dayOfMonth");
  }
};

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
    v.template field<&R::id>("id", kRequired, {});
    v.template field<&R::name>("name", kRequired, {});
    v.template field<&R::source_path>("source_path", kRequired, {});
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
    v.template field<&R::version>("version", kRequired, {});
    v.template field<&R::jobs>("jobs", kRequired, {});
    v.template field<&R::cloud_credentials>("cloud_credentials", kOptional, {});
    v.template field<&R::desktop_notifications>("desktop_notifications", kOptional, {});
    v.template field<&R::upload_speed_limit_kbps>("upload_speed_limit_kbps", kOptional, {});
    v.template field<&R::ransomware_protection>("ransomware_protection", kOptional, {});
  }
};

// How many fields a record has.
struct FieldCounter {
  std::size_t n = 0;
  template <auto M>
  constexpr void field(std::string_view, bool, std::string_view) {
    ++n;
  }
  template <auto M, class Rule>
  constexpr void special(std::string_view, bool) {
    ++n;
  }
};

template <class R>
constexpr std::size_t field_count() {
  FieldCounter c;
  Fields<R>::visit(c);
  return c.n;
}

// Fills a table with one entry per field, in order: `Make` turns each field
// into its entry through the same two calls.
template <class Entry, class Make, std::size_t N>
struct TableBuilder {
  std::array<Entry, N> out{};
  std::size_t i = 0;
  template <auto M>
  constexpr void field(std::string_view key, bool required, std::string_view alias) {
    out[i++] = Make::template field<M>(key, required, alias);
  }
  template <auto M, class Rule>
  constexpr void special(std::string_view key, bool required) {
    out[i++] = Make::template special<M, Rule>(key, required);
  }
};

template <class R, class Entry, class Make>
constexpr auto field_table() {
  TableBuilder<Entry, Make, field_count<R>()> b;
  Fields<R>::visit(b);
  return b.out;
}

}  // namespace mossgrove::record_fields
