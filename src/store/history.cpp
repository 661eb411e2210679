#include "store/history.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "store/data_folder.h"
#include "store/field_list.h"
#include "store/logging.h"
#include "store/persist.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/os_error.h"
#include "support/rfc3339.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "history";

// How a run ended and the bytes it copied are written only when known:
// records from before they were kept have none, and stay without.
template <auto Member>
struct WhenKnown {
  static Status read(JsonReader& in, BackupRecord& r) { return json_detail::read_member<Member>(in, r); }
  static void write(JsonWriter& w, std::string_view key, const BackupRecord& r) {
    if (r.*Member) w.member(key, *(r.*Member));
  }
};

}  // namespace

// The record's one field list, for its reader and its writer.
template <>
struct record_fields::Fields<BackupRecord> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = BackupRecord;
    v.template field<&R::id>("id", kRequired, {});
    v.template field<&R::job_id>("jobId", kRequired, {});
    v.template field<&R::job_name>("jobName", kRequired, {});
    v.template field<&R::started_at>("startedAt", kRequired, {});
    v.template field<&R::completed_at>("completedAt", kOptional, {});
    v.template field<&R::duration_secs>("durationSecs", kRequired, {});
    v.template field<&R::backup_type>("backupType", kRequired, {});
    v.template field<&R::status>("status", kRequired, {});
    v.template field<&R::files_copied>("filesCopied", kRequired, {});
    v.template field<&R::files_skipped>("filesSkipped", kRequired, {});
    v.template field<&R::errors_count>("errorsCount", kRequired, {});
    v.template field<&R::error_messages>("errorMessages", kRequired, {});
    v.template field<&R::copied_files>("copiedFiles", kOptional, {});
    v.template field<&R::source_path>("sourcePath", kRequired, {});
    v.template field<&R::destination_path>("destinationPath", kRequired, {});
    v.template field<&R::cloud_files_uploaded>("cloudFilesUploaded", kOptional, {});
    v.template special<&R::outcome, WhenKnown<&R::outcome>>("outcome", kOptional);
    v.template special<&R::bytes_copied, WhenKnown<&R::bytes_copied>>("bytesCopied", kOptional);
    v.template special<&R::late_cancel, WhenKnown<&R::late_cancel>>("lateCancel", kOptional);
  }
};

template <>
struct record_fields::Fields<HistoryFile> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = HistoryFile;
    v.template field<&R::version>("version", kRequired, {});
    v.template field<&R::records>("records", kRequired, {});
  }
};

namespace {

constexpr auto kRecordFields = record_fields::reader_fields<BackupRecord>();
// The array form must hold "completedAt" (null for none); only the last
// elements may be left out.
constexpr JsonRecord<BackupRecord> kRecord{"BackupRecord", kRecordFields, 15};

}  // namespace

Status read_value(JsonReader& in, BackupRecord& r) {
  r = BackupRecord{};
  return read_record(in, kRecord, r);
}

void write_value(JsonWriter& w, const BackupRecord& r) { record_fields::write_fields(w, r); }

namespace {

constexpr auto kFileFields = record_fields::reader_fields<HistoryFile>();
constexpr JsonRecord<HistoryFile> kFile{"HistoryFile", kFileFields};

}  // namespace

// Outside the unnamed namespace: to_json_text finds it by argument-dependent
// lookup, which does not look into unnamed namespaces.
static void write_value(JsonWriter& w, const HistoryFile& f) { record_fields::write_fields(w, f); }

Result<HistoryFile> parse_history_file(std::string_view text) { return read_json_text(text, kFile); }

std::string history_file_to_pretty_json(const HistoryFile& file) { return to_json_text(file, JsonLayout::Pretty); }

std::string backup_record_to_compact_json(const BackupRecord& record) {
  return to_json_text(record, JsonLayout::Compact);
}

std::string backup_records_to_compact_json(const std::vector<BackupRecord>& records) {
  return to_json_text(records, JsonLayout::Compact);
}

Result<fs::path> history_path() {
  auto dir = data_dir();
  if (!dir) return fail("Failed to get config directory");
  if (auto made = ensure_private_folder(*dir); !made)
    return fail("Failed to create history directory: " + made.error());
  return *dir / "history.json";
}

namespace {

// Every read-change-save of a history file holds this, so a record added by a
// run is never lost to a concurrent delete, clean-up or run, in this process
// or another one.
class HistoryGuard {
 public:
  explicit HistoryGuard(const fs::path& path)
      : lock_file_(sibling_with_suffix(path, ".lock")), in_process_(mutex()), across_processes_(lock_file_) {}

  // A lock that cannot be taken (a folder or a link in the lock file's
  // place, a data folder that cannot be written) refuses the change: made
  // without it, a change of another process could be lost.
  Status held() const {
    if (across_processes_.held()) return {};
    return fail(fmt::format("{}{}: {}", kHistoryLockUnavailablePrefix, lock_file_.string(), across_processes_.error()));
  }

 private:
  fs::path lock_file_;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> in_process_;
  FileLock across_processes_;
};

HistoryFile read_history(const fs::path& path) {
  auto outcome = load_with_recovery<HistoryFile>(path, parse_history_file);
  if (outcome.value) return std::move(*outcome.value);
  return HistoryFile{};
}

// Newest first: "startedAt" texts compared byte by byte, descending; equal
// texts keep their stored order.
void sort_newest_first(std::vector<BackupRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const BackupRecord& a, const BackupRecord& b) {
    return std::string_view(b.started_at) < std::string_view(a.started_at);
  });
}

}  // namespace

Status save_history(const fs::path& path, const HistoryFile& file) {
  const std::string bytes = history_file_to_pretty_json(file);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("Failed to create history directory: " + error_code_text(ec));
  }
  if (auto w = atomic_write(path, bytes, kPrivateFileMode); !w) return fail("Failed to persist history: " + w.error());
  return {};
}

Status add_history_record(const fs::path& path, BackupRecord record) {
  log_info(kModule, "Adding backup record to history",
           {{"record_id", record.id}, {"job_id", record.job_id}, {"status", record.status}});
  HistoryGuard guard(path);
  if (auto held = guard.held(); !held) return held;
  HistoryFile file = read_history(path);
  file.records.push_back(std::move(record));
  if (file.records.size() > kMaxHistoryRecords) {
    file.records.erase(file.records.begin(),
                       file.records.begin() + static_cast<std::ptrdiff_t>(file.records.size() - kMaxHistoryRecords));
  }
  return save_history(path, file);
}

Status delete_record_by_id(const fs::path& path, std::string_view record_id) {
  HistoryGuard guard(path);
  if (auto held = guard.held(); !held) return held;
  HistoryFile file = read_history(path);
  std::erase_if(file.records, [&](const BackupRecord& r) { return r.id == record_id; });
  return save_history(path, file);
}

std::vector<BackupRecord> load_history_records(const fs::path& path) { return read_history(path).records; }

std::unordered_map<std::string_view, const BackupRecord*> newest_record_per_job(
    const std::vector<BackupRecord>& records) {
  std::unordered_map<std::string_view, const BackupRecord*> newest;
  for (const auto& r : records) {
    auto [it, added] = newest.try_emplace(r.job_id, &r);
    // Newest-first order keeps the earlier of two equal start texts first, so
    // only a strictly greater text takes the place.
    if (!added && std::string_view(it->second->started_at) < std::string_view(r.started_at)) it->second = &r;
  }
  return newest;
}

std::vector<BackupRecord> load_history_sorted(const fs::path& path) {
  auto records = read_history(path).records;
  sort_newest_first(records);
  return records;
}

std::vector<BackupRecord> get_job_history(const fs::path& path, std::string_view job_id, std::size_t limit) {
  auto records = read_history(path).records;
  std::erase_if(records, [&](const BackupRecord& r) { return r.job_id != job_id; });
  sort_newest_first(records);
  if (records.size() > limit) records.resize(limit);
  return records;
}

std::optional<BackupRecord> get_last_job_record(const fs::path& path, std::string_view job_id) {
  auto records = get_job_history(path, job_id, 1);
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

Result<std::uint64_t> cleanup_old_records(const fs::path& path, std::uint32_t days) {
  using namespace std::chrono;
  const TimePoint now = now_utc();
  // The subtraction is done in whole seconds, which cannot overflow; a
  // cut-off before what the nanosecond clock can represent lies before every
  // real time, so nothing dated is removed then.
  const auto now_secs = floor<seconds>(now);
  const sys_seconds cutoff_secs = now_secs - seconds{static_cast<std::int64_t>(days) * 86400};
  const sys_seconds earliest = sys_days{1678y / January / 1};
  const std::string cutoff = cutoff_secs >= earliest
                                 ? format_rfc3339(time_point_cast<nanoseconds>(cutoff_secs) + (now - now_secs))
                                 : std::string("0000-01-01T00:00:00+00:00");
  HistoryGuard guard(path);
  if (auto held = guard.held(); !held) return fail(std::move(held.error()));
  HistoryFile file = read_history(path);
  const std::size_t before = file.records.size();
  std::erase_if(file.records, [&](const BackupRecord& r) { return !(std::string_view(r.started_at) > cutoff); });
  const std::uint64_t removed = before - file.records.size();
  if (auto st = save_history(path, file); !st) return fail(std::move(st.error()));
  log_info(kModule, "Cleaned up old history records", {{"removed_count", std::to_string(removed)}});
  return removed;
}

}  // namespace mossgrove
