/*
 * Takes the enabled cloud destinations one after another and brings each up to date with the
 * collected files. For each destination it builds a backend, turns the stored refresh token into
 * an access token and makes sure of the folder; each step needs the result of the one before. Then
 * each file is looked up, compared by MD5 and uploaded if needed, with a progress event after it.
 * A failed setup step gives up that destination only, and a failed upload that file only; both
 * leave an error in the tally.
 */
#include "run/cloud_phase.h"

#include <string>

#include "run/backup_events.h"
#include "cloud/cloud.h"
#include "cloud/credentials.h"
#include "store/logging.h"
#include "engine/paths.h"

namespace mossgrove {

namespace {

constexpr const char* kModule = "backup";

// A factory supplied in the access object takes precedence and receives only the provider, so the
// credentials of the run's options do not reach it.
Result<std::unique_ptr<CloudBackend>> make_backend(const BackupCloudAccess& access, CloudProvider provider,
                                                   const CloudCredentials& credentials) {
  if (access.create_backend) return access.create_backend(provider);
  return create_cloud_backend(provider, credentials);
}

Result<std::string> resolve_token(const BackupCloudAccess& access, const std::string& stored) {
  if (access.resolve_token) return access.resolve_token(stored);
  return resolve_refresh_token(stored);
}

}  // namespace

// The pointers lead into the caller's vector: it must outlive the result and not be changed while
// they are in use.
std::vector<const CloudDestination*> enabled_cloud_destinations(const std::vector<CloudDestination>& destinations) {
  std::vector<const CloudDestination*> out;
  for (const auto& d : destinations)
    if (d.enabled) out.push_back(&d);
  return out;
}

PhaseEnd run_cloud_phase(EventSink& events, const BackupRunOptions& options, const CancelToken& cancel,
                         const std::vector<SourceFile>& files, BackupRunTally& tally,
                         const BackupCloudAccess& access) {
  const auto destinations = enabled_cloud_destinations(options.cloud_destinations);
  log_info(kModule, "Starting cloud sync phase",
           {{"job_id", options.job_id}, {"destinations", std::to_string(destinations.size())}});
  const std::uint64_t total = files.size();

  for (const CloudDestination* d : destinations) {
    // A cancel ends the run: no further destination is signed in to.
    if (cancel.stop_requested()) return PhaseEnd::Cancelled;
    const std::string cloud = cloud_provider_text(d->provider);

    auto backend = make_backend(access, d->provider, options.cloud_credentials);
    if (!backend) {
      log_warn(kModule, "Cloud backend not available", {{"cloud", cloud}, {"error", backend.error()}});
      tally.add_error("Cloud backend for " + d->name + ": " + backend.error());
      continue;
    }
    (*backend)->set_cancel(cancel);
    (*backend)->set_upload_limit(options.upload_limit_kbps);
    auto refresh = resolve_token(access, d->refresh_token);
    if (!refresh) {
      log_warn(kModule, "Failed to retrieve refresh token", {{"cloud", cloud}, {"error", refresh.error()}});
      tally.add_error("Token retrieval failed for " + d->name + ": " + refresh.error());
      continue;
    }
    auto token = (*backend)->refresh_access_token(*refresh);
    if (!token) {
      log_warn(kModule, "Failed to get cloud access token", {{"cloud", cloud}, {"error", token.error()}});
      tally.add_error("Cloud auth failed for " + d->name + ": " + token.error());
      continue;
    }
    auto folder = (*backend)->ensure_folder(*token, d->folder_path);
    if (!folder) {
      log_warn(kModule, "Failed to ensure cloud folder", {{"cloud", cloud}, {"error", folder.error()}});
      tally.add_error("Cloud folder creation failed for " + d->name + ": " + folder.error());
      continue;
    }

    std::uint64_t uploaded = 0;
    std::uint64_t skipped = 0;
    // A cancel leaves the file loop through this flag instead of returning at once, so that the
    // uploads already made still reach the tally and the log below.
    bool cancelled = false;
    std::uint64_t position = 0;
    for (const SourceFile& file : files) {
      if (cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      // Starts again at 1 for each destination, as do the uploaded and skipped counts: 3 files and
      // 2 destinations show 1 to 3 twice.
      ++position;
      // The cloud names a file by its text; bytes that are not UTF-8 show as U+FFFD.
      const std::string name = paths::key_text(file.key());
      // One look-up serves both the checksum test and the upload's choice
      // between replacing and adding; a failed look-up leaves the upload to
      // go ahead as a new file.
      bool same = false;
      std::optional<std::string> existing_id;
      // Two levels are tested: the look-up itself may fail, or succeed and find no such file. Both
      // leave the id empty.
      if (auto remote = (*backend)->find_remote_file(*token, *folder, name); remote && *remote) {
        existing_id = (*remote)->id;
        if ((*remote)->md5_checksum) {
          // The local file is read for its hash only when the remote side gives a checksum to
          // compare. If the hash cannot be made, the file counts as different and is uploaded.
          auto local = compute_file_md5(file.full_path());
          same = local && *local == *(*remote)->md5_checksum;
        }
      }
      if (same) {
        ++skipped;
      } else if (auto up = (*backend)->upload_file_as(*token, *folder, file.full_path(), name, existing_id); up) {
        ++uploaded;
        tally.note_copied(name, true);
        log_info(kModule, "Uploaded to cloud", {{"cloud", cloud}, {"file", name}});
      } else {
        const std::string full = paths::lossy_text(file.full_path());
        log_error(kModule, "Cloud upload failed", {{"cloud", cloud}, {"file", full}, {"error", up.error()}});
        tally.add_error("Cloud upload to " + d->name + " failed for " + name + ": " + up.error());
      }
      // Sent after a failed upload too, which moves the position but neither count: one uploaded,
      // one skipped and one failed file show position 3 with counts 1 and 1.
      events.emit(kBackupProgressEvent, progress_payload({options.job_id, position, total,
                                                          std::string(kCloudProgressMark) + name, uploaded, skipped,
                                                          std::nullopt, std::nullopt}));
    }

    tally.cloud_files_uploaded += uploaded;
    log_info(kModule, "Cloud sync complete for destination",
             {{"cloud", cloud}, {"uploaded", std::to_string(uploaded)}, {"skipped", std::to_string(skipped)}});
    // Set only when a cancel was seen before a file. One that comes during the last file of the
    // last destination goes unnoticed here, and the phase ends as Done.
    if (cancelled) return PhaseEnd::Cancelled;
  }
  return PhaseEnd::Done;
}

}  // namespace mossgrove
