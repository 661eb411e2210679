#pragma once

// The backup history: one BackupRecord per finished run in "history.json" in
// the data folder, at most 1000, the earliest added dropped first.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace mossgrove {

struct BackupRecord {
  std::string id;
  std::string job_id;
  std::string job_name;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::uint64_t duration_secs = 0;
  std::string backup_type;
  std::string status;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
  std::vector<std::string> error_messages;
  std::vector<std::string> copied_files;
  std::string source_path;
  std::string destination_path;
  std::uint64_t cloud_files_uploaded = 0;
  // How the run ended, finer than `status`: "completed", "nothing_to_back_up",
  // "refused", "aborted", "cancelled" or "failed". Records written before it
  // existed have none; it is written only when set, and older readers skip it.
  std::optional<std::string> outcome;
  // The bytes the run wrote to the destination folder (the sizes of the
  // source files it copied). Older records have none; written only when set.
  std::optional<std::uint64_t> bytes_copied;
  // Set (true) for a run that completed although cancelled: the cancel came
  // after its last files had started. Written only when set.
  std::optional<bool> late_cancel;

  bool operator==(const BackupRecord&) const = default;
};

struct HistoryFile {
  std::uint32_t version = 1;
  std::vector<BackupRecord> records;
};

inline constexpr std::size_t kMaxHistoryRecords = 1000;

// A change of the history refused because its lock cannot be taken; the lock
// file's path and the reason follow.
inline constexpr const char* kHistoryLockUnavailablePrefix = "Cannot take the lock of the backup history: ";

// The history file's path; creates the data folder first.
Result<std::filesystem::path> history_path();

Result<HistoryFile> parse_history_file(std::string_view text);
std::string history_file_to_pretty_json(const HistoryFile& file);
std::string backup_record_to_compact_json(const BackupRecord& record);
// A compact JSON array of records.
std::string backup_records_to_compact_json(const std::vector<BackupRecord>& records);

Status save_history(const std::filesystem::path& path, const HistoryFile& file);
Status add_history_record(const std::filesystem::path& path, BackupRecord record);
Status delete_record_by_id(const std::filesystem::path& path, std::string_view record_id);
// The stored records in the order they were added; a missing or damaged file
// (past recovery) reads as none.
std::vector<BackupRecord> load_history_records(const std::filesystem::path& path);
std::vector<BackupRecord> load_history_sorted(const std::filesystem::path& path);
std::vector<BackupRecord> get_job_history(const std::filesystem::path& path, std::string_view job_id,
                                          std::size_t limit);
std::optional<BackupRecord> get_last_job_record(const std::filesystem::path& path, std::string_view job_id);
Result<std::uint64_t> cleanup_old_records(const std::filesystem::path& path, std::uint32_t days);

// The newest record of every job that has one, by job id: the record that
// get_last_job_record would give, found in one pass over records read once.
// The map points into `records`, which must outlive it.
std::unordered_map<std::string_view, const BackupRecord*> newest_record_per_job(
    const std::vector<BackupRecord>& records);

}  // namespace mossgrove
