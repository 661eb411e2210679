#pragma once
// The records a backup run is made of: the options a command hands it, the
// working tally passed from stage to stage, how a phase and the run end, and
// the settings of the run that tests change. The driver and its phases share
// them without including each other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/config_records.h"
#include "support/result.h"
#include "support/rfc3339.h"
#include "support/runtime.h"

namespace mossgrove {

class CloudBackend;

// Most names the history record and the page keep of one run.
inline constexpr std::size_t kMaxCopiedFiles = 200;

// What a command hands the run: the job's fields and the settings of the
// configuration the command loaded, so the run itself reads no configuration.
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
  bool ransomware_protection = true;
  // The user's cloud upload limit in kilobytes per second; none or 0: none.
  std::optional<std::uint32_t> upload_limit_kbps;
  // Read back what the run wrote and check it against the hashes recorded.
  bool verify_after_backup = false;
  CloudCredentials cloud_credentials;
  // Threads that copy and hash files in the local copy phase; 0 sizes them
  // to the machine.
  std::size_t copy_workers = 0;
#if MOSSGROVE_TEST_HOOKS
  // Called with each copy just before the read-back after the run checks it.
  std::function<void(const std::filesystem::path&)> before_read_back;
  // Called on the worker with each source file whose copy is written, while
  // the copy still counts as under way.
  std::function<void(const std::filesystem::path&)> after_copy_written;
#endif
};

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
  // Sizes of the source files copied to the destination folder.
  std::uint64_t bytes_copied = 0;
  std::vector<std::string> copied_files;  // at most kMaxCopiedFiles
  // A cancel came once the last files of the local copy phase were under
  // way: nothing was left to stop, and the run completed.
  bool late_cancel = false;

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
  // Failed: "{n} errors, no files backed up", or "{n} files failed; {m} were
  // already backed up" when the others were current.
  std::string failure;
  // Cancelled at the ransomware warning (Abort, or no answer in time).
  bool aborted = false;
  // Completed although cancelled: the cancel came after the last files had
  // started.
  bool late_cancel = false;

  static BackupOutcome of(Kind kind) {
    BackupOutcome o;
    o.kind = kind;
    return o;
  }
  static BackupOutcome nothing_to_back_up() { return of(Kind::NothingToBackUp); }
  static BackupOutcome cancelled() { return of(Kind::Cancelled); }
  bool operator==(const BackupOutcome&) const = default;
};

// How a phase of the run ended. DestinationLost: the destination's file
// system went away during the local copy phase (the drive was unplugged).
// DestinationFull: the destination had no room (or quota) left; the phase
// stopped there and reported it as one error, the last in the tally.
enum class PhaseEnd { Done, Cancelled, DestinationLost, DestinationFull };

// The cloud drive as the run reaches it. Empty functions stand for the real
// provider (with the options' cloud credentials) and the real credential
// store; tests put fakes in.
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

// Backups waiting for the user's answer to a ransomware warning: job id ->
// the sending end of a one-place channel that carries the decision text.
class RansomwareWaits : public JobRegistry<Sender<std::string>> {};

}  // namespace mossgrove
