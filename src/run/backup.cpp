#include "run/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "run/backup_events.h"
#include "run/cloud_phase.h"
#include "run/copy_phase.h"
#include "run/destination.h"
#include "run/drives.h"
#include "engine/backup_drive.h"
#include "engine/estimate.h"
#include "engine/job_folders.h"
#include "store/history.h"
#include "store/logging.h"
#include "engine/manifest.h"
#include "run/notifications.h"
#include "engine/paths.h"
#include "engine/ransomware.h"
#include "store/backup_error.h"
#include "store/config.h"
#include "support/file_io.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/uuid.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "backup";
constexpr const char* kManualType = "manual";
constexpr const char* kProceed = "proceed";

std::string flag_text(bool b) { return b ? "true" : "false"; }

std::string list_text(const std::vector<std::string>& items) {
  nlohmann::json j = items;
  return j.dump();
}

// Why a run's destination went away: its drive, when the folder's path now
// leads to another file system; else the folder itself (removed meanwhile).
std::string destination_lost_text(const std::string& destination, const std::optional<FileSystemIdentity>& held) {
  if (held) {
    auto now = file_system_of(fs::path(destination));
    if (!now || !same_file_system(*held, *now)) return drive_not_available_text(held->mount_point);
  }
  return backup_drive_not_available_text(destination);
}

}  // namespace

std::string damaged_manifest_warning(std::string_view manifest, std::string_view why, std::string_view kept_as) {
  return fmt::format(
      "The backup manifest {} could not be read ({}). It was kept as {} and this backup writes a new one.",
      manifest, why, kept_as);
}

BackupRunOptions backup_run_options(const BackupJob& job, std::string backup_type, const AppConfig& config) {
  BackupRunOptions o;
  o.job_id = job.id;
  o.job_name = job.name;
  o.source_path = job.source_path;
  o.exclusion_patterns = job.exclusion_patterns;
  o.backup_type = std::move(backup_type);
  o.cloud_destinations = job.cloud_destinations;
  o.destination_path = job.destination_path;
  o.encryption_password = std::nullopt;
  o.max_versions = job.versioning.max_versions;
  o.versioning_enabled = job.versioning.enabled;
  o.compression = job.compression;
  o.encryption_enabled = job.encryption_enabled;
  o.ransomware_protection = config.ransomware_protection;
  o.upload_limit_kbps = config.upload_speed_limit_kbps;
  o.verify_after_backup = job.verify_after_backup;
  o.cloud_credentials = config.cloud_credentials;
  return o;
}

void BackupRunTally::add_error(std::string message) {
  ++errors;
  error_messages.push_back(std::move(message));
}

void BackupRunTally::note_copied(const std::string& name, bool once) {
  if (copied_files.size() >= kMaxCopiedFiles) return;
  if (once) {
    for (const auto& n : copied_files)
      if (n == name) return;
  }
  copied_files.push_back(name);
}

std::optional<std::string> backup_folder_error_message(const std::error_code& error, const std::string& path) {
  if (!error) return std::nullopt;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return "Permission denied creating backup folder at:\n" + path +
           "\n\nCheck that you have write access to this location.";
  if (error == std::errc::no_such_file_or_directory)
    return "Backup drive not available at:\n" + path + "\n\nPlease connect the drive and try again.";
  return "Could not create backup folder at:\n" + path + "\n\nError: " + error_code_text(error);
}

Status check_backup_targets(const BackupRunOptions& options) {
  bool any_cloud = false;
  for (const auto& d : options.cloud_destinations) any_cloud = any_cloud || d.enabled;
  if (!any_cloud && !options.destination_path) return fail(kNoDestinationText);

  std::error_code ec;
  (void)fs::status(fs::path(options.source_path), ec);
  if (ec)
    return fail(source_not_found_text(options.source_path));

  if (!options.destination_path) return {};
  return Destination::check_for_run(options.job_id, options.source_path, *options.destination_path);
}

Result<std::optional<BackupOutcome>> ransomware_gate(EventSink& events, RansomwareWaits& waits,
                                                     const BackupRunOptions& options,
                                                     const std::vector<SourceFile>& files,
                                                     const BackupManifest& manifest, std::chrono::milliseconds wait,
                                                     const PlainListing* tree, bool* waited, std::string* stopped) {
  const bool manual = options.backup_type == kManualType;
  if (!options.ransomware_protection) return std::optional<BackupOutcome>{};

  std::uint64_t files_to_copy = 0;
  bool has_manifest = false;
  if (options.destination_path) {
    // The change count compares with a finished backup: a manifest a run
    // left part-way (cancelled, cut off, killed) lists only what that run
    // reached, and every file it did not reach would look changed.
    has_manifest = !manifest.empty() && !manifest.incomplete();
    // What this run will copy, by the copy phase's own tests: a file whose
    // copy is already current (left by a run that never recorded it, or
    // restored into the source from this backup) is no change.
    if (has_manifest) files_to_copy = count_files_to_copy(options, files, manifest);
  }
  auto go_on = [] { return std::optional<BackupOutcome>{}; };
  const fs::path source(options.source_path);
  const RansomwareScanResult scan = tree ? scan_for_ransomware(source, files_to_copy, files.size(), has_manifest, *tree, files)
                                         : scan_for_ransomware(source, files_to_copy, files.size(), has_manifest);
  if (!scan.is_suspicious) return go_on();

  const std::vector<LogField> fields = {
      {"job_id", options.job_id}, {"risk_level", scan.risk_level}, {"reasons", list_text(scan.reasons)}};
  if (!manual) {
    log_warn(kModule, "Ransomware scan flagged suspicious activity during unattended backup \u2014 proceeding",
             {fields[0], fields[1], fields[2]});
    events.emit(kRansomwareWarningEvent, ransomware_warning_payload(options.job_id, scan));
    return go_on();
  }

  log_warn(kModule, "Ransomware scan flagged suspicious activity", {fields[0], fields[1], fields[2]});
  // The run is listening before anyone hears of the warning: an answer given
  // at once, before this thread reaches its wait, is kept for it.
  if (waited) *waited = true;
  auto [sender, receiver] = make_channel<std::string>(1);
  if (auto inserted = waits.insert(options.job_id, std::move(sender)); !inserted)
    return fail(std::move(inserted.error()));
  events.emit(kRansomwareWarningEvent, ransomware_warning_payload(options.job_id, scan));
  Received<std::string> answer = receiver.recv_for(wait);
  auto taken = waits.take(options.job_id);
  if (!taken) return fail(std::move(taken.error()));

  if (answer.status == RecvStatus::Value && answer.value && *answer.value == kProceed) {
    log_info(kModule, "User chose to proceed despite ransomware warning", {{"job_id", options.job_id}});
    return std::optional<BackupOutcome>{};
  }
  log_info(kModule, "Backup aborted due to ransomware warning", {{"job_id", options.job_id}});
  if (stopped) *stopped = answer.status == RecvStatus::Value ? kAbortedReasonText : kUnansweredReasonText;
  return std::optional<BackupOutcome>{BackupOutcome::cancelled()};
}

namespace {

std::string status_of(const BackupRunTally& tally, std::uint64_t errors) {
  if (errors == 0) return kSuccessStatus;
  return tally.files_copied + tally.cloud_files_uploaded > 0 ? kPartialFailureStatus : kFailedStatus;
}

// Why a run that copied nothing and met errors failed. Files that were
// current already are in the backup: the text says so rather than that
// nothing is backed up.
std::string nothing_copied_text(const BackupRunTally& tally) {
  if (tally.files_skipped == 0) return std::to_string(tally.errors) + " errors, no files backed up";
  return std::to_string(tally.errors) + (tally.errors == 1 ? " file failed; " : " files failed; ") +
         std::to_string(tally.files_skipped) + (tally.files_skipped == 1 ? " was" : " were") + " already backed up";
}

std::uint64_t seconds_since(TimePoint start, TimePoint end) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// A record that cannot be stored is not dropped in silence: the log and the
// page hear why, since the history and the health overview will miss the run.
void store_record(EventSink& events, const BackupRunOptions& options, const BackupRunTally& tally,
                  std::string status, const char* outcome, TimePoint completed) {
  BackupRecord record;
  record.id = tally.record_id;
  record.job_id = options.job_id;
  record.job_name = options.job_name;
  record.started_at = format_rfc3339(tally.started_at);
  record.completed_at = format_rfc3339(completed);
  record.duration_secs = seconds_since(tally.started_at, completed);
  record.backup_type = options.backup_type;
  record.status = std::move(status);
  record.files_copied = tally.files_copied;
  record.files_skipped = tally.files_skipped;
  record.errors_count = tally.errors;
  record.error_messages = tally.error_messages;
  record.copied_files = tally.copied_files;
  record.source_path = options.source_path;
  record.destination_path = options.destination_path.value_or("");
  record.cloud_files_uploaded = tally.cloud_files_uploaded;
  record.outcome = outcome;
  if (options.destination_path) record.bytes_copied = tally.bytes_copied;
  if (tally.late_cancel) record.late_cancel = true;
  auto path = history_path();
  Status stored = path ? add_history_record(*path, std::move(record)) : Status(std::unexpected(path.error()));
  if (!stored) {
    const std::string message = "The history could not record this run: " + stored.error().text();
    log_error(kModule, "History record not stored", {{"job_id", options.job_id}, {"error", stored.error().text()}});
    events.emit(kBackupWarningEvent, warning_payload(options.job_id, message));
  }
}

}  // namespace

void record_run_end(EventSink& events, const BackupRunOptions& options, const BackupRunTally& tally,
                    const char* outcome, const std::optional<std::string>& reason) {
  BackupRunTally kept = tally;
  if (reason) {
    kept.error_messages.insert(kept.error_messages.begin(), *reason);
    ++kept.errors;
  }
  const std::string status = status_of(kept, kept.errors);
  store_record(events, options, kept, status, outcome, now_utc());
}

BackupOutcome finish_backup_run(EventSink& events, const BackupRunOptions& options, const BackupRunTally& tally,
                                std::uint64_t total, const std::optional<std::string>& failure) {
  std::string status = status_of(tally, tally.errors);
  if (failure) status = kFailedStatus;

  const TimePoint completed = now_utc();
  const std::uint64_t duration = seconds_since(tally.started_at, completed);
  const bool failed = failure || (tally.files_copied == 0 && tally.errors > 0);
  store_record(events, options, tally, status, failed ? kOutcomeFailed : kOutcomeCompleted, completed);

  // Announced once its record is stored: the page reloads the history when it
  // hears of the end, and must find the run there.
  events.emit(kBackupCompleteEvent,
              complete_payload({options.job_id, status, tally.files_copied, tally.files_skipped, tally.errors,
                                tally.error_messages, tally.cloud_files_uploaded, tally.bytes_copied,
                                tally.late_cancel}));

  if (failed) {
    // A failed run is announced as the failure it is, with its reason: the
    // text that failed it, the one error, or the count of them.
    std::string reason = failure                                               ? *failure
                         : tally.errors == 1 && !tally.error_messages.empty() ? tally.error_messages.front()
                                                                              : nothing_copied_text(tally);
    notify_backup_run_failed(events, options.job_id, options.job_name, reason);
  } else if (tally.errors > 0) {
    notify_backup_failed(events, options.job_id, options.job_name, tally.errors, tally.late_cancel);
  } else {
    notify_backup_complete(events, options.job_id, options.job_name, tally.files_copied, tally.files_skipped,
                           duration, tally.late_cancel);
  }

  BackupOutcome outcome;
  outcome.files_copied = tally.files_copied;
  outcome.files_skipped = tally.files_skipped;
  outcome.errors = tally.errors;
  outcome.late_cancel = tally.late_cancel;
  if (failure) {
    log_error(kModule, "Backup failed", {{"job_id", options.job_id}, {"error", *failure}});
    outcome.kind = BackupOutcome::Kind::Failed;
    outcome.failure = *failure;
  } else if (tally.files_copied == 0 && tally.errors > 0) {
    log_error(kModule, "Backup failed - no files were copied",
              {{"job_id", options.job_id}, {"errors", std::to_string(tally.errors)}});
    outcome.kind = BackupOutcome::Kind::Failed;
    outcome.failure = nothing_copied_text(tally);
  } else if (tally.errors == 0) {
    log_info(kModule, "Backup operation completed successfully",
             {{"job_id", options.job_id},
              {"copied", std::to_string(tally.files_copied)},
              {"skipped", std::to_string(tally.files_skipped)},
              {"total", std::to_string(total)}});
    outcome.kind = BackupOutcome::Kind::Completed;
  } else {
    log_warn(kModule, "Backup completed with errors",
             {{"job_id", options.job_id},
              {"copied", std::to_string(tally.files_copied)},
              {"errors", std::to_string(tally.errors)}});
    outcome.kind = BackupOutcome::Kind::Completed;
  }
  return outcome;
}

namespace {

// How a step of a run can end the run: with its outcome or its error. None:
// the run goes on.
using RunEnd = std::optional<Result<BackupOutcome>>;

// One run, from its checks to its end; run() reads as its steps.
class BackupRun {
 public:
  BackupRun(EventSink& events, RansomwareWaits& waits, BackupRunOptions options, CancelToken cancel,
            const BackupRunEnv& env)
      : events_(events), waits_(waits), options_(std::move(options)), cancel_(std::move(cancel)), env_(env) {
    tally_.record_id = new_uuid_v4();
    tally_.started_at = now_utc();
  }

  Result<BackupOutcome> run() {
    if (auto checked = check_backup_targets(options_); !checked) return refused(std::move(checked.error()));
    if (auto end = take_destination()) return std::move(*end);
    announce_start();
    auto matcher = ExclusionMatcher::compile(options_.exclusion_patterns);
    if (!matcher) return failed_early(std::move(matcher.error()));
    log_debug(kModule, "Built exclusion matcher", {{"patterns", list_text(options_.exclusion_patterns)}});
    if (options_.destination_path) {
      if (auto end = read_destination_manifest()) return std::move(*end);
    }
    collect_files(*matcher);
    if (files_.empty() && walk_errors_.empty()) return nothing_to_back_up();
    if (auto end = pass_ransomware_gate()) return std::move(*end);
    if (options_.destination_path) {
      if (auto end = copy_to_destination()) return std::move(*end);
    }
    if (auto end = upload_to_cloud()) return std::move(*end);
    return finish_backup_run(events_, options_, tally_, files_.size());
  }

 private:
  // Every end of a run the user asked for leaves its record, stored before
  // the end is announced: a run refused by its checks, stopped at the
  // ransomware warning or cancelled is seen in the history and the health
  // overview like one that ran.
  std::unexpected<Error> refused(Error error) {
    record_run_end(events_, options_, tally_, kOutcomeRefused, error.text());
    return fail(std::move(error));
  }

  std::unexpected<Error> failed_early(Error error) {
    record_run_end(events_, options_, tally_, kOutcomeFailed, error.text());
    return fail(std::move(error));
  }

  BackupOutcome cancelled(const char* outcome = kOutcomeCancelled, std::string reason = kCancelledReasonText) {
    record_run_end(events_, options_, tally_, outcome, reason);
    events_.emit(kBackupCancelledEvent, options_.job_id);
    const bool aborted = std::string_view(outcome) == kOutcomeAborted;
    if (aborted) {
      notify_backup_aborted(events_, options_.job_id, options_.job_name);
    } else {
      notify_backup_cancelled(events_, options_.job_id, options_.job_name);
    }
    BackupOutcome ended = BackupOutcome::cancelled();
    ended.aborted = aborted;
    return ended;
  }

  // One run writes to a destination at a time: another job's run into the
  // same folder is waited for, and the destination is checked again after
  // the wait. The file system found here is the one the run writes to.
  RunEnd take_destination() {
    if (!options_.destination_path) return std::nullopt;
    auto taken = Destination::take_for_run(*options_.destination_path, cancel_, [&] {
      const std::string message = kDestinationBusyPrefix + *options_.destination_path +
                                  ". This backup starts when that one has finished.";
      log_info(kModule, "Waiting for another backup of the destination",
               {{"job_id", options_.job_id}, {"destination", *options_.destination_path}});
      events_.emit(kBackupWarningEvent, warning_payload(options_.job_id, message));
    });
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return cancelled();
    destination_ = std::move(*taken);
    if (destination_->waited()) {
      if (auto checked = check_backup_targets(options_); !checked) return refused(std::move(checked.error()));
    }
    destination_->open();
    return std::nullopt;
  }

  void announce_start() {
    log_info(kModule, "Starting backup operation",
             {{"job_id", options_.job_id},
              {"source", options_.source_path},
              {"destination", options_.destination_path.value_or("(cloud only)")},
              {"versioning", flag_text(options_.versioning_enabled)},
              {"compression", flag_text(options_.compression)},
              {"encryption", flag_text(options_.encryption_enabled)}});
    notify_backup_started(events_, options_.job_id, options_.job_name, options_.backup_type);

    if (options_.encryption_enabled && !options_.encryption_password) {
      log_warn(kModule, "Encryption is enabled but not functional; files will be stored UNENCRYPTED",
               {{"job_id", options_.job_id}});
      events_.emit(kBackupWarningEvent, warning_payload(options_.job_id, kEncryptionWarningText));
    }
  }

  // Read first, while nothing else is held: the change tests of the gate and
  // the copy phase both compare against it. A manifest that cannot be read
  // is kept aside, never written over: this run makes a new one, by the
  // copy phase's own tests of each copy.
  RunEnd read_destination_manifest() {
    const fs::path& destination = destination_->path();
    ManifestRead read = read_manifest(destination);
    manifest_ = std::move(read.manifest);
    if (read.damage) {
      auto aside = set_aside_manifest(destination);
      if (!aside) return failed_early(std::move(aside.error()));
      const std::string message =
          damaged_manifest_warning((destination / MANIFEST_FILE_NAME).string(), *read.damage, aside->string());
      log_warn(kModule, "Backup manifest could not be read; kept aside",
               {{"job_id", options_.job_id}, {"error", *read.damage}, {"kept_as", aside->string()}});
      events_.emit(kBackupWarningEvent, warning_payload(options_.job_id, message));
    }
    // Asked first what the drive keeps: one that keeps no bits may refuse
    // the record's chmod, which then fails nothing.
    (void)destination_->traits();
    // From here on the folder says whose backup it holds, to every data
    // folder that names it.
    if (auto owned = write_destination_owner(
            destination, DestinationOwner{options_.job_id, options_.job_name, options_.source_path});
        !owned)
      return failed_early(std::move(owned.error()));
    return std::nullopt;
  }

  // The files to back up. With ransomware protection on, the pre-scan needs
  // a listing of the whole source (patterns not applied); the collection
  // takes it in the same walk.
  void collect_files(const ExclusionMatcher& matcher) {
    want_tree_ = options_.ransomware_protection;
    SourceWalkExtras extras;
    extras.errors = &walk_errors_;
    if (options_.destination_path) {
      extras.skip_folder = fs::path(*options_.destination_path);
      // The backup's folders get what the walk reads of the source's.
      extras.folders = &folders_;
    }
    extras.expected_files = manifest_.size();
    // The source as the walk found it: a source whose drive goes away during
    // the run leaves its files "vanished", which must not read as a success.
    source_known_ = ::stat(options_.source_path.c_str(), &source_before_) == 0;
    files_ = collect_source_files(fs::path(options_.source_path), matcher, want_tree_ ? &tree_ : nullptr, extras);
    log_debug(kModule, "File collection complete",
              {{"total_files", std::to_string(files_.size())}, {"source", options_.source_path}});
    // A folder the walk could not read hides its files: each is an error of
    // the run, not a silent gap in the backup.
    for (const auto& [folder, error] : walk_errors_) {
      std::string message = "Failed to read folder " + utf8_lossy(folder) + ": " + error;
      log_warn(kModule, "Failed to read folder", {{"path", utf8_lossy(folder)}, {"error", error}});
      tally_.add_error(message);
      events_.emit(kBackupErrorEvent, BackupError::io(options_.job_id, std::move(message)).to_json());
    }
  }

  BackupOutcome nothing_to_back_up() {
    record_run_end(events_, options_, tally_, kOutcomeNothingToBackUp, std::nullopt);
    events_.emit(kBackupCompleteEvent, complete_payload({options_.job_id, kSuccessStatus, 0, 0, 0, {}, 0}));
    return BackupOutcome::nothing_to_back_up();
  }

  // What the walk read of each file serves the gate and the copy phase,
  // unless the run waited for the user's answer to a warning: then the copy
  // phase reads every file again.
  RunEnd pass_ransomware_gate() {
    std::string stopped;
    auto gate = ransomware_gate(events_, waits_, options_, files_, manifest_, env_.ransomware_wait,
                                want_tree_ ? &tree_ : nullptr, &waited_, &stopped);
    // The scan is done with the whole tree.
    tree_ = PlainListing();
    if (!gate) return failed_early(std::move(gate.error()));
    if (*gate) return cancelled(kOutcomeAborted, stopped);
    return std::nullopt;
  }

  RunEnd copy_to_destination() {
    const PhaseEnd end = run_local_copy_phase(events_, options_, *destination_, cancel_,
                                              CopyPhaseInput{files_, std::move(manifest_), !waited_, &folders_}, tally_);
    if (end == PhaseEnd::DestinationLost) return destination_lost();
    // The run wrote there: from now on the destination must lie on this file
    // system, wherever it is mounted.
    if (auto recorded = destination_->record_for(options_.job_id); !recorded)
      log_warn(kModule, "Failed to record the destination's file system",
               {{"job_id", options_.job_id}, {"error", recorded.error()}});
    destination_->release_lock();
    if (end == PhaseEnd::Cancelled) return cancelled();
    // The phase checks for a cancel before each file it starts: one seen only
    // now came once every file was under way, and those copies finished.
    if (end == PhaseEnd::Done && cancel_.stop_requested()) {
      tally_.late_cancel = true;
      log_info(kModule, "Cancel came after the last files had started; the backup completed",
               {{"job_id", options_.job_id}});
    }
    // A full destination fails the run; what fitted is kept and recorded.
    if (end == PhaseEnd::DestinationFull) {
      // The reason comes first among the run's errors.
      std::rotate(tally_.error_messages.begin(), tally_.error_messages.end() - 1, tally_.error_messages.end());
      return finish_backup_run(events_, options_, tally_, files_.size(), tally_.error_messages.front());
    }
    note_source_gone();
    return std::nullopt;
  }

  // The drive went away: what this run wrote is on it, and the rest is not
  // backed up. The run failed, whatever it copied before.
  BackupOutcome destination_lost() {
    std::string text = destination_lost_text(destination_->text(), destination_->file_system());
    // The reason comes first among the run's errors.
    tally_.error_messages.insert(tally_.error_messages.begin(), text);
    ++tally_.errors;
    events_.emit(kBackupErrorEvent, BackupError::io(options_.job_id, text).to_json());
    return finish_backup_run(events_, options_, tally_, files_.size(), text);
  }

  // A source that is no longer the folder the walk read is an error of the run.
  void note_source_gone() {
    struct stat source_after {};
    if (source_known_ && (::stat(options_.source_path.c_str(), &source_after) != 0 ||
                          source_after.st_dev != source_before_.st_dev || source_after.st_ino != source_before_.st_ino)) {
      std::string text = source_not_found_text(options_.source_path);
      log_warn(kModule, "Source went away during the backup", {{"source", options_.source_path}});
      tally_.add_error(text);
      events_.emit(kBackupErrorEvent, BackupError::io(options_.job_id, std::move(text)).to_json());
    }
  }

  RunEnd upload_to_cloud() {
    if (enabled_cloud_destinations(options_.cloud_destinations).empty()) return std::nullopt;
    // A cancel seen from here on ends the run as cancelled too: the user
    // asked for the run to stop, and the rest of the uploads are left out.
    if (cancel_.stop_requested() ||
        run_cloud_phase(events_, options_, cancel_, files_, tally_, env_.cloud) == PhaseEnd::Cancelled)
      return cancelled();
    return std::nullopt;
  }

  EventSink& events_;
  RansomwareWaits& waits_;
  const BackupRunOptions options_;
  const CancelToken cancel_;
  const BackupRunEnv& env_;
  BackupRunTally tally_;
  std::optional<Destination> destination_;
  BackupManifest manifest_;
  bool want_tree_ = false;
  PlainListing tree_;
  std::vector<std::pair<std::string, std::string>> walk_errors_;
  struct stat source_before_ {};
  bool source_known_ = false;
  std::vector<SourceFile> files_;
  SourceFolders folders_;
  bool waited_ = false;
};

}  // namespace

Result<BackupOutcome> run_backup(EventSink& events, RansomwareWaits& waits, BackupRunOptions options,
                                 CancelToken cancel, const BackupRunEnv& env) {
  return BackupRun(events, waits, std::move(options), std::move(cancel), env).run();
}

}  // namespace mossgrove
