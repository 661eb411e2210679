#include "engine/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engine/backup_drive.h"
#include "engine/encryption.h"
#include "engine/exclusion.h"
#include "engine/file_writer.h"
#include "engine/folder_stamps.h"
#include "engine/restore_file.h"
#include "engine/restore_names.h"
#include "engine/restore_plan.h"
#include "engine/job_folders.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/ransomware.h"
#include "engine/source_walk.h"
#include "engine/stored_names.h"
#include "engine/versions.h"
#include "store/logging.h"
#include "store/outcome_words.h"
#include "support/file_io.h"
#include "support/folder_metadata.h"
#include "support/folder_walk.h"
#include "support/hashing.h"
#include "support/long_file_ticker.h"
#include "support/ordered_pool.h"
#include "support/progress_pace.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "restore";
constexpr std::string_view kLibModule = "";

}  // namespace

namespace {

// Files are handed to the workers in batches of consecutive files of one
// target folder: a hand-off carries enough work to outweigh waking a thread,
// and a batch makes sure of its folder once.
constexpr std::size_t kBatchFiles = 32;
constexpr std::size_t kBatchesPerWorker = 8;

// A restored name must stay below the target folder: stored names such as
// "...zst" turn into "..", which would otherwise write beside or above it.
bool stays_inside(std::string_view relative) {
  if (relative.empty()) return false;
  for (std::size_t at = 0; at <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string_view part = relative.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Every file of the backup to restore, in walk order. Only the top of the
// backup folder holds the program's own files (the manifest, the versions
// folder); the same names further down are the user's. Temporary files of an
// interrupted write are never restored, and links are never followed. The
// folders are read on a few threads at once, as a backup reads its source.
// A folder of the backup that cannot be read is named in `unreadable`: its
// files are not restored, and the restore must not read as complete. The
// manifest is held only while the listing is made.
// A copy the manifest names that is not in the backup folder is named in
// `unreadable` too.
std::vector<RestoreItem> list_restore_items(const fs::path& backup_folder, int backup_fd,
                                            const ExclusionMatcher& excluded,
                                            std::vector<std::string>& unreadable,
                                            std::unordered_map<std::size_t, std::string>& claimed,
                                            bool target_folds_case, std::optional<std::string>& unchecked) {
  std::vector<RestoreItem> items;
  {
    ManifestRead read = read_manifest(backup_folder);
    unchecked = std::move(read.damage);
    const BackupManifest manifest = std::move(read.manifest);
    bool backup_folds_case = false;
    if (backup_fd >= 0) backup_folds_case = folds_case_by(backup_fd, MANIFEST_FILE_NAME).value_or(false);
    const OwnNames own = own_names(manifest, backup_folds_case);
    std::size_t recorded_found = 0;
    items.reserve(manifest.size());
    std::vector<std::pair<std::string, std::string>> errors;
    SourceWalkExtras extras;
    extras.skip_folder = backup_folder / VERSIONS_DIR_NAME;
    extras.errors = &errors;
    walk_source_files(backup_folder, excluded, extras,
                      [&](const std::string&, std::string_view relative, std::string_view name) {
                        const bool top = relative.find('/') == std::string_view::npos;
                        // On a drive that folds case a record may show in the letters of a
                        // source file an earlier run wrote over it.
                        const auto is = [&](std::string_view record) {
                          return backup_folds_case ? fold_case(name) == fold_case(record) : name == record;
                        };
                        if (top && (is(MANIFEST_FILE_NAME) || is(CANARY_FILE_NAME) || is(FOLDER_RECORD_FILE_NAME) ||
                                    is(OWNER_FILE_NAME)))
                          return;
                        RestoreItem& item = items.emplace_back();
                        if (resolve(manifest, own, item, relative))
                          ++recorded_found;
                        else if (name.starts_with(kTempFilePrefix) || (top && name.starts_with(kKeptManifestPrefix)))
                          items.pop_back();
                      });
    for (const auto& [folder, error] : errors) {
      unreadable.push_back(fmt::format("Failed to read backup folder {}: {}", utf8_lossy(folder), error));
      log_warn(kModule, "Failed to read backup folder", {{"path", utf8_lossy(folder)}, {"error", error}});
    }
    // Each listed file matches one record at most: only when some record
    // went unmatched are the records looked up in the folder.
    if (recorded_found < manifest.size()) {
      manifest.for_each([&](std::string_view key, std::uint64_t, std::uint64_t, std::optional<std::string_view>,
                            std::optional<std::string_view> stored, bool, std::optional<std::uint32_t>) {
        const auto path = paths::join_key_under(backup_folder, stored.value_or(key));
        struct stat st{};
        if (!path || ::lstat(path->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
        const std::string shown = paths::lossy_text(*path);
        unreadable.push_back(
            fmt::format("Failed to restore {}: the copy is missing from the backup folder", shown));
        log_warn(kModule, "Backup copy missing", {{"path", shown}});
      });
    }
  }
  items.shrink_to_fit();
  mark_meeting_targets(items, backup_folder, claimed, target_folds_case);
  return items;
}

// The folders of the target that the restore made or found to be real
// folders, shared by its workers, so that each is looked at once. A folder
// that could not be made is not remembered: each file in it reports it.
class TargetFolders {
 public:
  explicit TargetFolders(fs::path root) : root_(std::move(root)) {}

  // Makes the folder `relative` below the root with its missing parents,
  // refusing to pass through a link: a linked folder inside the target would
  // let the restore write outside it.
  Status ensure(std::string_view relative) {
    if (relative.empty() || known(relative)) return {};
    for (std::size_t at = 0; at <= relative.size(); ++at) {
      if (at < relative.size() && relative[at] != '/') continue;
      const std::string_view part = relative.substr(0, at);
      if (known(part)) continue;
      const fs::path path = root_ / std::string(part);
      // Made private: it gets the bits of its copy in the backup once the
      // restore is done, and is never more open while it is filled. Made
      // below the target folder as it was opened, never through a link (see
      // WriteScope), even one swapped in after the look below.
      bool made = false;
      auto created = create_folders(path, S_IRWXU, &made);
      if (!created) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0)
          return fail(fmt::format("Failed to create directory {}: {}", paths::lossy_text(path), created.error()));
        if (S_ISLNK(st.st_mode))
          return fail(fmt::format("{} is a link; restore does not follow links", paths::lossy_text(path)));
        if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", paths::lossy_text(path)));
        return fail(fmt::format("Failed to create directory {}: {}", paths::lossy_text(path), created.error()));
      }
      std::lock_guard lock(mutex_);
      made_.emplace(part);
      if (made) created_.emplace_back(part);
    }
    return {};
  }

  // The folders this restore made, relative to the root.
  std::vector<std::string> take_created() {
    std::lock_guard lock(mutex_);
    return std::move(created_);
  }

 private:
  bool known(std::string_view relative) {
    std::lock_guard lock(mutex_);
    return made_.contains(std::string(relative));
  }

  fs::path root_;
  std::mutex mutex_;
  std::unordered_set<std::string> made_;
  std::vector<std::string> created_;
};

// What restoring one file came to, applied in listing order by the thread
// that reports.
struct FileOutcome {
  enum class Kind : std::uint8_t {
    Restored,
    Skipped,
    Failed,        // `error` is the cause, reported with the file's name
    FolderFailed,  // `error` is the whole message; `folder` the folder for the log
    Abandoned,     // the restore was cancelled before the file was begun
    // A damaged copy written where no file was: neither restored nor an
    // error, and the user is told to look at it; `error` says what is wrong.
    DamagedWritten
  };
  Kind kind = Kind::Restored;
  std::string error;
  std::string folder;
  // A file was written into the target's folder.
  bool wrote = false;
  std::uint64_t bytes = 0;  // the size of the backup copy read
};

// Restores files of the listing. What it runs reads only the plan and the
// listing (workers read items the reporting thread does not touch until
// their outcome is in) and the shared folder record.
class FileRestorer {
 public:
  FileRestorer(const RestorePlan& plan, const std::optional<std::string>& password,
               const std::vector<RestoreItem>& items, const std::unordered_map<std::size_t, std::string>& claimed,
               int target_fd, std::shared_ptr<WriteJournal> journal)
      : plan_(plan),
        password_(password),
        items_(items),
        claimed_(claimed),
        folders_(plan.target_folder),
        target_fd_(target_fd),
        journal_(std::move(journal)) {}

  TargetFolders& folders() { return folders_; }

  // Shows the files that take long, while the restore runs; none: not shown.
  LongFileTicker* ticker = nullptr;

  // The files [first, last), all of one target folder, each begun only while
  // the restore is not cancelled.
  std::vector<FileOutcome> restore_batch(std::size_t first, std::size_t last, const CancelToken& cancel) {
    std::vector<FileOutcome> outcomes;
    outcomes.reserve(last - first);
    const WriteScope scope(target_fd_, plan_.target_folder, journal_);
    std::optional<Status> folder;
    for (std::size_t i = first; i < last; ++i) {
      if (cancel.stop_requested()) {
        outcomes.push_back({FileOutcome::Kind::Abandoned, {}, {}});
      } else {
        outcomes.push_back(restore_one(items_[i], folder));
      }
    }
    return outcomes;
  }

  // The first file or folder that could not be put on the disk.
  void note_flush(Status flushed) {
    if (flushed) return;
    std::lock_guard lock(flush_mutex_);
    if (!flush_error_) flush_error_ = flushed.error();
  }
  std::optional<std::string> flush_error() {
    std::lock_guard lock(flush_mutex_);
    return flush_error_;
  }
  // One file the restore wrote, below the target ("" none): what its last
  // fsync goes through.
  std::string written_file() {
    std::lock_guard lock(flush_mutex_);
    return written_file_;
  }

  // One file under the policy. `folder` remembers how making its target folder
  // went, for the next file of the same folder.
  FileOutcome restore_one(const RestoreItem& item, std::optional<Status>& folder) {
    if (const auto claim = claimed_.find(static_cast<std::size_t>(&item - items_.data())); claim != claimed_.end())
      return {FileOutcome::Kind::Failed, claim->second, {}};
    const std::string_view restored = item.restored();
    if (!stays_inside(restored)) {
      return {FileOutcome::Kind::Failed,
              fmt::format("the stored name {} would leave the restore folder",
                          paths::key_text(paths::relative_key(fs::path(std::string(item.stored()))))),
              {}};
    }
    if (!folder) folder = folders_.ensure(paths::parent_key(restored));
    if (!*folder) {
      return {FileOutcome::Kind::FolderFailed, folder->error(),
              paths::lossy_text((plan_.target_folder / std::string(restored)).parent_path())};
    }
    const fs::path backup_file = plan_.backup_folder / std::string(item.stored());
    fs::path target_file = plan_.target_folder / std::string(restored);

    // One look at the target decides the policy, names a copy kept beside it
    // and caps the restored file's mode.
    struct stat existing{};
    const bool exists = ::lstat(target_file.c_str(), &existing) == 0;
    std::optional<mode_t> replaced;
    if (exists && plan_.policy == ConflictResolution::SkipNewer && !backup_is_newer(backup_file, existing.st_mtim))
      return {FileOutcome::Kind::Skipped, {}, {}};
    const fs::path existing_file = target_file;
    const bool beside = exists && plan_.policy == ConflictResolution::KeepBoth;
    // A copy nothing can vouch for replaces no file: the user's file may be
    // the good one.
    if (exists && !beside && plan_.unchecked)
      return {FileOutcome::Kind::Failed,
              "the copy cannot be checked (the backup's manifest cannot be read); the existing file was left as it is",
              {}};
    if (beside) {
      target_file = keep_both_name(target_file);
      replaced = regular_file_mode(target_file);
    } else if (exists && S_ISREG(existing.st_mode)) {
      replaced = existing.st_mode & 07777;
    }

    // The copy is checked against the hash the backup recorded as it wrote
    // it, in the same pass that restores it, before it takes the target's
    // name. A damaged copy never replaces a file; where nothing is, it is
    // written (the user asked for this file and it may be mostly right), but
    // named as damaged and not counted as restored. A copy kept beside an
    // existing file that holds the same bytes is not kept.
    struct stat meta{};
    auto in = open_for_reading(backup_file, FollowLinks::No, &meta);
    const std::uint64_t size = in ? static_cast<std::uint64_t>(meta.st_size) : 0;
    // A drive that keeps times in steps (FAT's two seconds) holds another
    // second than the source's: the file gets the manifest's. A copy that
    // kept the second keeps its exact time.
    if (in && item.has_mtime && meta.st_mtim.tv_sec != item.mtime) meta.st_mtim = {item.mtime, 0};
    std::optional<LongFileTicker::Copying> copying;
    if (ticker) copying.emplace(*ticker, &item, size);
    Blake3Stream hash;
    const bool check = item.recorded != RecordedHash::None;
    enum class Verdict { Good, DamagedKept, DamagedWritten, Same } verdict = Verdict::Good;
    const BeforeCommit before_commit = [&](int written_fd) -> Status {
#if MOSSGROVE_TEST_HOOKS
      if (plan_.before_rename) plan_.before_rename();
#endif
      if (check && !matches_record(item, hash)) {
        // Nor is it kept beside a file of its name.
        struct stat now{};
        if (::lstat(existing_file.c_str(), &now) == 0 || ::lstat(target_file.c_str(), &now) == 0) {
          verdict = Verdict::DamagedKept;
          return fail("damaged");
        }
        verdict = Verdict::DamagedWritten;
      } else if (beside && same_content(written_fd, existing_file)) {
        verdict = Verdict::Same;
        return fail("same");
      }
      return {};
    };
    auto r = restore_layers(in, meta, backup_file, target_file, item.layers,
                            item.has_mode ? std::optional<mode_t>(item.mode) : std::nullopt, replaced, password_,
                            check ? &hash : nullptr, before_commit);
    static constexpr std::string_view kDamaged =
        "the backup copy is damaged: it does not match the hash recorded when it was written";
    switch (verdict) {
      case Verdict::Same: return {FileOutcome::Kind::Skipped, {}, {}, false, size};
      case Verdict::DamagedKept:
        return {FileOutcome::Kind::Failed, fmt::format("{}; the existing file was left as it is", kDamaged), {}, false,
                size};
      case Verdict::DamagedWritten:
        if (r) {
          note_written(restored, target_file);
          return {FileOutcome::Kind::DamagedWritten,
                  fmt::format("{}; it was written as it is, since no file was there", kDamaged), {}, true, size};
        }
        break;
      case Verdict::Good: break;
    }
    if (!r) return {FileOutcome::Kind::Failed, r.error(), {}, false, size};
    note_written(restored, target_file);
    return {FileOutcome::Kind::Restored, {}, {}, true, size};
  }

 private:
  void note_written(std::string_view restored, const fs::path& target_file) {
    if (has_written_file_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(flush_mutex_);
    if (!written_file_.empty()) return;
    const std::string_view folder = paths::parent_key(restored);
    written_file_ = folder.empty() ? target_file.filename().native()
                                   : std::string(folder) + "/" + target_file.filename().native();
    has_written_file_ = true;
  }

  const RestorePlan& plan_;
  const std::optional<std::string>& password_;
  const std::vector<RestoreItem>& items_;
  const std::unordered_map<std::size_t, std::string>& claimed_;
  TargetFolders folders_;
  const int target_fd_;
  const std::shared_ptr<WriteJournal> journal_;
  std::mutex flush_mutex_;
  std::optional<std::string> flush_error_;
  std::string written_file_;
  std::atomic<bool> has_written_file_{false};
};

// The counts and messages of one restore.
struct RestoreTally {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::vector<std::string> messages;
  // Damaged copies written where no file was, by the path they now have.
  std::vector<std::string> damaged;
};

enum class RestoreOutcome { Completed, CompletedWithErrors, Cancelled };

// Reports the outcomes of the files in listing order: counts, messages, logs
// and progress events at the backup's pace, as one thread restoring them in
// turn would.
class OutcomeReporter {
 public:
  OutcomeReporter(RestoreEvents& events, const BackupJob& job, const RestorePlan& plan, std::vector<RestoreItem>& items,
                  RestoreTally& tally)
      : events_(events), job_(job), plan_(plan), items_(items), tally_(tally), total_(items.size()) {}

  // False for a file the restore was cancelled before: nothing after it is
  // reported.
  bool apply(std::size_t index, FileOutcome outcome) {
    if (outcome.kind == FileOutcome::Kind::Abandoned) return false;
    RestoreItem& item = items_[index];
    const auto record_failure = [&](const std::string& cause) {
      const std::string shown = paths::lossy_text(plan_.backup_folder / std::string(item.stored()));
      ++tally_.errors;
      tally_.messages.push_back(fmt::format("Failed to restore {}: {}", shown, cause));
      log_warn(kModule, "Failed to restore file", {{"source", shown}, {"error", cause}});
    };
    switch (outcome.kind) {
      case FileOutcome::Kind::Restored: ++tally_.restored; break;
      case FileOutcome::Kind::Skipped: ++tally_.skipped; break;
      case FileOutcome::Kind::Failed: record_failure(outcome.error); break;
      case FileOutcome::Kind::FolderFailed:
        log_warn(kModule, "Failed to create directory during restore",
                 {{"path", outcome.folder}, {"error", outcome.error}});
        ++tally_.errors;
        tally_.messages.push_back(std::move(outcome.error));
        break;
      case FileOutcome::Kind::DamagedWritten: {
        const std::string written = paths::lossy_text(plan_.target_folder / std::string(item.restored()));
        log_warn(kModule, "Damaged copy restored where no file was", {{"path", written}, {"error", outcome.error}});
        tally_.damaged.push_back(written);
        break;
      }
      case FileOutcome::Kind::Abandoned: break;
    }
    ++current_;
    if (!ticker) bytes_done_ += outcome.bytes;
    shown_current_ = current_;
    shown_restored_ = tally_.restored;
    shown_skipped_ = tally_.skipped;
    if (pace_.due(current_, total_, outcome.wrote ? outcome.bytes : 0))
      emit(item, current_, tally_.restored, tally_.skipped, outcome.bytes, outcome.bytes,
           ticker ? ticker->bytes_done() : bytes_done_.load());
    if (outcome.wrote) written_.emplace(paths::parent_key(item.restored()));
    // The listing lets go of each path once it is reported.
    std::string().swap(item.text);
    return true;
  }

  // From the thread restoring `item`: how far its long copy has come, with
  // the counts of the files reported so far and the bytes of every copy,
  // finished or under way.
  void file_bytes(const RestoreItem& item, std::uint64_t done, std::uint64_t size, std::uint64_t all_done) {
    emit(item, shown_current_.load(), shown_restored_.load(), shown_skipped_.load(), done, size, all_done);
  }

  // Counts the bytes of every copy while the restore runs; none: the
  // reported files' own sizes.
  LongFileTicker* ticker = nullptr;

 private:
  RestoreEvents& events_;
  const BackupJob& job_;
  const RestorePlan& plan_;
  std::vector<RestoreItem>& items_;
  RestoreTally& tally_;
  const std::uint64_t total_;
  std::uint64_t current_ = 0;
  ProgressPace pace_;
  // What an event sent during a long file shows: the counts as of the last
  // file reported, and the bytes of the copies read for the files reported.
  std::atomic<std::uint64_t> shown_current_{0};
  std::atomic<std::uint64_t> shown_restored_{0};
  std::atomic<std::uint64_t> shown_skipped_{0};
  std::atomic<std::uint64_t> bytes_done_{0};

  void emit(const RestoreItem& item, std::uint64_t current, std::uint64_t restored, std::uint64_t skipped,
            std::uint64_t file_done, std::uint64_t file_size, std::uint64_t done) {
    const std::string_view stored = item.stored();
    const std::size_t slash = stored.rfind('/');
    events_.progress({job_.id, current, total_,
                      utf8_lossy(slash == std::string_view::npos ? stored : stored.substr(slash + 1)), restored,
                      skipped, file_done, file_size, done});
  }


 public:
  // The target's folders ("" the target itself) a file was written into.
  std::unordered_set<std::string> written_;
};

// Restores the listing on `workers` threads, or on this one for one worker;
// gives whether the restore was cancelled.
bool restore_listing(std::vector<RestoreItem>& items, FileRestorer& restorer, OutcomeReporter& reporter,
                     const CancelToken& cancel, std::size_t workers) {
  std::optional<Status> no_folder_yet;
  if (workers <= 1) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (cancel.stop_requested()) return true;
      no_folder_yet.reset();
      reporter.apply(i, restorer.restore_one(items[i], no_folder_yet));
      // Other tasks (a cancel among them) get their turn between files.
      std::this_thread::yield();
    }
    return false;
  }

  struct Done {
    std::size_t first;
    std::vector<FileOutcome> outcomes;
  };
  // The window bounds the batches handed out and not reported, and with them
  // the files open at once: a worker holds one file (and its copy) at a time.
  OrderedPool<Done> pool(workers, workers * kBatchesPerWorker);
  std::size_t queued = 0;
  bool cancelled = false;
  const auto report = [&](Done done) {
    --queued;
    for (std::size_t k = 0; k < done.outcomes.size() && !cancelled; ++k)
      cancelled = !reporter.apply(done.first + k, std::move(done.outcomes[k]));
  };
  std::size_t batch_first = 0, batch_end = 0;
  const auto close_batch = [&] {
    if (batch_first == batch_end) return;
    while (!pool.has_room()) report(pool.take());
    pool.submit([&restorer, &cancel, first = batch_first, last = batch_end] {
      return Done{first, restorer.restore_batch(first, last, cancel)};
    });
    ++queued;
    batch_first = batch_end;
  };

  for (std::size_t i = 0; i < items.size() && !cancelled; ++i) {
    if (queued > 0) {
      while (auto done = pool.try_take()) report(std::move(*done));
    }
    if (cancelled || cancel.stop_requested()) {
      cancelled = true;
      break;
    }
    if (items[i].alone) {
      // Everything before it is restored and reported first, nothing after
      // it begun.
      close_batch();
      while (queued > 0) report(pool.take());
      if (cancelled || cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      no_folder_yet.reset();
      reporter.apply(i, restorer.restore_one(items[i], no_folder_yet));
      batch_first = batch_end = i + 1;
      continue;
    }
    if (batch_first != batch_end && paths::parent_key(items[i].restored()) != paths::parent_key(items[batch_first].restored()))
      close_batch();
    batch_end = i + 1;
    if (batch_end - batch_first >= kBatchFiles) close_batch();
  }
  // A batch not handed out is dropped on a cancel: none of its files began.
  if (!cancelled) close_batch();
  // Files already begun finish whole (each is written beside its target and
  // renamed over it at the end), cancelled or not.
  while (queued > 0) report(pool.take());
  return cancelled;
}

// Puts what the restore wrote on the target's device: one syncfs writes out
// the files and folders, then an fsync of a file it restored and of the
// target folder makes the device flush its cache (a FUSE drive's driver
// flushes the whole device for it; syncfs alone sends no flush there). Never
// an fsync per file or folder: on such a drive each would be a device flush.
// Gives the first that failed, as "{path}: {reason}".
Status put_restore_on_disk(const RestorePlan& plan, int target_fd, const std::string& written_file) {
  if (auto synced = sync_file_system(target_fd); !synced)
    return fail(fmt::format("{}: {}", paths::lossy_text(plan.target_folder), synced.error()));
  if (!written_file.empty()) {
    const UniqueFd folder = open_folder_beneath(target_fd, std::string(paths::parent_key(written_file)));
    const std::size_t slash = written_file.rfind('/');
    const std::string name = slash == std::string::npos ? written_file : written_file.substr(slash + 1);
    // A file gone since (the user's doing) leaves the folder's fsync to flush.
    const UniqueFd file(folder ? ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (file && flush_fd(file.get()) != 0)
      return fail(fmt::format("{}: {}", paths::lossy_text(plan.target_folder / written_file), last_os_error_text()));
  }
  if (flush_fd(target_fd) != 0)
    return fail(fmt::format("{}: {}", paths::lossy_text(plan.target_folder), last_os_error_text()));
  return {};
}

RestoreOutcome restore_files(RestoreEvents& events, const CancelToken& cancel, const BackupJob& job,
                             RestorePlan& plan, const std::optional<std::string>& password,
                             std::size_t workers, RestoreTally& tally, int target_fd,
                             const std::shared_ptr<WriteJournal>& journal) {
  std::vector<std::string> unreadable;
  std::unordered_map<std::size_t, std::string> claimed;
  // Two names that differ only in case are one file in a target folder that
  // folds case: asked of the folder, where the restore writes anyway.
  const bool target_folds_case = probe_drive(target_fd).folds_case;
  std::vector<RestoreItem> items =
      list_restore_items(plan.backup_folder, plan.backup_fd, plan.excluded, unreadable, claimed, target_folds_case, plan.unchecked);
  if (plan.unchecked) {
    std::string message =
        fmt::format(kUncheckedRestoreText, (plan.backup_folder / MANIFEST_FILE_NAME).string(), *plan.unchecked);
    log_warn(kModule, "Backup manifest cannot be read; restoring without checks",
             {{"path", (plan.backup_folder / MANIFEST_FILE_NAME).string()}, {"error", *plan.unchecked}});
    ++tally.errors;
    tally.messages.insert(tally.messages.begin(), std::move(message));
  }
  for (auto& message : unreadable) {
    ++tally.errors;
    tally.messages.push_back(std::move(message));
  }
  // Without its record the folders get what their copies show, or what a new
  // folder gets: the restore goes on, and says so.
  FolderRecordRead folder_record = read_folder_record(plan.backup_folder);
  if (folder_record.damage) {
    const fs::path path = plan.backup_folder / FOLDER_RECORD_FILE_NAME;
    log_warn(kModule, "Backup folder record cannot be read", {{"path", path.string()}, {"error", *folder_record.damage}});
    ++tally.errors;
    tally.messages.push_back(fmt::format(kUnreadFolderRecordText, path.string(), *folder_record.damage));
  }
  const std::uint64_t total = items.size();
  FileRestorer restorer(plan, password, items, claimed, target_fd, journal);
  OutcomeReporter reporter(events, job, plan, items, tally);
  bool cancelled = false;
  {
    LongFileTicker ticker(
        [&reporter](const void* item, std::uint64_t done, std::uint64_t size, std::uint64_t all_done) {
          reporter.file_bytes(*static_cast<const RestoreItem*>(item), done, size, all_done);
        });
    restorer.ticker = &ticker;
    reporter.ticker = &ticker;
    cancelled = restore_listing(items, restorer, reporter, cancel, workers);
    restorer.ticker = nullptr;
    reporter.ticker = nullptr;
  }
  std::vector<RestoreItem>().swap(items);
  restorer.note_flush(
      stamp_restored_folders(RestoredFolders{plan.backup_fd, plan.target_folder, plan.target_made, plan.target_time},
                             folder_record.record, restorer.folders().take_created(), reporter.written_));
  restorer.note_flush(put_restore_on_disk(plan, target_fd, restorer.written_file()));
  // What is restored is on the disk before the restore says so: a drive
  // unplugged once it has may be.
  if (auto unflushed = restorer.flush_error()) {
    const std::string message = "The restored files could not all be written to the disk: " + *unflushed;
    log_warn(kModule, "Failed to flush the restored files", {{"error", *unflushed}});
    ++tally.errors;
    tally.messages.push_back(message);
  }
  if (cancelled) {
    events.cancelled(job.id);
    return RestoreOutcome::Cancelled;
  }

  // A damaged copy written into the target is no success, nor an error of
  // the restore: it is counted and named on its own, so the user can look
  // at each one.
  const bool clean = tally.errors == 0 && tally.damaged.empty();
  events.completed({job.id, clean ? kSuccessStatus : kPartialFailureStatus, tally.restored, tally.skipped,
                    tally.errors, tally.messages, tally.damaged});
  if (total > 0)
    log_info(kModule, "Restore operation completed",
             {{"job_id", job.id},
              {"job_name", job.name},
              {"restored", std::to_string(tally.restored)},
              {"skipped", std::to_string(tally.skipped)},
              {"errors", std::to_string(tally.errors)},
              {"damaged", std::to_string(tally.damaged.size())}});
  return clean ? RestoreOutcome::Completed : RestoreOutcome::CompletedWithErrors;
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

namespace {

Result<RestoreEnd> restore_job(RestoreEvents& events, const BackupJob& job, const OpenBackupFolder* checked,
                               const RestoreRequest& request, CancelToken cancel, std::size_t workers) {
  auto plan = plan_restore(job, request, checked);
  if (!plan) return fail(plan.error());
  // A caller that did not open the backup folder leaves it to be opened here,
  // once.
  UniqueFd own_backup;
  if (plan->backup_fd < 0) {
    own_backup = UniqueFd(::open(plan->backup_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    plan->backup_fd = own_backup.get();
  }
  // What writers that are gone left behind (a restore killed part-way, into
  // this folder or another) is removed first: exactly the temporary files
  // their journals name, nothing found by its name.
  std::uint64_t removed = 0;
  auto journal = take_write_journal(&removed);
  if (!journal) return fail(journal.error());
  if (removed > 0)
    log_info(kModule, "Removed temporary files of an interrupted run or restore",
             {{"count", std::to_string(removed)}});
  // Every write is resolved below the target folder as opened here.
  const UniqueFd target(::open(plan->target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target)
    return fail(fmt::format("Could not open restore folder at:\n{}\n\nError: {}", plan->target_folder.string(),
                            last_os_error_text()));
  const WriteScope scope(target.get(), plan->target_folder, *journal);
  RestoreTally tally;
  const RestoreOutcome outcome =
      restore_files(events, cancel, job, *plan, request.encryption_password,
                    workers == 0 ? default_pool_size() : workers, tally, target.get(), *journal);
  log_outcome(job, outcome, tally);
  return outcome == RestoreOutcome::Cancelled ? RestoreEnd::Cancelled : RestoreEnd::Finished;
}

}  // namespace

Result<RestoreEnd> run_restore(RestoreEvents& events, const BackupJob& job, const RestoreRequest& request,
                               CancelToken cancel, std::size_t workers) {
  return restore_job(events, job, nullptr, request, std::move(cancel), workers);
}

Result<RestoreEnd> run_restore(RestoreEvents& events, const BackupJob& job, const OpenBackupFolder& backup,
                               const RestoreRequest& request, CancelToken cancel, std::size_t workers) {
  return restore_job(events, job, &backup, request, std::move(cancel), workers);
}

}  // namespace mossgrove
