#pragma once
// The backup of one job: the checks of source and destination, the start
// notification, the collection of the source files, the ransomware gate, the
// local copy phase, the cloud phase and the completion (event, history record,
// notification). The commands build the options from the job and act on the
// outcome.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "store/config_records.h"
#include "engine/exclusion.h"
#include "support/result.h"
#include "support/rfc3339.h"
#include "support/runtime.h"

namespace mossgrove {

struct AppState;
class CloudBackend;

inline constexpr const char* kNoDestinationText =
    "No backup destination configured.\n\nAdd a local destination or cloud destination.";
inline constexpr const char* kEncryptionWarningText =
    "Encryption is not available yet \u2014 files will be stored unencrypted.";
inline constexpr const char* kSuccessStatus = "success";
inline constexpr const char* kPartialFailureStatus = "partial_failure";
inline constexpr const char* kFailedStatus = "failed";
// Most names the history record and the page keep of one run.
inline constexpr std::size_t kMaxCopiedFiles = 200;

// What a command hands the run, taken from the job.
struct BackupRunOptions {
  std::string job_id;
  std::string job_name;
  std::string source_path;
  std::vector<std::string> exclusion_patterns;
  std::string backup_type;
  std::vector<CloudDestination> cloud_destinations;
  std::optional<std::string> destination_path;
  std::optional<std::string> encryption_password;
  std::uint32_t max_versions = 5;
  bool versioning_enabled = false;
  bool compression = false;
  bool encryption_enabled = false;
};

// The options of a run of `job` (no encryption password: the commands never
// pass one).
BackupRunOptions backup_run_options(const BackupJob& job, std::string backup_type);

// The run's working record, handed from stage to stage. Every error adds one
// text, so `errors` always equals the number of `error_messages`.
struct BackupRunTally {
  std::string record_id;
  TimePoint started_at{};
  std::vector<std::string> error_messages;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t cloud_files_uploaded = 0;
  std::vector<std::string> copied_files;  // at most kMaxCopiedFiles

  void add_error(std::string message);
  // Appends a name while there is room; with `once`, a name already listed is
  // not listed again.
  void note_copied(const std::string& name, bool once);
};

// How a run that got past its checks ended.
struct BackupOutcome {
  enum class Kind { NothingToBackUp, Cancelled, Completed, Failed };
  Kind kind = Kind::Completed;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors = 0;
  std::string failure;  // Failed: "{n} errors, no files backed up"

  static BackupOutcome of(Kind kind) {
    BackupOutcome o;
    o.kind = kind;
    return o;
  }
  static BackupOutcome nothing_to_back_up() { return of(Kind::NothingToBackUp); }
  static BackupOutcome cancelled() { return of(Kind::Cancelled); }
  bool operator==(const BackupOutcome&) const = default;
};

// The cloud drive as the run reaches it. Empty functions stand for the real
// provider and the real credential store; tests put fakes in.
struct BackupCloudAccess {
  std::function<Result<std::unique_ptr<CloudBackend>>(CloudProvider)> create_backend;
  std::function<Result<std::string>(const std::string&)> resolve_token;
};

// Settings of the run that tests change.
struct BackupRunEnv {
  // How long a manual run waits for the answer to a ransomware warning.
  std::chrono::milliseconds ransomware_wait = std::chrono::seconds(300);
  BackupCloudAccess cloud;
};

// The text for the user when the destination folder could not be created,
// none when it was (or already existed).
std::optional<std::string> backup_folder_error_message(const std::error_code& error, const std::string& path);

// The checks before anything is announced: a destination at all, the source,
// the destination's drive, the destination folder (created here).
Status check_backup_targets(const BackupRunOptions& options);

// Runs one backup. An error text is a failed check, a bad exclusion pattern or
// a poisoned wait lock; every other end is an outcome. The cancel token is
// read before each file of either phase and before the cloud phase.
Result<BackupOutcome> run_backup(AppState& app, BackupRunOptions options, CancelToken cancel);
Result<BackupOutcome> run_backup(AppState& app, BackupRunOptions options, CancelToken cancel,
                                 const BackupRunEnv& env);

// The ransomware gate: none to go on, else the outcome that ends the run.
// `tree` is the listing of every plain file of the source when the collection
// took it in the same walk; without it the scan walks the source itself.
Result<std::optional<BackupOutcome>> ransomware_gate(AppState& app, const BackupRunOptions& options,
                                                     const std::vector<SourceFile>& files,
                                                     std::chrono::milliseconds wait,
                                                     const std::vector<PlainFile>* tree = nullptr);

// The report of a run that reached its end: "backup-complete", the history
// record, the notification, the outcome.
BackupOutcome finish_backup_run(AppState& app, const BackupRunOptions& options, const BackupRunTally& tally,
                                std::uint64_t total);

}  // namespace mossgrove
