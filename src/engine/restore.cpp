#include "engine/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "engine/encryption.h"
#include "engine/exclusion.h"
#include "engine/file_writer.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/ransomware.h"
#include "engine/source_walk.h"
#include "engine/stored_names.h"
#include "engine/versions.h"
#include "store/logging.h"
#include "support/file_io.h"
#include "support/folder_walk.h"
#include "support/hashing.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "restore";
constexpr std::string_view kLibModule = "";

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Decompresses zstd frames as bytes arrive and passes the plain bytes on, so
// memory stays at zstd's window and two buffers whatever the output size.
class DecompressSink final : public ByteSink {
 public:
  explicit DecompressSink(ByteSink& next) : next_(next), dctx_(ZSTD_createDCtx()), out_(ZSTD_DStreamOutSize()) {}

  Status write(std::span<const unsigned char> bytes) override {
    if (!dctx_) return fail("Decompression failed: out of memory");
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    bool output_full = false;
    while (in.pos < in.size || output_full) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t before = in.pos;
      std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(ret)) return fail(std::string("Decompression failed: ") + ZSTD_getErrorName(ret));
      if (out.pos > 0) {
        if (auto w = next_.write(std::span(out_.data(), out.pos)); !w) return w;
      }
      output_full = out.pos == out.size;
      // A call that moved nothing only says it waits for the next frame's
      // header; whether the last frame was complete was told before.
      if (out.pos > 0 || in.pos != before) pending_ = ret;
      seen_input_ = true;
    }
    return {};
  }

  // Drains what the decoder still holds; fails when the input ended inside a
  // frame or held none at all (the writer makes a frame for an empty file too).
  Status finish() {
    if (!dctx_) return fail("Decompression failed: out of memory");
    if (!seen_input_) return fail("Decompression failed: the compressed data holds no frame");
    while (pending_ != 0) {
      ZSTD_inBuffer in{nullptr, 0, 0};
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
      if (ZSTD_isError(ret)) return fail(std::string("Decompression failed: ") + ZSTD_getErrorName(ret));
      if (out.pos > 0) {
        if (auto w = next_.write(std::span(out_.data(), out.pos)); !w) return w;
      } else if (ret != 0) {
        return fail("Decompression failed: the compressed data ends inside a frame");
      }
      pending_ = ret;
    }
    return {};
  }

 private:
  ByteSink& next_;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
  std::vector<unsigned char> out_;
  std::size_t pending_ = 0;
  bool seen_input_ = false;
};

std::uint8_t percentage(std::uint64_t current, std::uint64_t total) {
  if (total == 0) return 0;
  double p = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

// A restored name must stay below the target folder: stored names such as
// "...zst" turn into "..", which would otherwise write beside or above it.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_path()) return false;
  for (const auto& part : relative) {
    const auto& s = part.native();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

}  // namespace

ConflictResolution conflict_resolution_from_text(const std::optional<std::string>& text) {
  if (text && *text == "overwrite_all") return ConflictResolution::OverwriteAll;
  if (text && *text == "keep_both") return ConflictResolution::KeepBoth;
  return ConflictResolution::SkipNewer;
}

const char* conflict_resolution_name(ConflictResolution policy) {
  switch (policy) {
    case ConflictResolution::OverwriteAll: return "OverwriteAll";
    case ConflictResolution::KeepBoth: return "KeepBoth";
    case ConflictResolution::SkipNewer: break;
  }
  return "SkipNewer";
}

bool should_restore_file(const fs::path& backup_file, const fs::path& target, ConflictResolution policy) {
  struct stat target_st {};
  if (::lstat(target.c_str(), &target_st) != 0) return true;
  if (policy != ConflictResolution::SkipNewer) return true;
  struct stat backup_st {};
  struct timespec backup_time {};
  if (::stat(backup_file.c_str(), &backup_st) == 0) backup_time = backup_st.st_mtim;
  const struct timespec& target_time = target_st.st_mtim;
  return backup_time.tv_sec > target_time.tv_sec ||
         (backup_time.tv_sec == target_time.tv_sec && backup_time.tv_nsec > target_time.tv_nsec);
}

fs::path keep_both_name(const fs::path& target) { return keep_both_name(target, std::chrono::system_clock::now()); }

fs::path keep_both_name(const fs::path& target, std::chrono::system_clock::time_point now) {
  std::string stem = target.has_filename() ? utf8_lossy(file_stem(target)) : "file";
  auto ext = target.has_filename() ? file_extension(target) : std::nullopt;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  std::string name = stem + "_" + stamp + (ext ? "." + *ext : std::string());
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return folder / name;
}

namespace {

// The mode of a restored file: the stored copy's, and never wider than that of
// the file it replaces, so a private file stays private.
mode_t restored_mode(int backup_fd, const fs::path& target) {
  struct stat st{};
  mode_t mode = ::fstat(backup_fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
  struct stat existing{};
  if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode &= existing.st_mode & 07777;
  return mode;
}

// Turns one backup file back into the plain file at `target` through the
// layers its stored name carries. With `hash` the backup file's bytes are
// hashed (BLAKE3) as they are read, for the check against the manifest. The
// errors of a plain copy are the system's text alone; the caller names the
// file once.
Status restore_layers(const fs::path& backup_file, const fs::path& target, StoredLayers layers,
                      const std::optional<std::string>& password, Blake3Stream* hash = nullptr) {
  auto in = open_for_reading(backup_file);
  if (!layers.encrypted && !layers.compressed) {
    if (!in) return fail(in.error());
    const mode_t mode = restored_mode(in->get(), target);
    if (auto r = hash ? copy_file_preserving(backup_file, target, mode, *hash)
                      : copy_file_preserving(backup_file, target, mode);
        !r)
      return fail(r.error());
    return {};
  }
  if (layers.encrypted && !password) return fail("Encryption password required for restore");
  if (!in) {
    return fail((layers.encrypted ? "Failed to read encrypted file: " : "Failed to read compressed file: ") +
                in.error());
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("Failed to create directory: " + error_code_text(ec));
  }
  const mode_t mode = restored_mode(in->get(), target);
  // The plain result is only ever written beside the target, never into a
  // shared temporary folder where other users could read it.
  const std::string write_prefix =
      layers.compressed ? "Failed to write decompressed file: " : "Failed to copy decrypted file: ";
  auto out = ReplacingFile::create(target);
  if (!out) return fail(write_prefix + out.error());
  ReplacingFileSink file_sink(*out, write_prefix);
  DecompressSink decompress(file_sink);
  ByteSink& first = layers.compressed ? static_cast<ByteSink&>(decompress) : file_sink;

  if (layers.encrypted) {
    // The decryption reads the file itself; the hash takes its own pass.
    if (hash) {
      auto read = read_stream(in->get(), std::nullopt, [&](std::span<const unsigned char> piece) {
        hash->update(piece);
        return Status{};
      });
      if (!read) return fail("Failed to read encrypted file: " + read.error());
    }
    if (auto r = decrypt_to_sink(backup_file, *password, first, target); !r) return r;
  } else {
    std::vector<unsigned char> buf(ZSTD_DStreamInSize());
    for (;;) {
      auto n = read_chunk(in->get(), buf);
      if (!n) return fail("Failed to read compressed file: " + n.error());
      if (*n == 0) break;
      if (hash) hash->update(std::span<const unsigned char>(buf.data(), *n));
      if (auto w = first.write(std::span(buf.data(), *n)); !w) return w;
    }
  }
  if (layers.compressed) {
    if (auto r = decompress.finish(); !r) return r;
  }
  if (auto c = out->commit(mode); !c) return fail(write_prefix + c.error());
  return {};
}

}  // namespace

Status restore_transformed_file(const fs::path& backup_file, const fs::path& target,
                                const std::optional<std::string>& password) {
  const StoredLayers layers = guessed_layers(backup_file.filename().native());
  auto r = restore_layers(backup_file, target, layers, password);
  if (!r && !layers.compressed && !layers.encrypted)
    return fail(fmt::format("Failed to restore {}: {}", backup_file.string(), r.error()));
  return r;
}

namespace {

// One file of the backup folder to restore.
struct RestoreEntry {
  fs::path full;          // in the backup folder
  std::string stored;     // its key text below the backup folder
  fs::path restored;      // the source name it goes back to, below the target folder
  StoredLayers layers;
  // The hash the backup recorded for this file as it was written.
  std::optional<std::string> blake3;
};

// The source key the manifest records for each stored name (the key itself
// for a file stored under its own name), with the hash of that copy.
struct StoredNameMap {
  struct Source {
    std::string key;
    std::optional<std::string> blake3;
  };
  std::unordered_map<std::string, Source> source_of;

  explicit StoredNameMap(const BackupManifest& manifest) {
    source_of.reserve(manifest.size());
    for (const auto& [key, entry] : manifest) source_of.emplace(entry.stored.value_or(key), Source{key, entry.blake3});
  }

  // Through the manifest where it knows the stored name; by the suffixes
  // only for backups whose manifest does not. Keys of names that are not
  // UTF-8 hold their bytes escaped; the restored name gets the bytes back.
  void resolve(RestoreEntry& entry, std::string_view raw_relative) const {
    if (auto it = source_of.find(entry.stored); it != source_of.end()) {
      if (auto layers = stored_layers(entry.stored, it->second.key)) {
        if (auto bytes = paths::key_bytes(it->second.key)) {
          entry.restored = fs::path(*bytes);
          entry.layers = *layers;
          entry.blake3 = it->second.blake3;
          return;
        }
      }
    }
    entry.restored = guessed_source_name(fs::path(std::string(raw_relative)));
    entry.layers = guessed_layers(raw_relative);
  }
};

// Every file of the backup to restore, in walk order. Only the top of the
// backup folder holds the program's own files (the manifest, the versions
// folder); the same names further down are the user's. Temporary files of an
// interrupted write are never restored, and links are never followed.
// A folder of the backup that cannot be read is named in `unreadable`: its
// files are not restored, and the restore must not read as complete.
std::vector<RestoreEntry> collect_restore_entries(const fs::path& backup_folder, const ExclusionMatcher& excluded,
                                                  std::vector<std::string>& unreadable) {
  const StoredNameMap names(load_manifest(backup_folder));
  std::vector<RestoreEntry> entries;
  walk_tree(backup_folder.native(), [&](const WalkVisit& v) {
    const bool top = v.relative.find('/') == std::string_view::npos;
    if (v.kind == EntryKind::Folder)
      return top && v.name == VERSIONS_DIR_NAME ? WalkNext::SkipFolder : WalkNext::Continue;
    if (v.kind != EntryKind::File) return WalkNext::Continue;
    if (is_temp_file_name(v.name)) return WalkNext::Continue;
    if (top && (v.name == MANIFEST_FILE_NAME || v.name == CANARY_FILE_NAME)) return WalkNext::Continue;
    if (is_excluded_below(excluded, v.full, v.relative)) return WalkNext::Continue;
    RestoreEntry entry{fs::path(v.full), paths::relative_key(fs::path(std::string(v.relative))), {}, {}, {}};
    names.resolve(entry, v.relative);
    entries.push_back(std::move(entry));
    return WalkNext::Continue;
  }, [&](const std::string& folder, const std::string& error) {
    unreadable.push_back(fmt::format("Failed to read backup folder {}: {}", utf8_lossy(folder), error));
    log_warn(kModule, "Failed to read backup folder", {{"path", utf8_lossy(folder)}, {"error", error}});
  });
  return entries;
}

// Creates the folders of `relative`'s parent below `root`, refusing to pass
// through a link: a linked folder inside the target would let the restore
// write outside it.
Status make_folders_below(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a link; restore does not follow links", paths::lossy_text(at)));
      return fail(fmt::format("{} is not a folder", paths::lossy_text(at)));
    }
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(fmt::format("Failed to create directory {}: {}", paths::lossy_text(at), last_os_error_text()));
  }
  return {};
}

// The counts and messages of one restore.
struct RestoreTally {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::vector<std::string> messages;
};

// Restores one entry under the policy into the target folder.
void restore_entry(const RestoreEntry& entry, const fs::path& target_folder, ConflictResolution policy,
                   const std::optional<std::string>& password, RestoreTally& tally) {
  const std::string shown = paths::lossy_text(entry.full);
  auto record_failure = [&](const std::string& cause) {
    ++tally.errors;
    tally.messages.push_back(fmt::format("Failed to restore {}: {}", shown, cause));
    log_warn(kModule, "Failed to restore file", {{"source", shown}, {"error", cause}});
  };
  if (!stays_inside(entry.restored)) {
    record_failure(fmt::format("the stored name {} would leave the restore folder", paths::key_text(entry.stored)));
    return;
  }
  if (auto made = make_folders_below(target_folder, entry.restored); !made) {
    log_warn(kModule, "Failed to create directory during restore",
             {{"path", paths::lossy_text((target_folder / entry.restored).parent_path())}, {"error", made.error()}});
    ++tally.errors;
    tally.messages.push_back(made.error());
    return;
  }
  fs::path target_file = target_folder / entry.restored;
  if (!should_restore_file(entry.full, target_file, policy)) {
    ++tally.skipped;
    return;
  }
  struct stat st{};
  if (policy == ConflictResolution::KeepBoth && ::lstat(target_file.c_str(), &st) == 0)
    target_file = keep_both_name(target_file);
  // The copy is checked against the hash the backup recorded as it wrote it,
  // in the same pass that restores it. A damaged copy is still restored (the
  // user asked for this file and it may be mostly right), but the restore
  // names it and does not read as a success.
  Blake3Stream hash;
  auto result = restore_layers(entry.full, target_file, entry.layers, password, entry.blake3 ? &hash : nullptr);
  if (!result) {
    record_failure(result.error());
    return;
  }
  ++tally.restored;
  if (entry.blake3 && hash.hex() != *entry.blake3)
    record_failure("the backup copy is damaged: it does not match the hash recorded when it was written");
}

// Creates the target folder before the first file.
Status prepare_target(const std::string& target_text) {
  std::error_code ec;
  fs::create_directories(fs::path(target_text), ec);
  if (ec || target_text.empty()) {
    if (target_text.empty() || ec == std::errc::no_such_file_or_directory)
      return fail(fmt::format("Restore destination not available:\n{}\n\nPlease check the drive is connected.",
                              target_text));
    return fail(fmt::format("Could not create restore folder at:\n{}\n\nError: {}", target_text,
                            error_code_text(ec)));
  }
  return {};
}

// What one restore reads and where it writes, checked before the first file.
struct RestorePlan {
  ConflictResolution policy;
  fs::path backup_folder;
  fs::path target_folder;
  ExclusionMatcher excluded;
};

Result<RestorePlan> plan_restore(const BackupJob& job, const RestoreRequest& request) {
  const ConflictResolution policy = conflict_resolution_from_text(request.conflict_resolution);
  if (!job.destination_path) return fail("Cannot restore: no local backup destination configured for this job.");
  const fs::path backup_folder = *job.destination_path;
  const std::string target_text = request.restore_to ? *request.restore_to : job.source_path;
  struct stat st {};
  if (::stat(backup_folder.c_str(), &st) != 0)
    return fail(fmt::format("Backup folder not found: {}\n\nMake sure the backup drive is connected.",
                            backup_folder.string()));
  log_info(kModule, "Starting restore operation",
           {{"job_id", job.id},
            {"job_name", job.name},
            {"source", backup_folder.string()},
            {"restore_to", target_text},
            {"resolution", conflict_resolution_name(policy)}});
  if (auto ready = prepare_target(target_text); !ready) return fail(ready.error());
  auto excluded = ExclusionMatcher::compile(job.exclusion_patterns);
  if (!excluded) return fail(excluded.error());
  return RestorePlan{policy, backup_folder, fs::path(target_text), std::move(*excluded)};
}

// Lies at the top of the target folder while a restore writes there, so that a
// restore killed part-way is known by the next one into the same folder: only
// then is the folder searched for the temporary files it left beside the
// files it was writing.
class RestoreMarker {
 public:
  explicit RestoreMarker(const fs::path& target) : marker_(target / kRestoreMarkerName) {
    struct stat st{};
    if (::lstat(marker_.c_str(), &st) == 0) {
      std::uint64_t removed = 0;
      walk_tree(target.native(), [&](const WalkVisit& v) {
        if (v.kind == EntryKind::File && is_temp_file_name(v.name) && v.full != marker_.native() &&
            ::unlink(v.full.c_str()) == 0)
          ++removed;
        return WalkNext::Continue;
      });
      log_info(kModule, "Removed temporary files of an interrupted restore",
               {{"target", paths::lossy_text(target)}, {"count", std::to_string(removed)}});
    }
    UniqueFd made(::open(marker_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  RestoreMarker(const RestoreMarker&) = delete;
  RestoreMarker& operator=(const RestoreMarker&) = delete;
  ~RestoreMarker() { ::unlink(marker_.c_str()); }

 private:
  fs::path marker_;
};

enum class RestoreOutcome { Completed, CompletedWithErrors, Cancelled };

// Restores the entries one by one, reporting each, until done or cancelled.
RestoreOutcome restore_files(EventSink& events, const CancelHandle& handle, const BackupJob& job,
                             const RestorePlan& plan, const std::optional<std::string>& password,
                             RestoreTally& tally) {
  std::vector<std::string> unreadable;
  const std::vector<RestoreEntry> entries = collect_restore_entries(plan.backup_folder, plan.excluded, unreadable);
  for (auto& message : unreadable) {
    ++tally.errors;
    tally.messages.push_back(std::move(message));
  }
  const std::uint64_t total = entries.size();
  std::uint64_t current = 0;
  for (const auto& entry : entries) {
    ++current;
    if (handle.stop_requested()) {
      events.emit(kRestoreCancelledEvent, nlohmann::ordered_json(job.id));
      return RestoreOutcome::Cancelled;
    }
    restore_entry(entry, plan.target_folder, plan.policy, password, tally);
    events.emit(kRestoreProgressEvent, nlohmann::ordered_json{
                                           {"jobId", job.id},
                                           {"current", current},
                                           {"total", total},
                                           {"fileName", utf8_lossy(entry.full.filename().string())},
                                           {"percentage", percentage(current, total)},
                                           {"filesRestored", tally.restored},
                                           {"filesSkipped", tally.skipped},
                                       });
    // Other tasks (a cancel among them) get their turn between files.
    std::this_thread::yield();
  }

  events.emit(kRestoreCompleteEvent, nlohmann::ordered_json{
                                         {"jobId", job.id},
                                         {"status", tally.errors == 0 ? "success" : "partial_failure"},
                                         {"filesRestored", tally.restored},
                                         {"filesSkipped", tally.skipped},
                                         {"errorsCount", tally.errors},
                                         {"errorMessages", tally.messages},
                                     });
  if (total > 0)
    log_info(kModule, "Restore operation completed",
             {{"job_id", job.id},
              {"job_name", job.name},
              {"restored", std::to_string(tally.restored)},
              {"skipped", std::to_string(tally.skipped)},
              {"errors", std::to_string(tally.errors)}});
  return tally.errors == 0 ? RestoreOutcome::Completed : RestoreOutcome::CompletedWithErrors;
}

void log_outcome(const BackupJob& job, RestoreOutcome outcome, const RestoreTally& tally) {
  const std::string restored = std::to_string(tally.restored), skipped = std::to_string(tally.skipped);
  switch (outcome) {
    case RestoreOutcome::Completed:
      log_info(kLibModule, "Restore completed successfully",
               {{"job_id", job.id}, {"files_restored", restored}, {"files_skipped", skipped}});
      break;
    case RestoreOutcome::CompletedWithErrors:
      log_warn(kLibModule, "Restore completed with errors",
               {{"job_id", job.id}, {"files_restored", restored}, {"files_skipped", skipped},
                {"errors", std::to_string(tally.errors)}});
      break;
    case RestoreOutcome::Cancelled:
      log_info(kLibModule, "Restore cancelled by user", {{"job_id", job.id}});
      break;
  }
}

}  // namespace

Status run_restore(EventSink& events, RunningOperations& state, const BackupJob& job, const RestoreRequest& request) {
  CancelHandle handle;
  const std::string key = RunningOperations::restore_key(job.id);
  auto registered = state.try_register(key, handle);
  if (!registered) return fail(registered.error());
  // A second restore of the same job would share the key: cancelling would
  // reach only one of the two and the first to end would unregister both.
  if (!*registered) return fail(kRestoreAlreadyRunning);
  OperationRegistration registration(state, key);

  auto plan = plan_restore(job, request);
  if (!plan) return fail(plan.error());
  RestoreTally tally;
  const RestoreMarker marker(plan->target_folder);
  const RestoreOutcome outcome = restore_files(events, handle, job, *plan, request.encryption_password, tally);
  log_outcome(job, outcome, tally);
  return {};
}

}  // namespace mossgrove
