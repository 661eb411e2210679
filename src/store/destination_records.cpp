#include "store/destination_records.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "store/data_folder.h"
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

constexpr JsonField<DestinationRecord> kFields[] = {
    json_required<&DestinationRecord::job_id>("job_id"),
    json_required<&DestinationRecord::destination>("destination"),
    json_required<&DestinationRecord::mount_point>("mount_point"),
    json_default<&DestinationRecord::fs_uuid>("fs_uuid"),
};
constexpr JsonRecord<DestinationRecord> kRecord{"DestinationRecord", kFields};

std::optional<fs::path> records_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::vector<DestinationRecord> read_records(const fs::path& path) {
  std::string text;
  switch (detail::read_text_file(path, text)) {
    case detail::ReadStatus::NotFound: return {};
    case detail::ReadStatus::Failed:
      log_warn(kModule, "Failed to read the destination records", {{"path", path.string()}});
      return {};
    case detail::ReadStatus::Ok: break;
  }
  std::vector<DestinationRecord> records;
  JsonReader in(text);
  if (auto st = read_value(in, records); !st || !in.finish()) {
    log_warn(kModule, "Failed to read the destination records",
             {{"path", path.string()}, {"error", st ? std::string("trailing text") : st.error()}});
    return {};
  }
  return records;
}

// Load-change-save under one lock among threads and processes.
Status change_records(const std::function<bool(std::vector<DestinationRecord>&)>& change) {
  const auto path = records_path();
  if (!path) return fail("Failed to get config directory");
  if (auto made = ensure_private_folder(path->parent_path()); !made) return made;
  static std::mutex in_process;
  std::lock_guard guard(in_process);
  FileLock across_processes(sibling_with_suffix(*path, ".lock"));
  std::vector<DestinationRecord> records = read_records(*path);
  if (!change(records)) return {};
  return atomic_write(*path, to_json_text(records, JsonLayout::Pretty), kPrivateFileMode);
}

}  // namespace

Status read_value(JsonReader& in, DestinationRecord& r) {
  r = DestinationRecord{};
  return read_record(in, kRecord, r);
}

void write_value(JsonWriter& w, const DestinationRecord& r) {
  w.begin_object();
  w.member("job_id", r.job_id);
  w.member("destination", r.destination);
  w.member("mount_point", r.mount_point);
  w.member("fs_uuid", r.fs_uuid);
  w.end_object();
}

std::optional<DestinationRecord> load_destination_record(const std::string& job_id) {
  const auto path = records_path();
  if (!path) return std::nullopt;
  for (auto& record : read_records(*path))
    if (record.job_id == job_id) return std::move(record);
  return std::nullopt;
}

Status save_destination_record(const DestinationRecord& record) {
  return change_records([&](std::vector<DestinationRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const DestinationRecord& r) { return r.job_id == record.job_id; });
    if (it == records.end()) {
      records.push_back(record);
      return true;
    }
    if (*it == record) return false;
    *it = record;
    return true;
  });
}

Status forget_destination_record(const std::string& job_id) {
  return change_records([&](std::vector<DestinationRecord>& records) {
    return std::erase_if(records, [&](const DestinationRecord& r) { return r.job_id == job_id; }) > 0;
  });
}

}  // namespace mossgrove
