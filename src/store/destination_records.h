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

// The job's record; none without one, without a data folder, or when the
// file cannot be read (it is then logged).
std::optional<DestinationRecord> load_destination_record(const std::string& job_id);

// Writes the job's record in place of the one it had; nothing is written when
// the stored record is already this one.
Status save_destination_record(const DestinationRecord& record);

// Drops the job's record (its destination was changed by the user).
Status forget_destination_record(const std::string& job_id);

}  // namespace mossgrove
