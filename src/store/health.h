#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/config_records.h"
#include "support/rfc3339.h"

namespace mossgrove {

// Every job graded by its newest run, and the counts per grade.
struct HealthSummary {
  std::uint32_t total_jobs = 0;
  std::uint32_t healthy = 0;
  std::uint32_t warning = 0;
  std::uint32_t critical = 0;
  std::uint64_t total_files_backed = 0;
  std::optional<std::string> next_scheduled;
};

HealthSummary compute_health_summary(const std::filesystem::path& history, const std::vector<BackupJob>& jobs);
// The same measured against a given instant.
HealthSummary compute_health_summary_at(const std::filesystem::path& history, const std::vector<BackupJob>& jobs,
                                        TimePoint now);

std::string health_summary_to_compact_json(const HealthSummary& summary);

}  // namespace mossgrove
