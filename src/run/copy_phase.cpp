#include "run/copy_phase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "store/backup_error.h"
#include "run/backup_events.h"
#include "engine/file_writer.h"
#include "store/logging.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "support/os_error.h"
#include "engine/verification.h"
#include "engine/versions.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "backup";

bool is_already_compressed(const fs::path& source) {
  auto ext = file_extension(source.filename());
  if (!ext) return false;
  for (char& c : *ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto e : ALREADY_COMPRESSED_EXTENSIONS)
    if (*ext == e) return true;
  return false;
}

bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Why a write failed, judged by the source alone: a source that we may not
// read (another program holds it, or its rights shut us out) is passed over,
// as is one that vanished since the collection. Everything else, a target
// that cannot be written above all, is an error of the run.
enum class SourceState { Readable, Denied, Gone };

SourceState source_state(const fs::path& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return SourceState::Readable;
  }
  if (errno == EACCES || errno == EPERM) return SourceState::Denied;
  if (errno == ENOENT || errno == ENOTDIR) return SourceState::Gone;
  return SourceState::Readable;
}

void emit_progress(EventSink& events, const BackupRunOptions& options, std::uint64_t position, std::uint64_t total,
                   std::string file_name, const BackupRunTally& tally) {
  events.emit(kBackupProgressEvent, progress_payload({options.job_id, position, total, std::move(file_name),
                                                      tally.files_copied, tally.files_skipped}));
}

bool progress_due(std::uint64_t position, std::uint64_t total) { return position % 500 == 0 || position == total; }

}  // namespace

fs::path written_backup_path(const fs::path& source, const fs::path& target, bool compress) {
  if (!compress || is_already_compressed(source)) return target;
  fs::path p = target;
  p += ".zst";
  return p;
}

PhaseEnd run_local_copy_phase(EventSink& events, const BackupRunOptions& options, const CancelToken& cancel,
                              const std::vector<SourceFile>& files, const BackupManifest& old_manifest,
                              BackupRunTally& tally, const SourceMetadata* metadata) {
  const bool known = metadata && metadata->size() == files.size();
  const fs::path root(*options.destination_path);
  BackupManifest new_manifest;
  new_manifest.reserve(files.size());
  const std::uint64_t total = files.size();
  const bool transform = options.compression || options.encryption_enabled;

  std::uint64_t position = 0;
  for (const SourceFile& file : files) {
    ++position;
    if (cancel.stop_requested()) return PhaseEnd::Cancelled;

    const std::string& key = file.key;
    const std::optional<ManifestEntry> current =
        known ? (*metadata)[position - 1] : manifest_entry_for_file(file.full_path);

    if (current && !old_manifest.empty()) {
      auto it = old_manifest.find(key);
      if (it != old_manifest.end() && it->second.size == current->size && it->second.mtime == current->mtime) {
        new_manifest.emplace(key, it->second);
        ++tally.files_skipped;
        if (progress_due(position, total)) emit_progress(events, options, position, total, "", tally);
        continue;
      }
    }

    const fs::path target = root / file.relative_path;
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        const std::string folder = paths::lossy_text(parent);
        const std::string error = error_code_text(ec);
        log_warn(kModule, "Failed to create directory", {{"path", folder}, {"error", error}});
        std::string message = "Failed to create directory " + folder + ": " + error;
        tally.add_error(message);
        events.emit(kBackupErrorEvent, BackupError::io(options.job_id, std::move(message)).to_json());
        continue;
      }
    }

    // The file the writer will replace: with compression the copy lives
    // under ".zst", and that is what the change test, the version and the
    // hash must look at.
    const fs::path written = transform ? written_backup_path(file.full_path, target, options.compression) : target;

    if (!needs_copy(file.full_path, written)) {
      ++tally.files_skipped;
      if (auto it = old_manifest.find(key); it != old_manifest.end()) {
        new_manifest.emplace(key, it->second);
      } else if (current) {
        new_manifest.emplace(key, ManifestEntry{current->size, current->mtime, std::nullopt});
      }
      if (progress_due(position, total))
        emit_progress(events, options, position, total, paths::file_name_text(file.full_path), tally);
      continue;
    }

    std::optional<std::string> copy_error;
    if (options.versioning_enabled && exists_no_throw(written)) {
      // An older backup that cannot be kept is not overwritten: the file
      // fails instead, so no version is lost silently.
      if (auto v = save_version(written, root, options.max_versions); !v) copy_error = v.error();
    }

    fs::path stored = written;
    if (!copy_error) {
      if (transform) {
        auto r = compress_and_encrypt_file(file.full_path, target, options.compression, options.encryption_enabled,
                                           options.encryption_password);
        if (r) {
          stored = *r;
        } else {
          copy_error = r.error();
        }
      } else if (auto r = copy_file_preserving(file.full_path, target); !r) {
        copy_error = r.error();
      }
    }

    if (!copy_error) {
      ++tally.files_copied;
      tally.note_copied(key, false);
      ManifestEntry entry = manifest_entry_for_file(file.full_path).value_or(ManifestEntry{});
      entry.blake3 = std::nullopt;
      // The hash of the file actually written, so a verification can check
      // a compressed backup too.
      if (auto h = hash_file_blake3(stored)) entry.blake3 = std::move(*h);
      new_manifest.insert_or_assign(key, std::move(entry));
    } else {
      const std::string source_text = paths::lossy_text(file.full_path);
      switch (source_state(file.full_path)) {
        case SourceState::Denied:
          ++tally.files_skipped;
          log_debug(kModule, "Skipped locked file (access denied)", {{"source", source_text}});
          break;
        case SourceState::Gone:
          ++tally.files_skipped;
          log_debug(kModule, "Skipped file that vanished mid-backup", {{"source", source_text}});
          break;
        case SourceState::Readable:
          tally.add_error("Failed to copy " + source_text + ": " + *copy_error);
          log_warn(kModule, "Failed to copy file", {{"source", source_text}, {"error", *copy_error}});
          events.emit(kBackupErrorEvent, BackupError::file_copy(options.job_id, source_text, *copy_error).to_json());
          break;
      }
    }

    if (progress_due(position, total))
      emit_progress(events, options, position, total, paths::file_name_text(file.full_path), tally);
  }

  save_manifest(root, new_manifest);
  return PhaseEnd::Done;
}

}  // namespace mossgrove
