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
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/estimate.h"
#include "engine/exclusion.h"
#include "engine/manifest.h"
#include "engine/source_walk.h"
#include "run/run_types.h"
#include "store/outcome_words.h"
#include "support/events.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

inline constexpr const char* kNoDestinationText =
    "No backup destination configured.\n\nAdd a local destination or cloud destination.";
inline constexpr const char* kEncryptionWarningText =
    "Encryption is not available yet \u2014 files will be stored unencrypted.";

// The reasons a record of a run stopped before its end gives first.
inline constexpr const char* kCancelledReasonText = "The backup was cancelled before it finished.";
inline constexpr const char* kAbortedReasonText = "The backup was stopped at the ransomware warning.";
inline constexpr const char* kUnansweredReasonText =
    "The ransomware warning was not answered in time, so the backup was stopped.";

// The options of a run of `job`, with the settings of `config` (the
// configuration the command loaded). No encryption password: the commands
// never pass one.
BackupRunOptions backup_run_options(const BackupJob& job, std::string backup_type, const AppConfig& config);

// The text for the user when the destination folder could not be created,
// none when it was (or already existed).
std::optional<std::string> backup_folder_error_message(const std::error_code& error, const std::string& path);

// The warning of a run that found its destination's manifest unreadable
// (`why`) and kept it aside as `kept_as`.
std::string damaged_manifest_warning(std::string_view manifest, std::string_view why, std::string_view kept_as);

// The checks before anything is announced: a destination at all, the source,
// the destination's drive, the destination folder (created here).
Status check_backup_targets(const BackupRunOptions& options);

// Runs one backup, reporting through `events`; a manual run waits for the
// answer to a ransomware warning through `waits`. An error text is a failed
// check, a bad exclusion pattern or a poisoned wait lock; every other end is
// an outcome. The cancel token is read before each file of either phase and
// before the cloud phase.
Result<BackupOutcome> run_backup(EventSink& events, RansomwareWaits& waits, BackupRunOptions options,
                                 CancelToken cancel, const BackupRunEnv& env = {});

// Stores the history record of a run that ends here, before its end is
// announced. `reason` goes first among its error texts; the status follows
// the counts with the reason as one error more. A record that cannot be
// stored is logged and announced as a warning of the run.
void record_run_end(EventSink& events, const BackupRunOptions& options, const BackupRunTally& tally,
                    const char* outcome, const std::optional<std::string>& reason);

// The ransomware gate: none to go on, else the outcome that ends the run.
// `manifest` is the destination's manifest as the run loaded it (empty for a
// first backup or a cloud-only job). `tree` is the listing of every plain
// file of the source when the collection took it in the same walk; without
// it the scan walks the source itself. `waited` is set when the run waited
// for the user's answer: what the walk read of the files may be stale then,
// so the copy phase reads them afresh. A run stopped at the warning is
// Cancelled with `stopped` telling why; announcing it is the caller's part,
// after its record is stored.
Result<std::optional<BackupOutcome>> ransomware_gate(EventSink& events, RansomwareWaits& waits,
                                                     const BackupRunOptions& options,
                                                     const std::vector<SourceFile>& files,
                                                     const BackupManifest& manifest, std::chrono::milliseconds wait,
                                                     const PlainListing* tree = nullptr,
                                                     bool* waited = nullptr,
                                                     std::string* stopped = nullptr);

// The report of a run that reached its end: "backup-complete", the history
// record, the notification, the outcome. With `failure` the run failed
// whatever its counts say (its destination went away): status "failed" and
// the outcome Failed with that text.
BackupOutcome finish_backup_run(EventSink& events, const BackupRunOptions& options, const BackupRunTally& tally,
                                std::uint64_t total, const std::optional<std::string>& failure = std::nullopt);

}  // namespace mossgrove
