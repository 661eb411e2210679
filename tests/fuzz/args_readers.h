#pragma once

// The readers a command uses on the arguments the page sent, reached without
// running any command: every typed accessor of Args on the usual keys, and
// every record reader on each value and on the whole. A record that reads
// must write and read back to the same record; a refusal must say why.

#include <string>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "fuzz_support.h"
#include "store/record_values.h"

namespace mossgrove::fuzz {

template <class R>
void check_error(const R& r) {
  if (!r) MG_FUZZ_CHECK(!r.error().empty());
}

inline void read_records(const nlohmann::json& v) {
  if (auto job = backup_job_from_value(v)) {
    auto again = backup_job_from_value(nlohmann::json::parse(backup_job_to_json(*job).dump()));
    MG_FUZZ_CHECK(again.has_value());
    MG_FUZZ_CHECK(*again == *job);
  } else {
    check_error(job);
  }
  check_error(versioning_settings_from_value(v));
  check_error(schedule_from_value(v));
  check_error(cloud_destinations_from_value(v));
  check_error(cloud_destination_from_value(v));
  check_error(schedule_type_from_value(v));
  check_error(cloud_provider_from_value(v));
  check_error(optional_nonblank_text_from_value(v));
}

inline void read_command_args(const nlohmann::json& value, std::string command) {
  static const char* const kKeys[] = {"jobId", "job", "limit", "days", "kbps", "enabled", "backupType", "restoreTo",
                                      "x"};
  const Args args(value, std::move(command));
  for (const char* key : kKeys) {
    check_error(args.text(key));
    check_error(args.optional_text(key));
    check_error(args.flag(key));
    check_error(args.u32(key));
    check_error(args.optional_u32(key));
    check_error(args.optional_u64(key));
    if (auto v = args.value(key)) {
      (void)describe_json_value(**v);
      read_records(**v);
    }
  }
  read_records(value);
}

}  // namespace mossgrove::fuzz
