/*
 * Turns parsed JSON values into configuration records and records back into ordered JSON. A public
 * reader goes through `read_as` to the `from_value` overload of its type; for a record, that
 * overload sets starting values and lets `record_from_value` match keys or positions to a table of
 * member readers, which call `from_value` again for each member's type. The first error ends the
 * read and travels up unchanged, and the half-filled record is dropped. The writers at the end do
 * not use these tables: they name each key by hand.
 */
#include "store/record_values.h"

#include <fmt/format.h>

#include <array>

#include "store/record_fields.h"

#include "support/json_writer.h"

namespace mossgrove {

namespace {

using json = nlohmann::json;

// Words the value found for an error message; numbers, booleans and strings are shown with their
// content, containers by kind only.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    // Left for the library's binary and discarded kinds, which are not ordinary JSON.
    default: return "value";
  }
}

// For `true` where text was wanted this gives "invalid type: boolean `true`, expected a string".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Every reader is declared before the templates below use it: the records'
// readers live in this unnamed namespace, where argument-dependent lookup
// would not find them.
Status from_value(const json& v, bool& out);
Status from_value(const json& v, std::string& out);
Status from_value(const json& v, std::uint8_t& out);
Status from_value(const json& v, std::uint32_t& out);
Status from_value(const json& v, ScheduleType& out);
Status from_value(const json& v, CloudProvider& out);
Status from_value(const json& v, VersioningSettings& out);
Status from_value(const json& v, Schedule& out);
Status from_value(const json& v, CloudDestination& out);
Status from_value(const json& v, BackupJob& out);

template <class T>
Status from_value(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The value is read into a local first, so that a failure leaves `out` as it was.
  T inner{};
  if (auto st = from_value(v, inner); !st) return st;
  out = std::move(inner);
  return {};
}

template <class T>
Status from_value(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  // Each element is added empty and filled in place. On a failure the elements read so far stay in
  // `out`, so a caller must not use it then.
  for (const auto& e : v)
    if (auto st = from_value(e, out.emplace_back()); !st) return st;
  return {};
}

// One pointer type for all members of a record, whatever their own types, so that a plain array
// can hold the readers.
template <class R>
using ValueRead = Status (*)(const json&, R&);

template <auto M>
Status value_member(const json& v, typename json_detail::member_traits<decltype(M)>::record& r) {
  // The member's type picks the overload, which may be another record's reader; this is how nested
  // records are read.
  return from_value(v, r.*M);
}

// A record by the same field table as the text reader; `readers` holds one
// value reader per field, in the table's order.
template <class R, std::size_t N>
Status record_from_value(const json& v, const JsonRecord<R>& rec,
                         const std::array<ValueRead<R>, N>& readers, R& out) {
  const auto fields = rec.fields;
  // The readers are indexed by position in the field table, so a differing count could run past
  // their end or fill the wrong member. Only the count is checked here; the order rests on both
  // tables coming from one list.
  if (fields.size() != N) return fail(fmt::format("field table of {} out of step", rec.name));
  if (v.is_object()) {
    // One bit per field, which limits a record to 64 fields; the longest list, that of a job, has
    // 20. For a schedule with only `enabled` (0) and `time` (2) the mask ends as binary 101, and
    // bit 1 is reported as missing `schedule_type`.
    std::uint64_t seen = 0;
    // nlohmann::json keeps objects ordered by key bytes.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int idx = find_json_field(fields, it.key());
      // An unknown key is passed over, its value unchecked.
      if (idx < 0) continue;
      const auto i = static_cast<std::size_t>(idx);
      // Two key forms of one field give the same index, so the second one met finds the bit
      // already set. The message names the table's key, whichever form was given.
      if (seen & (std::uint64_t{1} << i))
        return fail(fmt::format("duplicate field `{}`", fields[i].key));
      seen |= std::uint64_t{1} << i;
      if (auto st = readers[i](it.value(), out); !st) return st;
    }
    // Runs after all values were read, so a bad value is reported before a missing key. A missing
    // optional key leaves what the caller put in `out` beforehand.
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !(seen & (std::uint64_t{1} << i)))
        return fail(fmt::format("missing field `{}`", fields[i].key));
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Reached only when there are more elements than fields, after the first N were read. For a
      // record of 2 fields, an array of 3 whose first two are good fails at index 2 with "invalid
      // length 3".
      if (i == N)
        return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      if (auto st = readers[i](v[i], out); !st) return st;
    }
    // An array may stop early once it has the record's minimum; the fields after its end keep
    // their starting values.
    if (v.size() < rec.array_minimum())
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                              rec.name, N));
    return {};
  }
  return fail(invalid_type(v, fmt::format("struct {}", rec.name)));
}

// The position of a text in `names` becomes the enumerator's number, so the texts have to stand in
// the order of the enumerators, counted from 0 without gaps. Both a plain string and an object
// with that string as its only key and null as its value are accepted.
template <class E, std::size_t N>
Status variant_from_value(const json& v, const std::string_view (&names)[N], E& out) {
  auto find = [&](std::string_view s) -> int {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == s) return static_cast<int>(i);
    return -1;
  };
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const int i = find(s);
    if (i < 0) return fail(unknown_variant_message(s, names));
    out = static_cast<E>(i);
    return {};
  }
  if (v.is_object()) {
    // Also turns away the empty object, so that `begin()` below has an entry to point to.
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    const auto it = v.begin();
    const int i = find(it.key());
    if (i < 0) return fail(unknown_variant_message(it.key(), names));
    if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
    out = static_cast<E>(i);
    return {};
  }
  return fail(invalid_type(v, "string or map"));
}

// `width` only names the type in messages; the limit comes from `T`. As "u8", 255 is stored and
// 300 gives "invalid value: integer `300`, expected u8". A floating point number is refused even
// when it is whole, such as 5.0.
template <class T>
Status unsigned_from_value(const json& v, T& out, std::string_view width) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  // Has to come before the signed test, which the library also answers with true for unsigned
  // values; a number above the signed 64-bit range would be misread there.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, width));
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {  // a signed value, as held for negative numbers
    const auto n = v.get<std::int64_t>();
    // A signed value need not be negative: one built in code from an `int` is held as signed too,
    // and is taken when it fits.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, width));
    out = static_cast<T>(n);
    return {};
  }
  return fail(invalid_type(v, width));
}

Status from_value(const json& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status from_value(const json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Status from_value(const json& v, std::uint8_t& out) { return unsigned_from_value(v, out, "u8"); }
Status from_value(const json& v, std::uint32_t& out) { return unsigned_from_value(v, out, "u32"); }

Status from_value(const json& v, ScheduleType& out) {
  return variant_from_value(v, kScheduleTypeTexts, out);
}
Status from_value(const json& v, CloudProvider& out) {
  return variant_from_value(v, kCloudProviderTexts, out);
}

// Assigns only after a good read, so a value of the wrong type leaves the job's destination
// unchanged.
Status destination_from_value(const json& v, BackupJob& job) {
  auto d = optional_nonblank_text_from_value(v);
  if (!d) return fail(std::move(d.error()));
  job.destination_path = std::move(*d);
  return {};
}

// A field of the list as its value reader.
template <class R>
struct ValueEntry {
  // Takes the key, the required flag and the second key only to fit the calls made by the field
  // lists; `record_from_value` gets those from the record's own table.
  template <auto M>
  static constexpr ValueRead<R> field(std::string_view, bool, std::string_view) {
    return value_member<M>;
  }
  template <auto M, class Rule>
  static constexpr ValueRead<R> special(std::string_view, bool) {
    // A special field skips the overload choice by member type and uses its rule's function
    // directly.
    return &Rule::from_value;
  }
};

// One reader per field, in the order of the file readers' field tables: both
// come from the same field list.
template <class R>
constexpr auto value_readers() {
  return record_fields::field_table<R, ValueRead<R>, ValueEntry<R>>();
}

// Built at compile time, so they are ready before any other static object could ask for a record.
constexpr auto kVersioningReaders = value_readers<VersioningSettings>();
constexpr auto kScheduleReaders = value_readers<Schedule>();
constexpr auto kDestinationReaders = value_readers<CloudDestination>();
constexpr auto kJobReaders = value_readers<BackupJob>();

Status from_value(const json& v, VersioningSettings& out) {
  // Clears what `out` held, so that a key left out gives the default and not an old value.
  out = VersioningSettings{};
  return record_from_value(v, versioning_settings_record(), kVersioningReaders, out);
}
Status from_value(const json& v, Schedule& out) {
  // Starts from `default_schedule()` and not from an empty `Schedule`, so that is where a missing
  // `day_of_month` gets its value.
  out = default_schedule();
  return record_from_value(v, schedule_record(), kScheduleReaders, out);
}
Status from_value(const json& v, CloudDestination& out) {
  out = CloudDestination{};
  return record_from_value(v, cloud_destination_record(), kDestinationReaders, out);
}
Status from_value(const json& v, BackupJob& out) {
  // A job without a `schedule` or `versioning` key keeps the members of a fresh `BackupJob`; their
  // own readers run only when the key is there.
  out = BackupJob{};
  return record_from_value(v, backup_job_record(), kJobReaders, out);
}

template <class T>
Result<T> read_as(const json& v) {
  // The record is local, so a caller gets either a complete one or the error, and never a partly
  // filled one.
  T out{};
  if (auto st = from_value(v, out); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace

// Defined outside the unnamed namespace because it belongs to a type declared in the header; the
// job's table above already holds its address.
Status record_fields::Destination::from_value(const json& v, BackupJob& job) { return destination_from_value(v, job); }

Result<BackupJob> backup_job_from_value(const json& value) { return read_as<BackupJob>(value); }
Result<VersioningSettings> versioning_settings_from_value(const json& value) {
  return read_as<VersioningSettings>(value);
}
Result<Schedule> schedule_from_value(const json& value) { return read_as<Schedule>(value); }
Result<std::vector<CloudDestination>> cloud_destinations_from_value(const json& value) {
  return read_as<std::vector<CloudDestination>>(value);
}
Result<CloudDestination> cloud_destination_from_value(const json& value) {
  return read_as<CloudDestination>(value);
}
Result<ScheduleType> schedule_type_from_value(const json& value) {
  return read_as<ScheduleType>(value);
}
Result<CloudProvider> cloud_provider_from_value(const json& value) {
  return read_as<CloudProvider>(value);
}

Result<std::optional<std::string>> optional_nonblank_text_from_value(const json& value) {
  // Null is a valid way to say none, whereas any other value that is not a string is an error.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return nonblank_text(value.get<std::string>());
}

namespace {

// An absent text is written as null, so its key stays in the output. Both arms are spelled as JSON
// values because the conditional needs one common type.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// A field added to the job's list does not appear here by itself; it needs its own line, placed
// where its key should stand, since the order of insertion is the order of output.
nlohmann::ordered_json backup_job_to_json(const BackupJob& job) {
  using oj = nlohmann::ordered_json;
  // Made an array from the start: a default-constructed value is null, and a job without
  // destinations would then give null instead of `[]`. The same holds for `days` below.
  oj destinations = oj::array();
  for (const auto& d : job.cloud_destinations)
    destinations.push_back(oj{{"id", d.id},
                              {"provider", cloud_provider_text(d.provider)},
                              {"name", d.name},
                              {"enabled", d.enabled},
                              {"folder_path", d.folder_path},
                              {"refresh_token", d.refresh_token}});
  const auto& s = job.schedule;
  oj days = oj::array();
  for (auto d : s.days) days.push_back(d);
  oj j = oj::object();
  j["id"] = job.id;
  j["name"] = job.name;
  j["source_path"] = job.source_path;
  j["destination_path"] = text_or_null(job.destination_path);
  j["versioning"] = oj{{"enabled", job.versioning.enabled},
                       {"max_versions", job.versioning.max_versions}};
  j["last_backup"] = text_or_null(job.last_backup);
  j["enabled"] = job.enabled;
  j["auto_sync"] = job.auto_sync;
  j["sync_delay_secs"] = job.sync_delay_secs;
  j["last_backup_type"] = text_or_null(job.last_backup_type);
  j["last_auto_sync"] = text_or_null(job.last_auto_sync);
  j["exclusion_patterns"] = oj(job.exclusion_patterns);
  // A braced list whose items are all pairs starting with a string becomes an object, and its keys
  // keep this order.
  j["schedule"] = oj{{"enabled", s.enabled},
                     {"schedule_type", schedule_type_text(s.schedule_type)},
                     {"time", s.time},
                     {"days", days},
                     {"day_of_month", s.day_of_month ? oj(*s.day_of_month) : oj(nullptr)}};
  j["last_scheduled_run"] = text_or_null(job.last_scheduled_run);
  j["cloud_destinations"] = destinations;
  j["compression"] = job.compression;
  j["encryption_enabled"] = job.encryption_enabled;
  j["encryption_password_hash"] = text_or_null(job.encryption_password_hash);
  j["verify_after_backup"] = job.verify_after_backup;
  j["auto_backup_on_connect"] = job.auto_backup_on_connect;
  return j;
}

// Both keys are written even when nothing is set, with null as their value.
nlohmann::ordered_json cloud_credentials_to_json(const CloudCredentials& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["google_client_id"] = text_or_null(c.google_client_id);
  j["google_client_secret"] = text_or_null(c.google_client_secret);
  return j;
}

}  // namespace mossgrove
