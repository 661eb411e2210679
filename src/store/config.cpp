/*
 * Loads the configuration, converts former formats on the way in, and writes it back whole.
 * load_config moves a former data folder into place, passes parse_config_file to the recovering
 * loader and stores how that went in one process-wide state. save_config refuses to write while
 * that state is Degraded; reset_config clears it. Neither load_config nor save_config takes
 * config_lock, so a caller that loads, changes and saves holds it across all three steps.
 */
#include "store/config.h"

#include <openssl/sha.h>

#include <array>
#include <map>
#include <atomic>
#include <cstdio>

#include "store/config_records.h"
#include "store/data_folder.h"
#include "store/logging.h"
#include "store/persist.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/os_error.h"
#include "support/uuid.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// Starts at Ok, so a save made before the first load is not refused. Relaxed order is enough
// because no other data is published through this value.
std::atomic<std::uint8_t> g_recovery{0};

constexpr const char* kModule = "config";

// Copied into each job that new_backup_job makes, converted ones included; a change here does not
// reach jobs already stored in the current format.
const char* const kDefaultExclusions[] = {"*.tmp", "*.log", "node_modules", "**/.git",
                                          "target", ".next", ".turbo", "dist"};

}  // namespace

ConfigRecovery config_recovery() { return static_cast<ConfigRecovery>(g_recovery.load(std::memory_order_relaxed)); }

void set_config_recovery(ConfigRecovery value) {
  g_recovery.store(static_cast<std::uint8_t>(value), std::memory_order_relaxed);
}

std::string startup_warnings_json() {
  switch (config_recovery()) {
    case ConfigRecovery::Recovered: return R"({"configRecovery":"recovered"})";
    case ConfigRecovery::Degraded: return R"({"configRecovery":"degraded"})";
    default: return R"({"configRecovery":"ok"})";
  }
}

DataFileLock& config_lock() {
  static DataFileLock lock(config_path);
  return lock;
}

namespace {

fs::path config_base_dir() { return user_config_base_dir().value_or(fs::path(".")); }

}  // namespace

fs::path config_path() { return config_base_dir() / "MossGrove" / "config.json"; }

AppConfig default_config() { return AppConfig{}; }

BackupJob new_backup_job(std::string name, std::string source_path, std::optional<std::string> destination_path) {
  BackupJob job;
  job.id = new_uuid_v4();
  job.name = std::move(name);
  job.source_path = std::move(source_path);
  job.destination_path = std::move(destination_path);
  for (const char* p : kDefaultExclusions) job.exclusion_patterns.emplace_back(p);
  return job;
}

std::string add_job(AppConfig& config, BackupJob job) {
  std::string id = job.id;
  config.jobs.push_back(std::move(job));
  return id;
}

// ---------------------------------------------------------------------------
// Former formats

namespace {

struct VersionProbe {
  std::optional<std::uint32_t> version;
};
constexpr JsonField<VersionProbe> kProbeFields[] = {json_default<&VersionProbe::version>("version")};
// The last argument is the number of entries in the field array, required and optional alike, here
// and in the records below; the two change together.
constexpr JsonRecord<VersionProbe> kProbe{"VersionProbe", kProbeFields, 1};

struct LegacyV1Config {
  std::optional<std::string> source_path;
  std::optional<std::string> destination_path;
  std::optional<std::string> last_backup;
};
constexpr JsonField<LegacyV1Config> kV1Fields[] = {
    json_default<&LegacyV1Config::source_path>("source_path"),
    json_default<&LegacyV1Config::destination_path>("destination_path"),
    json_default<&LegacyV1Config::last_backup>("last_backup"),
};
constexpr JsonRecord<LegacyV1Config> kV1{"LegacyV1Config", kV1Fields, 3};

// One profile pairs several sources with a single destination, versioning and last backup;
// conversion gives each source its own job with copies of those.
struct LegacyProfile {
  std::string id;
  std::string name;
  std::vector<std::string> source_paths;
  std::optional<std::string> destination_path;
  VersioningSettings versioning;
  std::optional<std::string> last_backup;
};
constexpr JsonField<LegacyProfile> kProfileFields[] = {
    json_required<&LegacyProfile::id>("id"),
    json_required<&LegacyProfile::name>("name"),
    json_required<&LegacyProfile::source_paths>("source_paths"),
    json_default<&LegacyProfile::destination_path>("destination_path"),
    json_required<&LegacyProfile::versioning>("versioning"),
    json_default<&LegacyProfile::last_backup>("last_backup"),
};
constexpr JsonRecord<LegacyProfile> kProfile{"LegacyProfile", kProfileFields, 6};

Status read_value(JsonReader& in, LegacyProfile& p) {
  p = LegacyProfile{};
  return read_record(in, kProfile, p);
}

// Profiles by id, in file order; a repeated id replaces the earlier member.
struct ProfileMap {
  std::vector<std::pair<std::string, LegacyProfile>> entries;
};

Status read_value(JsonReader& in, ProfileMap& map) {
  map.entries.clear();
  return read_object_members(in, [&](std::string key) -> Status {
    LegacyProfile profile;
    if (auto st = read_value(in, profile); !st) return st;
    auto it = std::find_if(map.entries.begin(), map.entries.end(), [&](auto& e) { return e.first == key; });
    if (it != map.entries.end()) {
      // The replaced entry keeps its first position: ids a, b, a give a with the later values,
      // then b.
      it->second = std::move(profile);
    } else {
      map.entries.emplace_back(std::move(key), std::move(profile));
    }
    return {};
  });
}

struct LegacyProfileConfig {
  std::uint32_t version = 0;
  ProfileMap profiles;
  std::optional<std::string> active_profile_id;
};
constexpr JsonField<LegacyProfileConfig> kProfileConfigFields[] = {
    json_required<&LegacyProfileConfig::version>("version"),
    json_required<&LegacyProfileConfig::profiles>("profiles"),
    json_default<&LegacyProfileConfig::active_profile_id>("active_profile_id"),
};
constexpr JsonRecord<LegacyProfileConfig> kProfileConfig{"LegacyProfileConfig", kProfileConfigFields, 3};

// The last path element, either separator, trailing separators ignored;
// "Backup" when there is none.
std::string job_name_from_path(std::string_view path) {
  // Trailing separators and "." elements name no folder of their own:
  // "/data/docs/." is the folder "docs".
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  // Dropping a dot can expose another separator, hence the loop: "/data/docs/./" loses a slash,
  // the dot, then a slash again, leaving "/data/docs". A dot goes only after a separator, so ".."
  // and a name such as "v1." stay whole.
  for (;;) {
    while (!path.empty() && separator(path.back())) path.remove_suffix(1);
    if (path.size() >= 2 && path.back() == '.' && separator(path[path.size() - 2])) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // By now "/" is empty and "C:\" has become "C:"; neither names a folder.
  if (last.empty() || last == ".." || last == "." || (last.size() == 2 && last[1] == ':')) return "Backup";
  return std::string(last);
}

// A converted job keeps the same id at every load: derived from where it came
// from instead of drawn at random, in the same version-4 text form.
std::string stable_job_id(std::string_view origin, std::string_view source_path) {
  // This text and the order of the parts feed the digest, so changing either gives converted jobs
  // new ids at the next load.
  std::string seed = "mossgrove-former-job\n";
  seed.append(origin);
  // The zero byte marks where the origin ends. Without it, "profile:a" with source "b/c" and
  // "profile:ab" with source "/c" would give the same seed.
  seed.push_back('\0');
  seed.append(source_path);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest.data());
  // The high half of byte 6 becomes 4 (0xff turns into 0x4f) for the version, and the top two bits
  // of byte 8 become 10 (0xff turns into 0xbf) for the variant.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 of the 32 digest bytes are used; dashes before bytes 4, 6, 8 and 10 group
  // the digits 8-4-4-4-12.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

// Nothing is written here, so a file in a former format is converted again at each load until a
// save replaces it. Ids that varied between loads would leave callers holding ids that no longer
// match a job.
std::optional<AppConfig> migrate_legacy_config(std::string_view text) {
  if (auto profiles = read_json_text(text, kProfileConfig); profiles && profiles->version == 2) {
    AppConfig config = default_config();
    for (const auto& [profile_id, profile] : profiles->profiles.entries) {
      // A blank destination reads as none, as it does in a job record.
      const auto destination = profile.destination_path ? nonblank_text(*profile.destination_path) : std::nullopt;
      if (!destination) continue;
      // Counted per profile: a source shared by two profiles already gets different ids through
      // the profile id in the origin.
      std::map<std::string, int> seen;
      for (const auto& source : profile.source_paths) {
        BackupJob job = new_backup_job(job_name_from_path(source), source, destination);
        // A source listed again in the same profile gets an id of its own
        // (its repeat count joins the origin); the first keeps the id it
        // always had.
        const int repeat = seen[source]++;
        // The profile id is the key in the profiles object, not the profile's own id field. Source
        // "/d" listed twice under "p1" gives the origins "profile:p1" and "profile:p1#1".
        std::string origin = "profile:" + profile_id;
        if (repeat > 0) {
          origin.push_back('#');
          origin += std::to_string(repeat);
        }
        job.id = stable_job_id(origin, source);
        job.versioning = profile.versioning;
        job.last_backup = profile.last_backup;
        config.jobs.push_back(std::move(job));
      }
    }
    // Profiles without a destination add no jobs, so this can be a configuration with none; the
    // single-job format below gives no configuration at all in that case.
    return config;
  }
  auto v1 = read_json_text(text, kV1);
  if (!v1 || !v1->source_path) return std::nullopt;
  const auto destination = v1->destination_path ? nonblank_text(*v1->destination_path) : std::nullopt;
  if (!destination) return std::nullopt;
  AppConfig config = default_config();
  BackupJob job = new_backup_job(job_name_from_path(*v1->source_path), *v1->source_path, destination);
  job.id = stable_job_id("single", *v1->source_path);
  job.last_backup = v1->last_backup;
  config.jobs.push_back(std::move(job));
  return config;
}

// ---------------------------------------------------------------------------
// Load and save

Result<AppConfig> parse_config_file(std::string_view text) {
  auto probe = read_json_text(text, kProbe);
  if (!probe) return fail(std::move(probe.error()));
  // Version 3 and up is the current format. Lower versions and a missing one go to the former
  // formats, and text that fits neither is a failure, not an empty configuration.
  if (probe->version && *probe->version > 2) return deserialize_app_config(text);
  if (auto migrated = migrate_legacy_config(text)) return std::move(*migrated);
  return fail("legacy migration failed");
}

namespace {

void move_former_data_folder(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return;
  const fs::path base = path.parent_path().parent_path();
  const fs::path old_dir = base / "Quarrybrooke";
  const fs::path new_dir = base / "MossGrove";
  // Once MossGrove exists, even without config.json, nothing is moved, so the files of the two
  // folders are not mixed.
  if (!fs::exists(fs::symlink_status(old_dir, ec)) || fs::exists(fs::symlink_status(new_dir, ec))) return;
  if (std::rename(old_dir.c_str(), new_dir.c_str()) == 0) return;
  log_warn(kModule, "Failed to migrate config from Quarrybrooke to MossGrove, copying instead",
           {{"error", last_os_error_text()}});
  fs::create_directories(new_dir, ec);
  fs::directory_iterator it(old_dir, ec);
  if (ec) return;
  // The fallback copies just the regular files directly in the folder, skips those it cannot read,
  // and leaves the former folder in place.
  for (const auto& entry : it) {
    std::error_code copy_ec;
    if (!entry.is_regular_file(copy_ec)) continue;
    if (auto bytes = read_whole_file(entry.path(), kMaxDataFileBytes, FollowLinks::Yes))
      (void)atomic_write(new_dir / entry.path().filename(), *bytes, kPrivateFileMode);
  }
}

}  // namespace

AppConfig load_config() {
  const fs::path path = config_path();
  // Has to come before the load: otherwise the configuration would read as absent, and the first
  // save would create the new folder, after which the former one is no longer moved.
  move_former_data_folder(path);
  auto outcome = load_with_recovery<AppConfig>(path, parse_config_file);
  using Kind = LoadOutcome<AppConfig>::Kind;
  switch (outcome.kind) {
    case Kind::Loaded:
      set_config_recovery(ConfigRecovery::Ok);
      return std::move(*outcome.value);
    // Gives defaults as Unrecoverable does, but there is no damaged file to protect, so saves stay
    // allowed.
    case Kind::Absent:
      set_config_recovery(ConfigRecovery::Ok);
      return default_config();
    case Kind::Recovered:
      set_config_recovery(ConfigRecovery::Recovered);
      log_warn(kModule, "config.json was corrupt; recovered from .bak");
      return std::move(*outcome.value);
    case Kind::Unrecoverable:
      set_config_recovery(ConfigRecovery::Degraded);
      log_error(kModule,
                "config.json was corrupt and no good backup existed; running with defaults (saves blocked until "
                "reset). Original preserved as .corrupt-*");
      return default_config();
  }
  return default_config();
}

namespace {

Status write_config(const AppConfig& config) {
  const fs::path path = config_path();
  if (auto made = ensure_private_folder(path.parent_path()); !made)
    return fail("Failed to create config directory: " + made.error());
  const std::string bytes = serialize_app_config_pretty(config);
  if (auto w = atomic_write(path, bytes, kPrivateFileMode); !w) return fail("Failed to persist config: " + w.error());
  return {};
}

}  // namespace

// The check rests on the state stored by the latest load. update_config loads just before it
// saves, so a file found unrecoverable there stops that same save.
Status save_config(const AppConfig& config) {
  if (config_recovery() == ConfigRecovery::Degraded) {
    log_warn(kModule, "config is in degraded mode; skipping save to protect the preserved .corrupt file");
    return fail(
        "Settings were not saved: config.json is damaged and no good backup of it exists (the damaged file is kept "
        "as config.json.corrupt-*). Reset the settings to start again with defaults.");
  }
  return write_config(config);
}

Status reset_config() {
  std::lock_guard lock(config_lock());
  // Cleared before the save, because save_config would refuse the defaults while the state is
  // Degraded.
  set_config_recovery(ConfigRecovery::Ok);
  return save_config(default_config());
}

}  // namespace mossgrove
