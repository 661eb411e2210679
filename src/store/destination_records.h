#pragma once

// Where each job's destination folder lay when a run last wrote to it: the
// mount point and, where the system lists it, the UUID of its file system.
// A drive can be mounted anywhere; once it is unplugged, its mount folder is
// an ordinary folder of the file system above, and a run that wrote there
// would fill the system disk while the user believes the files are on the
// drive. The record lets a run tell, wherever the drive was mounted.
//
// Kept in "destinations.json" in the data folder, a list of records, apart
// from the configuration: a job without a record (every job of an older
// configuration) simply has none yet, and gets one at its next run.
//
// The file is stored data like the configuration: each save also writes its
// ".bak" sibling, a damaged file is copied aside (".corrupt-" + stamp) and
// read from ".bak", and a damaged file that ".bak" cannot stand in for is
// never written over: the records in it are the only word on where the
// other jobs' drives are. An empty list is never written (the file is
// removed instead), so "[]" beside a ".bak" is damage, not "no records".

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace mossgrove {

struct DestinationRecord {
  std::string job_id;
  // The destination path as the job named it when the record was written; a
  // record for another path says nothing about the job's current one.
  std::string destination;
  std::string mount_point;
  std::optional<std::string> fs_uuid;

  bool operator==(const DestinationRecord&) const = default;
};

// The job's record; none without one or without a data folder. Fails, with
// the text of destination_records_damaged_text, when the file is damaged and
// its ".bak" cannot stand in for it: whether the job has a record is then
// unknown.
Result<std::optional<DestinationRecord>> load_destination_record(const std::string& job_id);

// Writes the job's record in place of the one it had, keeping every other
// job's; nothing is written when the stored record is already this one.
// Refused while the file is damaged beyond recovery.
Status save_destination_record(const DestinationRecord& record);

// Drops the job's record (its destination was changed by the user). Refused
// while the file is damaged beyond recovery.
Status forget_destination_record(const std::string& job_id);

// <data folder>/destinations.json; none without a data folder.
std::optional<std::filesystem::path> destination_records_path();

// "The record of the backup drives ({path}) is damaged." with what was kept.
std::string destination_records_damaged_text(const std::filesystem::path& path);

}  // namespace mossgrove
