#pragma once

// The configuration store: the whole AppConfig in "config.json" in the data
// folder, read with recovery and written atomically. Nothing is cached: each
// operation loads, changes its copy and saves.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "store/config_records.h"
#include "store/persist.h"
#include "support/result.h"

namespace mossgrove {

// How the last configuration load went.
enum class ConfigRecovery : std::uint8_t { Ok = 0, Recovered = 1, Degraded = 2 };

ConfigRecovery config_recovery();
void set_config_recovery(ConfigRecovery value);

// {"configRecovery":"ok"|"recovered"|"degraded"}
std::string startup_warnings_json();

// <data folder>/config.json, or ./MossGrove/config.json without a user folder.
std::filesystem::path config_path();

AppConfig default_config();

// The parse hook: a current-format configuration, or a former format converted.
Result<AppConfig> parse_config_file(std::string_view text);

// Never fails: defaults stand in for a missing or unrecoverable file.
AppConfig load_config();

// Writes the whole configuration. Refused while the configuration is degraded,
// so the damaged file (and the user's jobs in it) is not overwritten by defaults.
Status save_config(const AppConfig& config);

// Leaves the degraded state by saving the default configuration.
Status reset_config();

BackupJob new_backup_job(std::string name, std::string source_path, std::optional<std::string> destination_path);

// Appends the job; gives a copy of its id.
std::string add_job(AppConfig& config, BackupJob job);

// The former formats: a converted configuration, or none for neither format.
std::optional<AppConfig> migrate_legacy_config(std::string_view text);

// The lock around every load-change-save of the configuration, among the
// threads of this process and among processes, so two commands never lose
// each other's change.
DataFileLock& config_lock();

// Loads, applies `change` (which gives Result<T>) and saves, all under the
// configuration lock. A failing change saves nothing.
template <class F>
auto update_config(F&& change) -> std::invoke_result_t<F, AppConfig&> {
  std::lock_guard lock(config_lock());
  AppConfig config = load_config();
  auto result = std::forward<F>(change)(config);
  if (!result) return result;
  if (auto saved = save_config(config); !saved) return fail(std::move(saved.error()));
  return result;
}

}  // namespace mossgrove
