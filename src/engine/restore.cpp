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
#include <utility>

#include <fmt/format.h>

#include "engine/encryption.h"
#include "engine/exclusion.h"
#include "engine/file_writer.h"
#include "store/logging.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "restore";
constexpr std::string_view kLibModule = "";

constexpr const char* kManifestName = ".backup-manifest.json";
constexpr const char* kCanaryName = ".mossgrove_canary";
constexpr const char* kVersionsFolder = ".versions";

bool ends_with(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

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

  // Drains what the decoder still holds; fails when the input ended inside a frame.
  Status finish() {
    if (!seen_input_ || !dctx_) return {};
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

struct RestoreEntry {
  fs::path full;
  fs::path relative;
};

bool has_versions_component(const fs::path& p) {
  for (const auto& part : p)
    if (part.native() == kVersionsFolder) return true;
  return false;
}

// Depth first, each folder's entries in the order the file system lists them;
// links are never followed and each folder is entered once, so no cycle (a
// bind mount of a parent, say) can make the walk run forever.
void walk(const fs::path& root, const fs::path& dir, const ExclusionTest& excluded,
          std::set<std::pair<dev_t, ino_t>>& seen, std::vector<RestoreEntry>& out) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    auto type = it->symlink_status(ec).type();
    if (ec) {
      ec.clear();
      continue;
    }
    if (type == fs::file_type::directory) {
      walk(root, p, excluded, seen, out);
      continue;
    }
    if (type != fs::file_type::regular) continue;
    if (excluded && excluded(p)) continue;
    if (has_versions_component(p)) continue;
    const auto name = p.filename().native();
    if (name == kManifestName || name == kCanaryName) continue;
    out.push_back({p, p.lexically_relative(root)});
  }
}

}  // namespace

ExclusionTestBuilder exclusion_test_builder() {
  return [](const std::vector<std::string>& patterns) -> Result<ExclusionTest> {
    auto matcher = build_exclusion_matcher(patterns);
    if (!matcher) return fail(matcher.error());
    return ExclusionTest([m = std::move(*matcher)](const fs::path& p) { return is_excluded(p, m); });
  };
}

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

fs::path original_backup_name(const fs::path& relative) {
  fs::path out = relative;
  if (file_extension(out) == "enc") out.replace_filename(file_stem(out));
  if (file_extension(out) == "zst") out.replace_filename(file_stem(out));
  return out;
}

bool should_restore_file(const fs::path& backup_file, const fs::path& target, ConflictResolution policy) {
  struct stat target_st {};
  if (::stat(target.c_str(), &target_st) != 0) return true;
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

Status restore_transformed_file(const fs::path& backup_file, const fs::path& target,
                                const std::optional<std::string>& password) {
  std::string name = backup_file.filename().string();
  const bool encrypted = ends_with(name, ".enc");
  if (encrypted) name.resize(name.size() - 4);
  const bool compressed = ends_with(name, ".zst");

  if (!encrypted && !compressed) {
    if (auto r = copy_file_preserving(backup_file, target); !r)
      return fail(fmt::format("Failed to restore {}: {}", backup_file.string(), r.error()));
    return {};
  }
  if (encrypted && !password) return fail("Encryption password required for restore");

  int compressed_fd = -1;
  if (!encrypted) {
    compressed_fd = ::open(backup_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (compressed_fd < 0) return fail("Failed to read compressed file: " + last_os_error_text());
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{compressed_fd};

  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("Failed to create directory: " + error_code_text(ec));
  }
  // The plain result is only ever written beside the target, never into a
  // shared temporary folder where other users could read it.
  const std::string write_prefix = compressed ? "Failed to write decompressed file: " : "Failed to copy decrypted file: ";
  auto out = ReplacingFile::create(target);
  if (!out) return fail(write_prefix + out.error());
  ReplacingFileSink file_sink(*out, write_prefix);
  DecompressSink decompress(file_sink);
  ByteSink& first = compressed ? static_cast<ByteSink&>(decompress) : file_sink;

  if (encrypted) {
    if (auto r = decrypt_to_sink(backup_file, *password, first, target); !r) return r;
  } else {
    std::vector<unsigned char> buf(ZSTD_DStreamInSize());
    for (;;) {
      ssize_t n = ::read(compressed_fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("Failed to read compressed file: " + last_os_error_text());
      }
      if (n == 0) break;
      if (auto w = first.write(std::span(buf.data(), static_cast<std::size_t>(n))); !w) return w;
    }
  }
  if (compressed) {
    if (auto r = decompress.finish(); !r) return r;
  }
  if (auto c = out->commit(); !c) return fail(write_prefix + c.error());
  return {};
}

Status run_restore(EventSink& events, RunningOperations& state, const BackupJob& job, const RestoreRequest& request,
                   const ExclusionTestBuilder& build_exclusions) {
  CancelHandle handle;
  const std::string key = RunningOperations::restore_key(job.id);
  auto registered = state.try_register(key, handle);
  if (!registered) return fail(registered.error());
  // A second restore of the same job would share the key: cancelling would
  // reach only one of the two and the first to end would unregister both.
  if (!*registered) return fail(kRestoreAlreadyRunning);
  OperationRegistration registration(state, key);

  enum class Outcome { Completed, CompletedWithErrors, Cancelled };
  std::uint64_t restored = 0, skipped = 0, errors = 0;

  auto run = [&]() -> Result<Outcome> {
    const ConflictResolution policy = conflict_resolution_from_text(request.conflict_resolution);
    if (!job.destination_path) return fail("Cannot restore: no local backup destination configured for this job.");
    const fs::path backup_folder = *job.destination_path;
    struct stat st {};
    if (::stat(backup_folder.c_str(), &st) != 0)
      return fail(fmt::format("Backup folder not found: {}\n\nMake sure the backup drive is connected.",
                              backup_folder.string()));
    const std::string target_text = request.restore_to ? *request.restore_to : job.source_path;
    const fs::path target_folder = target_text;
    log_info(kModule, "Starting restore operation",
             {{"job_id", job.id},
              {"job_name", job.name},
              {"source", backup_folder.string()},
              {"restore_to", target_text},
              {"resolution", conflict_resolution_name(policy)}});

    std::error_code ec;
    fs::create_directories(target_folder, ec);
    if (ec || target_text.empty()) {
      if (target_text.empty() || ec == std::errc::no_such_file_or_directory)
        return fail(fmt::format("Restore destination not available:\n{}\n\nPlease check the drive is connected.",
                                target_text));
      return fail(fmt::format("Could not create restore folder at:\n{}\n\nError: {}", target_text,
                              error_code_text(ec)));
    }

    ExclusionTest excluded;
    if (build_exclusions) {
      auto built = build_exclusions(job.exclusion_patterns);
      if (!built) return fail(built.error());
      excluded = std::move(*built);
    }

    std::vector<RestoreEntry> entries;
    std::set<std::pair<dev_t, ino_t>> seen;
    walk(backup_folder, backup_folder, excluded, seen, entries);

    std::vector<std::string> messages;
    const std::uint64_t total = entries.size();
    std::uint64_t current = 0;
    for (const auto& entry : entries) {
      ++current;
      if (handle.stop_requested()) {
        events.emit("restore-cancelled", nlohmann::ordered_json(job.id));
        return Outcome::Cancelled;
      }
      const fs::path restored_name = original_backup_name(entry.relative);
      fs::path target_file = target_folder / restored_name;

      auto record_failure = [&](const std::string& cause) {
        ++errors;
        messages.push_back(fmt::format("Failed to restore {}: {}", entry.full.string(), cause));
        log_warn(kModule, "Failed to restore file", {{"source", entry.full.string()}, {"error", cause}});
      };

      if (!stays_inside(restored_name)) {
        record_failure(fmt::format("the stored name {} would leave the restore folder", entry.relative.string()));
      } else {
        const fs::path folder = target_file.parent_path();
        fs::create_directories(folder, ec);
        if (ec) {
          const std::string e = error_code_text(ec);
          ec.clear();
          log_warn(kModule, "Failed to create directory during restore", {{"path", folder.string()}, {"error", e}});
          ++errors;
          messages.push_back(fmt::format("Failed to create directory {}: {}", folder.string(), e));
          continue;
        }
        if (!should_restore_file(entry.full, target_file, policy)) {
          ++skipped;
        } else {
          if (policy == ConflictResolution::KeepBoth && fs::exists(fs::symlink_status(target_file, ec)))
            target_file = keep_both_name(target_file);
          ec.clear();
          const std::string name = entry.full.filename().string();
          Status result;
          if (name.ends_with(".enc") || name.ends_with(".zst")) {
            result = restore_transformed_file(entry.full, target_file, request.encryption_password);
          } else {
            result = copy_file_preserving(entry.full, target_file);
          }
          if (result) ++restored;
          else record_failure(result.error());
        }
      }

      events.emit("restore-progress", nlohmann::ordered_json{
                                          {"jobId", job.id},
                                          {"current", current},
                                          {"total", total},
                                          {"fileName", utf8_lossy(entry.full.filename().string())},
                                          {"percentage", percentage(current, total)},
                                          {"filesRestored", restored},
                                          {"filesSkipped", skipped},
                                      });
      // Other tasks (a cancel among them) get their turn between files.
      std::this_thread::yield();
    }

    events.emit("restore-complete", nlohmann::ordered_json{
                                        {"jobId", job.id},
                                        {"status", errors == 0 ? "success" : "partial_failure"},
                                        {"filesRestored", restored},
                                        {"filesSkipped", skipped},
                                        {"errorsCount", errors},
                                        {"errorMessages", messages},
                                    });
    if (total > 0)
      log_info(kModule, "Restore operation completed",
               {{"job_id", job.id},
                {"job_name", job.name},
                {"restored", std::to_string(restored)},
                {"skipped", std::to_string(skipped)},
                {"errors", std::to_string(errors)}});
    return errors == 0 ? Outcome::Completed : Outcome::CompletedWithErrors;
  };

  auto outcome = run();
  if (!outcome) return fail(outcome.error());
  switch (*outcome) {
    case Outcome::Completed:
      log_info(kLibModule, "Restore completed successfully",
               {{"job_id", job.id}, {"files_restored", std::to_string(restored)},
                {"files_skipped", std::to_string(skipped)}});
      break;
    case Outcome::CompletedWithErrors:
      log_warn(kLibModule, "Restore completed with errors",
               {{"job_id", job.id}, {"files_restored", std::to_string(restored)},
                {"files_skipped", std::to_string(skipped)}, {"errors", std::to_string(errors)}});
      break;
    case Outcome::Cancelled:
      log_info(kLibModule, "Restore cancelled by user", {{"job_id", job.id}});
      break;
  }
  return {};
}

}  // namespace mossgrove
