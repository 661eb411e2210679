/*
 * Keeps one record per job in a JSON file and lets callers load, replace or drop it. Both changing
 * calls hand a small function to change_records, which locks, reads the whole list, applies the
 * function and writes the list back; loading goes straight to read_records without those locks.
 * That reader decides whether the file is good, replaced by its ".bak" or damaged, and a damaged
 * verdict stops a change before the list is touched.
 */
#include "store/destination_records.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "store/data_folder.h"
#include "store/field_list.h"
#include "store/logging.h"
#include "store/persist.h"
#include "support/json_reader.h"
#include "support/json_writer.h"

namespace mossgrove {

namespace fs = std::filesystem;

Status read_value(JsonReader& in, DestinationRecord& r);
void write_value(JsonWriter& w, const DestinationRecord& r);

namespace {

constexpr const char* kModule = "destinations";
constexpr const char* kFileName = "destinations.json";

}  // namespace

// The record's one field list, for its reader and its writer.
template <>
struct record_fields::Fields<DestinationRecord> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = DestinationRecord;
    v.template field<&R::job_id>("job_id", kRequired, {});
    v.template field<&R::destination>("destination", kRequired, {});
    v.template field<&R::mount_point>("mount_point", kRequired, {});
    v.template field<&R::fs_uuid>("fs_uuid", kOptional, {});
  }
};

namespace {

constexpr auto kFields = record_fields::reader_fields<DestinationRecord>();
constexpr JsonRecord<DestinationRecord> kRecord{"DestinationRecord", kFields};

// What a read of the file gave: its records, the ".bak" records standing in
// for a damaged file, or nothing usable.
struct RecordsRead {
  // Ok also covers a missing file, with no records. Recovered makes change_records write even
  // without a change; Damaged forbids writing.
  enum class Kind { Ok, Recovered, Damaged };
  Kind kind = Kind::Ok;
  std::vector<DestinationRecord> records;
};

Result<std::vector<DestinationRecord>> parse_records(std::string_view text) {
  std::vector<DestinationRecord> records;
  JsonReader in(text);
  if (auto st = read_value(in, records); !st) return fail(std::move(st.error()));
  if (!in.finish()) return fail("trailing text");
  return records;
}

RecordsRead read_records(const fs::path& path) {
  const fs::path bak = sibling_with_suffix(path, ".bak");
  std::string text;
  std::string why;
  switch (detail::read_text_file(path, text)) {
    // The ".bak" is not consulted when the file is missing: write_records removes the file before
    // its ".bak", so one left over from that holds records that were dropped.
    case detail::ReadStatus::NotFound: return {};
    case detail::ReadStatus::Failed: {
      // A data folder this process may not enter hides whether there is a
      // file at all: nothing to recover, and nothing is written there either.
      std::error_code ec;
      (void)fs::symlink_status(path, ec);
      if (ec) {
        log_warn(kModule, "Failed to read the destination records", {{"path", path.string()}, {"error", ec.message()}});
        return {};
      }
      // The file can be seen but not read, so it is treated like damaged text and the ".bak" is
      // tried.
      why = "unreadable";
      break;
    }
    case detail::ReadStatus::Ok:
      if (auto parsed = parse_records(text); !parsed) {
        why = parsed.error();
      } else if (!parsed->empty()) {
        return {RecordsRead::Kind::Ok, std::move(*parsed)};
      } else {
        // Only an older version wrote an empty list, and it kept no ".bak".
        std::error_code ec;
        if (!fs::exists(bak, ec)) return {};
        why = "an empty list where records were kept";
      }
  }
  // Done before the ".bak" is tried, because after a recovery change_records writes over this
  // file.
  set_aside_corrupt(path);
  std::string kept;
  if (detail::read_text_file(bak, kept) == detail::ReadStatus::Ok) {
    if (auto parsed = parse_records(kept)) {
      log_warn(kModule, "destinations.json was corrupt; recovered from .bak",
               {{"path", path.string()}, {"error", why}});
      return {RecordsRead::Kind::Recovered, std::move(*parsed)};
    }
  }
  log_error(kModule, "destinations.json was corrupt and no good backup existed; it is kept as it is",
            {{"path", path.string()}, {"error", why}});
  return {RecordsRead::Kind::Damaged, {}};
}

// Writes the records and their ".bak"; no records, no file.
Status write_records(const fs::path& path, const std::vector<DestinationRecord>& records) {
  const fs::path bak = sibling_with_suffix(path, ".bak");
  if (records.empty()) {
    std::error_code ec;
    // This removal must succeed, since a file left behind would bring the dropped records back at
    // the next read. A ".bak" left alone is not read, so its error is ignored.
    fs::remove(path, ec);
    if (ec) return fail(ec.message());
    fs::remove(bak, ec);
    return {};
  }
  const std::string text = to_json_text(records, JsonLayout::Pretty);
  // If this write fails, the ".bak" of the previous save has not been touched and can still stand
  // in.
  if (auto written = atomic_write(path, text, kPrivateFileMode); !written) return written;
  // The copy a damaged file is read from; its failure leaves the file good.
  (void)atomic_write(bak, text, kPrivateFileMode);
  return {};
}

// Load-change-save under one lock among threads and processes. A damaged
// file that ".bak" stood in for is written whole again, repaired.
Status change_records(const std::function<bool(std::vector<DestinationRecord>&)>& change) {
  const auto path = destination_records_path();
  if (!path) return fail("Failed to get config directory");
  // The lock file lies in this folder, so the folder has to exist before the lock is taken.
  if (auto made = ensure_private_folder(path->parent_path()); !made) return made;
  static std::mutex in_process;
  std::lock_guard guard(in_process);
  FileLock across_processes(sibling_with_suffix(*path, ".lock"));
  // Read inside both locks: a list read earlier could miss another writer's record, and writing it
  // back would drop that record.
  RecordsRead read = read_records(*path);
  if (read.kind == RecordsRead::Kind::Damaged) return fail(destination_records_damaged_text(*path));
  // The change runs first and edits the list in place. Its result matters only for a good file,
  // where false means nothing to write; a recovered list is written regardless.
  if (!change(read.records) && read.kind == RecordsRead::Kind::Ok) return {};
  return write_records(*path, read.records);
}

}  // namespace

Status read_value(JsonReader& in, DestinationRecord& r) {
  r = DestinationRecord{};
  return read_record(in, kRecord, r);
}

void write_value(JsonWriter& w, const DestinationRecord& r) { record_fields::write_fields(w, r); }

std::optional<fs::path> destination_records_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::string destination_records_damaged_text(const fs::path& path) {
  return "The record of where the backup drives are (" + path.string() +
         ") is damaged and has no good copy; it is kept as it is.";
}

Result<std::optional<DestinationRecord>> load_destination_record(const std::string& job_id) {
  const auto path = destination_records_path();
  // No data folder means no record here, whereas a save or forget fails.
  if (!path) return std::optional<DestinationRecord>{};
  RecordsRead read = read_records(*path);
  if (read.kind == RecordsRead::Kind::Damaged) return fail(destination_records_damaged_text(*path));
  for (auto& record : read.records)
    if (record.job_id == job_id) return std::optional<DestinationRecord>(std::move(record));
  return std::optional<DestinationRecord>{};
}

Status save_destination_record(const DestinationRecord& record) {
  return change_records([&](std::vector<DestinationRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const DestinationRecord& r) { return r.job_id == record.job_id; });
    if (it == records.end()) {
      records.push_back(record);
      return true;
    }
    // All four fields are compared, so a new mount point for the same job and path still causes a
    // write.
    if (*it == record) return false;
    *it = record;
    return true;
  });
}

Status forget_destination_record(const std::string& job_id) {
  return change_records([&](std::vector<DestinationRecord>& records) {
    // Removes every record of the job. With no match a good file is left alone; when the last
    // record goes, write_records deletes the file.
    return std::erase_if(records, [&](const DestinationRecord& r) { return r.job_id == job_id; }) > 0;
  });
}

}  // namespace mossgrove
