// The readers of command arguments: a JSON text as the page sends it, read by
// every typed accessor and every record reader. Records that read must be
// written and read back to the same record.

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "fuzz_support.h"
#include "store/record_values.h"

using namespace mossgrove;

namespace {

const char* const kKeys[] = {"jobId", "job", "limit", "days", "kbps", "enabled", "backupType", "restoreTo", "x"};

template <class R>
void check_error(const R& r) {
  if (!r) MG_FUZZ_CHECK(!r.error().empty());
}

void read_records(const nlohmann::json& v) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const Args args(value, "fuzz");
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
  return 0;
}
