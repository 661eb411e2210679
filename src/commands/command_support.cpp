/*
 * Finds jobs by scanning the configuration's list. The pointers returned refer into that list, so
 * adding or removing jobs can invalidate them.
 */
#include "commands/command_support.h"

#include "store/config.h"

namespace mossgrove {

const BackupJob* find_job(const AppConfig& config, std::string_view job_id) {
  for (const auto& j : config.jobs)
    if (j.id == job_id) return &j;
  return nullptr;
}

BackupJob* find_job(AppConfig& config, std::string_view job_id) {
  for (auto& j : config.jobs)
    if (j.id == job_id) return &j;
  return nullptr;
}

Result<BackupJob> load_job(std::string_view job_id) {
  const AppConfig config = load_config();
  // Returned as a copy, because the configuration dies with this call.
  if (const BackupJob* job = find_job(config, job_id)) return *job;
  return fail(job_not_found());
}

}  // namespace mossgrove
