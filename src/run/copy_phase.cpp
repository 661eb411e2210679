#include "run/copy_phase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <zstd.h>

#include "engine/backup_drive.h"
#include "engine/file_writer.h"
#include "engine/folder_stamps.h"
#include "engine/job_folders.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/stored_names.h"
#include "engine/versions.h"
#include "platform/mount_table.h"
#include "run/backup_events.h"
#include "run/manifest_saves.h"
#include "store/backup_error.h"
#include "store/logging.h"
#include "support/file_io.h"
#include "support/folder_metadata.h"
#include "support/folder_walk.h"
#include "support/hashing.h"
#include "support/long_file_ticker.h"
#include "support/progress_pace.h"
#include "support/ordered_pool.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "backup";

// Files go to the workers in batches of consecutive files of one folder: each
// hand-off carries enough work to outweigh waking a thread, and a batch makes
// sure of its folder once. A batch closes at the next folder, after
// kBatchFiles files or once it holds kBatchBytes of source.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = 8 << 20;
constexpr std::size_t kBatchesPerWorker = 8;

// The folder part of a path below the source ("" at the top).
std::string_view parent_text(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}


constexpr const char* kReservedNameText =
    "the name is reserved for the backup's own records at the top of the destination";

// Whether the copy at `stored` already holds the source as `source` describes
// it. A plain copy shows its size; a transformed one only its time, which the
// writer sets to the source's to the nanosecond. A flipped byte changes
// neither, so a copy known to be damaged never counts.
bool copy_is_current(const fs::path& stored, const struct stat& source, bool transformed) {
  struct stat copy{};
  return ::lstat(stored.c_str(), &copy) == 0 && S_ISREG(copy.st_mode) && copy.st_mtim.tv_sec == source.st_mtim.tv_sec &&
         copy.st_mtim.tv_nsec == source.st_mtim.tv_nsec && (transformed || copy.st_size == source.st_size);
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Whether the copy at `stored` holds the bytes of the source as `source`
// describes it, read from both: a copy that no manifest vouches for is never
// taken as current by its size and time alone, since a copy damaged in place
// keeps both. A compressed copy is compared by what it decompresses to. Gives
// the hash the manifest records for the copy, that of the file as written;
// none when the copy differs, cannot be read, or the source changed since.
std::optional<std::string> copy_holds_source(const fs::path& source_path, const struct stat& source,
                                             const fs::path& stored, bool compressed) {
  struct stat meta{};
  auto in = open_for_reading(source_path, FollowLinks::No, &meta);
  if (!in || meta.st_size != source.st_size || meta.st_mtim.tv_sec != source.st_mtim.tv_sec ||
      meta.st_mtim.tv_nsec != source.st_mtim.tv_nsec)
    return std::nullopt;
  const auto source_hash = hash_open_file_blake3(in->get(), static_cast<std::uint64_t>(meta.st_size));
  if (!source_hash) return std::nullopt;
  auto copy = open_for_reading(stored, FollowLinks::No);
  if (!copy) return std::nullopt;
  Blake3Stream written, plain;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(compressed ? ZSTD_createDCtx() : nullptr);
  if (compressed && !dctx) return std::nullopt;
  std::vector<unsigned char> out(compressed ? ZSTD_DStreamOutSize() : 0);
  std::size_t pending = 1;  // a compressed copy holds at least one frame
  const auto read = read_stream(copy->get(), std::nullopt, [&](std::span<const unsigned char> bytes) -> Status {
    written.update(bytes);
    if (!compressed) return {};
    ZSTD_inBuffer zin{bytes.data(), bytes.size(), 0};
    bool output_full = false;
    while (zin.pos < zin.size || output_full) {
      ZSTD_outBuffer zout{out.data(), out.size(), 0};
      pending = ZSTD_decompressStream(dctx.get(), &zout, &zin);
      if (ZSTD_isError(pending)) return fail(ZSTD_getErrorName(pending));
      plain.update(std::span<const unsigned char>(out.data(), zout.pos));
      output_full = zout.pos == zout.size;
    }
    return {};
  });
  if (!read || (compressed && pending != 0)) return std::nullopt;
  if ((compressed ? plain : written).hex() != *source_hash) return std::nullopt;
  return written.hex();
}

// The length of the longest component of a relative path.
std::size_t longest_name(std::string_view path) {
  std::size_t longest = 0;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    longest = std::max(longest, slash - at);
    at = slash + 1;
  }
  return longest;
}

// The source's size and time as the walk read them, else as it is now; false
// when it cannot be looked at.
bool source_stamp(const SourceFile& file, bool known, struct stat& source) {
  if (known && file.stamped()) {
    source.st_size = static_cast<off_t>(file.size());
    source.st_mtim.tv_sec = file.mtime_sec();
    source.st_mtim.tv_nsec = file.mtime_nsec();
    // No kind where the bits are not known: nothing is recorded for them.
    source.st_mode = file.mode() ? S_IFREG | *file.mode() : 0;
    return true;
  }
  return ::stat(file.full_path().c_str(), &source) == 0;
}

bool unchanged_by_stamp(const BackupManifest& manifest, std::string_view key, const struct stat& source) {
  if (source.st_mtim.tv_sec < 0) return false;
  const ManifestEntry now{static_cast<std::uint64_t>(source.st_size), static_cast<std::uint64_t>(source.st_mtim.tv_sec),
                          std::nullopt, std::nullopt};
  return unchanged_by_manifest(manifest, key, now);
}

// A failure found while handling a file, reported when the file's turn comes.
struct Report {
  enum class Kind {
    File,  // the file could not be copied: counted, logged and sent as "backup-error"
    Io,    // a folder could not be made: counted and sent as "backup-error"
    Plain  // counted only (already logged)
  };
  Kind kind;
  std::string text;
};

// What handling one file came to. Workers handle files in any order; the
// coordinating thread applies the outcomes in file order, so counts, events,
// error lists and the manifest are those of a run that took one file after
// another.
struct FileOutcome {
  enum class Count { None, Skipped, Copied };
  Count count = Count::None;
  // The run was cancelled before the work on the file began.
  bool abandoned = false;
  // The destination's file system went away while the file was handled:
  // nothing is counted for it, and the phase ends.
  bool lost = false;
  // The destination is full (or the user's quota on it reached): the file is
  // not copied and not counted. It is tried again alone once the copies
  // under way beside it are done; only when it does not fit then does the
  // phase end, with one error for all.
  bool full = false;
  // A worker copied it, and its bytes are counted as done already.
  bool bytes_counted = false;
  // The file's new manifest entry; none leaves the entry as it stood.
  std::optional<ManifestEntry> entry;
  std::vector<Report> reports;
  // Copies under the file's former stored names (key text, full path).
  std::vector<std::pair<std::string, fs::path>> leftovers;

  static FileOutcome skipped() {
    FileOutcome o;
    o.count = Count::Skipped;
    return o;
  }
  static FileOutcome failed(Report::Kind kind, std::string text) {
    FileOutcome o;
    o.reports.push_back({kind, std::move(text)});
    return o;
  }
};

// What the manifest tells a worker about a file's earlier copies.
struct EarlierCopies {
  // Bit i: the copy named with kStoredSuffixes[i] is this file's, not another
  // file's, so it is kept as a version before it is replaced or removed.
  std::uint8_t own_forms = 0;
  // The recorded copy was found damaged or missing: it is copied anew and
  // never kept as a version or taken as current.
  bool damaged = false;
  // kStoredSuffixes index of the recorded copy's form; -1 when none is known.
  int recorded_form = -1;
};

// One file of a batch: settled already (`ready`), or to be copied by a worker
// from what one look at it found (`source`).
struct BatchItem {
  std::size_t index;
  struct stat source;
  std::optional<FileOutcome> ready;
  EarlierCopies earlier;
};

// The state of one copy phase, shared by its steps. What a worker runs
// (copy_file and below) reads only the phase's settings; everything that
// changes the tally, the manifest or sends an event runs on the coordinating
// thread.
class CopyPhase {
 public:
  CopyPhase(EventSink& events, const BackupRunOptions& options, Destination& destination, BackupRunTally& tally)
      : events_(events),
        options_(options),
        tally_(tally),
        destination_(destination),
        root_(destination.path()),
        form_{options.compression, options.encryption_enabled && options.encryption_password.has_value()},
        saves_(destination) {}

  PhaseEnd run(const CancelToken& cancel, CopyPhaseInput input);

 private:
  EventSink& events_;
  const BackupRunOptions& options_;
  BackupRunTally& tally_;
  // The destination folder, opened once by the run: every write of the
  // phase is resolved below it without following a link (see WriteScope).
  Destination& destination_;
  const fs::path& root_;
  const StoredForm form_;
  // The record of the temporary files the phase writes.
  std::shared_ptr<WriteJournal> journal_;
  // Starts as the old manifest; each file's entry is replaced as the file's
  // outcome is applied, so a save part-way keeps the entries of the files
  // not reached.
  BackupManifest manifest_;
  // Copies under a file's former stored name, removed at the end of the run
  // unless the final manifest names them (key text, full path).
  std::vector<std::pair<std::string, fs::path>> leftovers_;
  ManifestSaves saves_;
  // Files handed to a worker whose outcome is not applied yet (positions in
  // the listing): a save part-way leaves their entries out, since their
  // copies may be half replaced.
  std::deque<std::size_t> in_work_;
  const std::vector<SourceFile>* files_ = nullptr;
  // The destination held nothing when the run began (a first run): no file
  // has an earlier copy, version or copy in another form to look for.
  bool fresh_ = false;
  bool cancelled_ = false;
  // When the next progress event is due.
  ProgressPace pace_;
  // What the destination's drive keeps of a file, asked of it at the start.
  DriveTraits traits_;
  // The base of the stored name of each file whose base is not its key (see
  // assign_stored_bases): the drive would take it for another file's, or
  // cannot hold it.
  std::unordered_map<std::string, std::string> bases_;
  // The destination's file system by name, for texts.
  std::string file_system_;
  // The longest name, in bytes, the drive holds.
  std::size_t name_max_ = NAME_MAX;
  std::string base_of(std::string_view key) const {
    if (bases_.empty()) return std::string(key);
    const auto it = bases_.find(std::string(key));
    return it == bases_.end() ? std::string(key) : it->second;
  }
  // The earlier run named the file's copy as this run does.
  bool recorded_name_kept(std::string_view key) const;
  void assign_names(const std::vector<SourceFile>& files);
  // The record of the permission bits and times of the backup's folders.
  void save_folder_record(const std::vector<SourceFile>& files);
  // The source folders' bits and times as the walk read them, when given.
  const SourceFolders* folders_ = nullptr;

  // The destination's path leads elsewhere: its drive was unplugged.
  bool lost_ = false;
  // The first file (listing position) that did not fit on the destination
  // alone.
  std::optional<std::size_t> full_at_;
  // Files that met a full destination while other copies were under way,
  // to be tried again one at a time (listing positions, in order).
  std::vector<std::size_t> retry_;
  // The furthest position applied: a file tried again is shown there.
  std::uint64_t furthest_ = 0;
  bool walk_stamps_current_ = true;
  std::chrono::steady_clock::time_point last_look_ = std::chrono::steady_clock::now();

  // The steps of run().
  void take_files(const std::vector<SourceFile>& files, BackupManifest old_manifest);
  void copy_files(const CancelToken& cancel, const std::vector<SourceFile>& files, bool walk_stamps_current);
  PhaseEnd end_phase(const std::vector<SourceFile>& files);
  // Saves the manifest of a phase stopped part-way; DestinationLost when the
  // destination went away meanwhile.
  std::optional<PhaseEnd> save_part_way();

  bool destination_gone() const { return destination_.gone(); }
  void look_at_destination();
  PhaseEnd lost();
  bool source_gone(const SourceFile& file) const;

  // Positions of the files this run copied, for the read-back after it.
  std::vector<std::size_t> copied_;

  // The counts a progress event sent from a worker during a long file shows:
  // the coordinating thread's, as of the last file it applied.
  std::atomic<std::uint64_t> shown_position_{0};
  std::atomic<std::uint64_t> shown_copied_{0};
  std::atomic<std::uint64_t> shown_skipped_{0};
  // Sizes of the files settled without a worker's copy (unchanged, failed
  // before their copy began); the bytes of the copies, finished or under
  // way, are the ticker's.
  std::atomic<std::uint64_t> bytes_settled_{0};
  std::uint64_t bytes_total_ = 0;  // sizes of all the files
  // Shows the files the workers take long over, while the phase runs.
  mutable std::optional<LongFileTicker> ticker_;

  Status clean_after_interrupted_run();
  std::optional<FileOutcome> settle(const SourceFile& file, bool known, struct stat& source);
  EarlierCopies earlier_copies(std::string_view key, std::string_view base) const;
  void read_back_copies();
  void apply(std::size_t index, FileOutcome outcome);
  void retry_alone(const CancelToken& cancel);

  // Worker side.
  std::vector<FileOutcome> copy_batch(std::vector<BatchItem>& items, const CancelToken& cancel) const;
  FileOutcome copy_file(const SourceFile& file, const struct stat& source, const EarlierCopies& earlier,
                        std::string& made_folder) const;
  std::optional<BackupCopy> write_copy(const SourceFile& file, const fs::path& target, const EarlierCopies& earlier,
                                       FileOutcome& outcome) const;
  void note_other_forms(const fs::path& target, const std::string& base, const std::string& stored_key,
                        FileOutcome& outcome) const;
  ManifestEntry entry_for(const std::string& key, const SourceStamp& stamp, const fs::path& stored,
                          const std::string& stored_key, std::optional<std::string> hash = std::nullopt) const;

  void remove_leftovers();
  void report_full();
  // The error of a file larger than the drive holds in one file.
  std::string too_large_text(const SourceFile& file) const;
  static std::uint64_t source_size(const SourceFile& file);
  void file_error(const SourceFile& file, const std::string& error);
  void io_error(std::string message);
  // `finished`: the run's last save after its last file; every other save
  // marks the manifest as one of a run that has not finished.
  Status save_manifest_now(bool finished);
  void save_manifest_if_due();
  void emit_progress(std::uint64_t position, std::uint64_t total, std::string file_name, std::uint64_t file_size);
  // The copies under way, counted apart from the ticker's so that the
  // count and its event go out together (the ticker's lock is held while it
  // sends events); once a cancel has told the page of them, each copy that
  // ends tells how many are left, down to none.
  mutable std::mutex finishing_mutex_;
  mutable std::size_t under_way_ = 0;
  mutable bool finishing_told_ = false;
  void copy_began() const;
  void copy_ended() const;
  // Under finishing_mutex_.
  void emit_finishing(std::uint64_t bytes_done) const;
  // Worker side: how far the copy of a long file has come.
  void emit_file_bytes(const SourceFile& file, std::uint64_t done, std::uint64_t size, std::uint64_t copies_done) const;
};

Status CopyPhase::clean_after_interrupted_run() {
  fresh_ = destination_.empty();
  std::uint64_t removed = 0;
  auto journal = take_write_journal(&removed);
  if (!journal) return fail(journal.error());
  journal_ = std::move(*journal);
  if (removed > 0)
    log_info(kModule, "Removed temporary files of an interrupted run or restore",
             {{"count", std::to_string(removed)}});
  return {};
}

// How often the coordinating thread makes sure the destination is still
// there while files go by without a write (unchanged ones, say).
constexpr std::chrono::milliseconds kLookInterval{250};

void CopyPhase::look_at_destination() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look_ < kLookInterval) return;
  last_look_ = now;
  if (destination_gone()) lost_ = true;
}

PhaseEnd CopyPhase::lost() {
  log_warn(kModule, "Destination went away during the backup", {{"destination", paths::lossy_text(root_)}});
  return PhaseEnd::DestinationLost;
}

// A file is gone from the source only when nothing is at its path any more;
// every other failure is the copy's own.
bool CopyPhase::source_gone(const SourceFile& file) const {
  struct stat st{};
  return ::lstat(file.full_path().c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

PhaseEnd CopyPhase::run(const CancelToken& cancel, CopyPhaseInput input) {
  const std::vector<SourceFile>& files = input.files;
  const bool walk_stamps_current = input.walk_stamps_current;
  folders_ = input.folders;
  // The run found the destination on its file system before it began; the
  // drive may have gone since (the run may have waited for the user).
  if (!destination_.still_there()) return lost();
  // The manifest stays on the destination's file system like the copies,
  // and every write is resolved below the destination folder.
  const FileSystemPin pin(destination_.device());
  if (auto cleaned = clean_after_interrupted_run(); !cleaned) {
    io_error(cleaned.error());
    return PhaseEnd::Done;
  }
  const WriteScope scope(destination_.fd(), root_, journal_);
  take_files(files, std::move(input.old_manifest));
  walk_stamps_current_ = walk_stamps_current;
  ticker_.emplace([this](const void* item, std::uint64_t done, std::uint64_t size, std::uint64_t copies_done) {
    emit_file_bytes(*static_cast<const SourceFile*>(item), done, size, copies_done);
  });
  // Stopped before the phase's last events, whichever way it ends.
  struct StopTicker {
    std::optional<LongFileTicker>& ticker;
    ~StopTicker() { ticker.reset(); }
  } stop_ticker{ticker_};
  // A cancel lets the copies under way finish, which for large files takes a
  // while: the page hears at once how many files it waits for. Told from the
  // cancelling thread, since this one may be waiting for one of those files.
  const std::stop_callback tell_finishing(cancel, [this] {
    const std::uint64_t bytes = bytes_settled_.load() + ticker_->bytes_done();
    std::lock_guard lock(finishing_mutex_);
    if (under_way_ == 0) return;
    finishing_told_ = true;
    emit_finishing(bytes);
  });
  copy_files(cancel, files, walk_stamps_current);
  return end_phase(files);
}

void CopyPhase::take_files(const std::vector<SourceFile>& files, BackupManifest old_manifest) {
  manifest_ = std::move(old_manifest);
  files_ = &files;
  assign_names(files);
  for (const SourceFile& file : files) bytes_total_ += file.stamped() ? file.size() : 0;
  if (manifest_.empty()) {
    // A first run: the manifest takes an entry a file; made room for at once,
    // it never holds its old and its grown storage together.
    std::size_t key_bytes = 0;
    for (const SourceFile& file : files) key_bytes += file.key().size();
    manifest_.reserve(files.size(), key_bytes);
  }
}

// Settles or copies every file in listing order, until the destination goes
// away or fills up or the run is cancelled; every outcome is applied here,
// on the coordinating thread, in listing order. Files that met a full
// destination beside other copies are tried again alone on the way.
void CopyPhase::copy_files(const CancelToken& cancel, const std::vector<SourceFile>& files,
                           bool walk_stamps_current) {
  const std::size_t workers = options_.copy_workers == 0 ? default_pool_size() : options_.copy_workers;
  OrderedPool<std::vector<FileOutcome>> pool(workers, workers * kBatchesPerWorker);
  std::size_t queued = 0;   // batches submitted and not applied
  std::size_t applied = 0;  // files applied
  const auto apply_batch = [&](std::vector<FileOutcome> outcomes) {
    --queued;
    for (auto& outcome : outcomes) apply(applied++, std::move(outcome));
  };

  // The batch being gathered: files in listing order, those that need a
  // worker all of one folder.
  std::vector<BatchItem> batch;
  std::string_view batch_folder;
  std::uint64_t batch_bytes = 0;
  bool batch_has_work = false;
  const auto close_batch = [&] {
    if (batch.empty()) return;
    while (!pool.has_room()) apply_batch(pool.take());
    if (!batch_has_work) {
      std::vector<FileOutcome> ready;
      ready.reserve(batch.size());
      for (auto& item : batch) ready.push_back(std::move(*item.ready));
      pool.submit_ready(std::move(ready));
    } else {
      for (const auto& item : batch)
        if (!item.ready) in_work_.push_back(item.index);
      pool.submit([this, items = std::move(batch), cancel]() mutable { return copy_batch(items, cancel); });
    }
    ++queued;
    batch = {};
    batch_bytes = 0;
    batch_has_work = false;
  };

  // Copies that met a full destination beside others: everything handed out
  // is finished first, then they are tried alone.
  const auto settle_retries = [&] {
    if (retry_.empty()) return;
    close_batch();
    while (queued > 0) apply_batch(pool.take());
    if (!lost_) retry_alone(cancel);
  };

  for (std::size_t index = 0; index < files.size(); ++index) {
    if (queued > 0) {
      while (auto done = pool.try_take()) apply_batch(std::move(*done));
    }
    settle_retries();
    look_at_destination();
    if (lost_ || full_at_) break;
    if (cancelled_ || cancel.stop_requested()) {
      cancelled_ = true;
      break;
    }
    const SourceFile& file = files[index];
    struct stat source{};
    if (auto settled = settle(file, walk_stamps_current, source)) {
      // Nothing ahead of it: applied at once, without a trip through the pool.
      if (queued == 0 && batch.empty()) {
        apply(applied++, std::move(*settled));
        continue;
      }
      batch.push_back({index, {}, std::move(settled), {}});
    } else {
      const std::string_view folder = parent_text(file.relative_text());
      if (batch_has_work && folder != batch_folder) close_batch();
      if (!batch_has_work) batch_folder = folder;
      batch.push_back({index, source, std::nullopt, earlier_copies(file.key(), base_of(file.key()))});
      batch_has_work = true;
      batch_bytes += static_cast<std::uint64_t>(source.st_size);
    }
    if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes) close_batch();
  }
  // A batch not handed out yet is dropped on a cancel: none of its files was
  // started.
  if (!cancelled_ && !lost_ && !full_at_) close_batch();
  // The files already handed out are finished and applied, cancelled or not:
  // their copies are complete and the manifest may name them.
  while (queued > 0) apply_batch(pool.take());
  if (!cancelled_ && !lost_ && !full_at_) settle_retries();
}

PhaseEnd CopyPhase::end_phase(const std::vector<SourceFile>& files) {
  // Nothing more is written to a destination that went away: its manifest
  // stays as the last save left it, on the drive.
  if (lost_ || destination_gone()) return lost();
  if (full_at_ && !cancelled_) {
    // The copies made so far stay and the manifest names them; the files not
    // reached keep their entries, so the next run takes them up.
    report_full();
    if (auto end = save_part_way()) return *end;
    return PhaseEnd::DestinationFull;
  }
  if (cancelled_) {
    // What was copied so far counts: the next run does not copy it again.
    if (auto end = save_part_way()) return *end;
    return PhaseEnd::Cancelled;
  }

  if (options_.verify_after_backup) read_back_copies();

  // Files that left the source leave the manifest, and so do the refused
  // names an earlier run recorded: their copy is a record of the backup's.
  manifest_.retain([&](const auto& keep) {
    for (const SourceFile& file : files)
      if (!reserved_top_name(file.key(), traits_.folds_case)) keep(file.key());
  });
  if (auto s = save_manifest_now(true); !s) {
    if (destination_gone()) return lost();
    io_error(s.error());
    return PhaseEnd::Done;
  }
  save_folder_record(files);
  remove_leftovers();
  return PhaseEnd::Done;
}

std::optional<PhaseEnd> CopyPhase::save_part_way() {
  if (!saves_.pending()) return std::nullopt;
  if (auto s = save_manifest_now(false); !s) {
    if (destination_gone()) return lost();
    io_error(s.error());
  }
  return std::nullopt;
}

// Settles a file that needs no worker: a refused name, an unchanged file, a
// file that cannot be looked at. Otherwise fills `source` with what one look
// at the file found, for the worker to go on with.
std::optional<FileOutcome> CopyPhase::settle(const SourceFile& file, bool known, struct stat& source) {
  const std::string_view key = file.key();
  // Only the manifest and the versions folder at the top of the destination
  // are the program's; a source file of that name there would be overwritten
  // or hidden, so it is refused out loud.
  if (reserved_top_name(key, false)) return FileOutcome::failed(Report::Kind::File, kReservedNameText);
  // The drive takes a name in other letters for the record's own.
  if (traits_.folds_case && reserved_top_name(key, true))
    return FileOutcome::failed(Report::Kind::File,
                               std::string("the backup drive does not tell letter case apart, and ") +
                                   kReservedNameText);
  // What the walk read of the file settles the change test without another
  // look at it; the copy itself reads the file's metadata afresh from the
  // descriptor it copies from.
  if (!source_stamp(file, known, source)) {
    const int err = errno;
    if (err == ENOENT) {
      log_debug(kModule, "Skipped file that vanished mid-backup", {{"source", paths::lossy_text(file.full_path())}});
      return FileOutcome::skipped();
    }
    return FileOutcome::failed(Report::Kind::File, os_error_text(err));
  }
  if (unchanged_by_stamp(manifest_, key, source) && recorded_name_kept(key)) {
    FileOutcome o = FileOutcome::skipped();
    // Bits changed with no change of contents or time (a chmod) reach the
    // manifest all the same: restore takes them from there.
    const std::optional<std::uint32_t> mode =
        source.st_mode & S_IFMT ? std::optional<std::uint32_t>(source.st_mode & 07777) : std::nullopt;
    if (mode && manifest_.mode_of(key) != mode) {
      o.entry = manifest_.find(key);
      if (o.entry) o.entry->mode = mode;
    }
    return o;
  }
  return std::nullopt;
}

bool CopyPhase::recorded_name_kept(std::string_view key) const {
  if (!traits_.needs_own_names()) return true;
  const auto entry = manifest_.find(key);
  if (!entry) return true;
  const std::string recorded = entry->stored.value_or(std::string(key));
  const auto suffix = stored_suffix_length(recorded, key);
  return suffix && std::string_view(recorded).substr(0, recorded.size() - *suffix) == base_of(key);
}

void CopyPhase::assign_names(const std::vector<SourceFile>& files) {
  traits_ = destination_.traits();
  file_system_ = destination_.file_system_name();
  name_max_ = destination_.name_max();
  if (!traits_.needs_own_names()) return;
  std::vector<std::string_view> keys;
  keys.reserve(files.size());
  for (const SourceFile& file : files) keys.push_back(file.key());
  bases_ = assign_stored_bases(keys, traits_, [&](std::string_view key) -> std::optional<std::string> {
    const auto entry = manifest_.find(key);
    if (!entry) return std::nullopt;
    std::string recorded = entry->stored.value_or(std::string(key));
    const auto suffix = stored_suffix_length(recorded, key);
    if (!suffix) return std::nullopt;
    recorded.resize(recorded.size() - *suffix);
    return recorded;
  });
}

void CopyPhase::apply(std::size_t index, FileOutcome outcome) {
  const SourceFile& file = (*files_)[index];
  if (!in_work_.empty() && in_work_.front() == index) in_work_.pop_front();
  if (outcome.abandoned) {
    cancelled_ = true;
    return;
  }
  if (outcome.lost) {
    lost_ = true;
    return;
  }
  if (outcome.full) {
    retry_.push_back(index);
    return;
  }
  if (outcome.entry) {
    manifest_.insert_or_assign(file.key(), *outcome.entry);
    saves_.note_change();
  }
  for (auto& l : outcome.leftovers) leftovers_.push_back(std::move(l));
  const bool copied = outcome.count == FileOutcome::Count::Copied;
  // After a cancel only the copies count: the run reports nothing more, but
  // a copy that was finished is in the backup, and the run's record says so.
  if (cancelled_) {
    if (copied) {
      ++tally_.files_copied;
      tally_.bytes_copied += file.stamped() ? file.size() : 0;
      tally_.note_copied(paths::key_text(file.key()), false);
    }
    return;
  }

  for (auto& report : outcome.reports) {
    switch (report.kind) {
      case Report::Kind::File:
        file_error(file, report.text);
        break;
      case Report::Kind::Io:
        io_error(std::move(report.text));
        break;
      case Report::Kind::Plain:
        tally_.add_error(std::move(report.text));
        break;
    }
  }
  if (copied) {
    if (options_.verify_after_backup) copied_.push_back(index);
    ++tally_.files_copied;
    tally_.bytes_copied += file.stamped() ? file.size() : 0;
    tally_.note_copied(paths::key_text(file.key()), false);
  } else if (outcome.count == FileOutcome::Count::Skipped) {
    ++tally_.files_skipped;
  }
  // A file tried again after others is shown where the run has come to.
  furthest_ = std::max<std::uint64_t>(furthest_, index + 1);
  const std::uint64_t position = furthest_;
  const std::uint64_t total = files_->size();
  const std::uint64_t size = file.stamped() ? file.size() : 0;
  if (!outcome.bytes_counted) bytes_settled_ += size;
  shown_position_ = position;
  shown_copied_ = tally_.files_copied;
  shown_skipped_ = tally_.files_skipped;
  if (pace_.due(position, total, copied ? size : 0)) {
    emit_progress(position, total, copied || position == total ? paths::file_name_text(file.full_path()) : "", size);
  }
  save_manifest_if_due();
}

// Copies made side by side can fill a drive that each fits on alone (three
// replaced files, each written beside its old copy until it takes its place):
// the files that met a full drive are copied again one at a time, once no
// other copy is under way. Only a file that does not fit alone makes the
// drive full.
void CopyPhase::retry_alone(const CancelToken& cancel) {
  std::vector<std::size_t> waiting;
  waiting.swap(retry_);
  for (const std::size_t index : waiting) {
    if (lost_ || full_at_) return;
    if (cancel.stop_requested()) {
      cancelled_ = true;
      return;
    }
    const SourceFile& file = (*files_)[index];
    struct stat source{};
    if (auto settled = settle(file, walk_stamps_current_, source)) {
      apply(index, std::move(*settled));
      continue;
    }
    log_debug(kModule, "Copying again alone a file that met a full destination",
              {{"source", paths::lossy_text(file.full_path())}});
    std::string made_folder;
    FileOutcome outcome = copy_file(file, source, earlier_copies(file.key(), base_of(file.key())), made_folder);
    if (outcome.full) {
      full_at_ = index;
      return;
    }
    apply(index, std::move(outcome));
  }
}

std::vector<FileOutcome> CopyPhase::copy_batch(std::vector<BatchItem>& items, const CancelToken& cancel) const {
  std::vector<FileOutcome> outcomes;
  outcomes.reserve(items.size());
  std::string made_folder;  // the folder this batch made sure of
  const FileSystemPin pin(destination_.device());
  const WriteScope scope(destination_.fd(), root_, journal_);
  bool lost = false, full = false;
  for (auto& item : items) {
    if (item.ready) {
      outcomes.push_back(std::move(*item.ready));
    } else if (lost || full) {
      FileOutcome o;
      o.lost = lost;
      o.full = full;
      outcomes.push_back(std::move(o));
    } else if (cancel.stop_requested()) {
      FileOutcome o;
      o.abandoned = true;
      outcomes.push_back(std::move(o));
    } else {
      outcomes.push_back(copy_file((*files_)[item.index], item.source, item.earlier, made_folder));
      lost = outcomes.back().lost;
      full = outcomes.back().full;
    }
  }
  return outcomes;
}

FileOutcome CopyPhase::copy_file(const SourceFile& file, const struct stat& source, const EarlierCopies& earlier,
                                 std::string& made_folder) const {
  const std::string base = base_of(file.key());
  // A name past the drive's limit fails with the system's bare "File name too
  // long"; the stored name may be longer than the source's (an escape, a
  // mark, a suffix), so the cause is said.
  if (const std::size_t longest = longest_name(base + std::string(stored_suffix(file.name(), form_)));
      longest > name_max_)
    return FileOutcome::failed(
        Report::Kind::File,
        fmt::format("its name on the backup drive would be {} bytes long, and the drive holds at most {} bytes in "
                    "one name",
                    longest, name_max_));
  std::optional<fs::path> own = base == file.key() ? std::nullopt : paths::join_key_under(root_, base);
  const fs::path target = own ? *own : root_ / file.relative_path();
  const fs::path parent = target.parent_path();
  if (!parent.empty() && parent.native() != made_folder) {
    // Never the destination folder itself: it is there, or its drive is gone.
    // Made private: a folder is never more open than its source while it
    // is filled; it gets its source's bits once the phase is done.
    if (auto made = create_folders(parent, S_IRWXU); !made) {
      const bool gone = destination_gone();
      if (gone || made.error().kind() == ErrorKind::NoSpace) {
        FileOutcome o;
        o.lost = gone;
        o.full = !gone;
        return o;
      }
      const std::string folder = paths::lossy_text(parent);
      const std::string& error = made.error();
      log_warn(kModule, "Failed to create directory", {{"path", folder}, {"error", error}});
      return FileOutcome::failed(Report::Kind::Io, "Failed to create directory " + folder + ": " + error);
    }
    made_folder = parent.native();
  }
  const std::string key(file.key());
  const std::string_view suffix = stored_suffix(file.name(), form_);
  const std::string stored_key = base + std::string(suffix);
  fs::path stored = target;
  stored += std::string(suffix);

  // A copy left by an earlier run (one killed before it saved its manifest,
  // or one whose manifest was damaged) that already holds the source as it is
  // now is kept, never copied (and versioned) a second time. Nothing vouches
  // for its bytes, so both files are read and compared first. An encrypted
  // copy is written anew: reading it back costs its key's derivation, about
  // what writing it does.
  const bool transformed = !suffix.empty();
  if (!fresh_ && !earlier.damaged && !form_.encrypt && copy_is_current(stored, source, transformed)) {
    if (auto hash = copy_holds_source(file.full_path(), source, stored, transformed)) {
      FileOutcome o = FileOutcome::skipped();
      o.entry = entry_for(
          key,
          SourceStamp{static_cast<std::uint64_t>(source.st_size), source.st_mtim.tv_sec, source.st_mtim.tv_nsec,
                      source.st_mode & S_IFMT ? std::optional<std::uint32_t>(source.st_mode & 07777) : std::nullopt},
          stored, stored_key, std::move(hash));
      return o;
    }
  }

  FileOutcome o;
  // Counted as under way until the copy's bytes are settled (the ticker's
  // entry goes first).
  struct UnderWay {
    const CopyPhase& phase;
    explicit UnderWay(const CopyPhase& p) : phase(p) { phase.copy_began(); }
    ~UnderWay() { phase.copy_ended(); }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
  } under_way(*this);
  // A long file shows how far its copy has come while it is copied.
  LongFileTicker::Copying copying(*ticker_, &file, static_cast<std::uint64_t>(source.st_size));
  auto written = write_copy(file, target, earlier, o);
  // A copy that found no room is made again (or not at all): its bytes are
  // not done.
  if (o.full || o.lost) copying.drop();
  o.bytes_counted = !o.full && !o.lost;
#if MOSSGROVE_TEST_HOOKS
  if (written && options_.after_copy_written) options_.after_copy_written(file.full_path());
#endif
  if (!written) return o;
  note_other_forms(target, base, stored_key, o);
  o.count = FileOutcome::Count::Copied;
  o.entry = entry_for(key, written->before, stored, stored_key, std::move(written->blake3));
  return o;
}

std::optional<BackupCopy> CopyPhase::write_copy(const SourceFile& file, const fs::path& target,
                                                const EarlierCopies& earlier, FileOutcome& outcome) const {
  if (options_.versioning_enabled && !fresh_) {
    // Every earlier copy of the file is replaced by this one: overwritten when
    // it has the name this run writes, removed at the end of the run when it
    // has another (a setting changed since). Each is kept as a version first,
    // whatever its form, under the file's own name. A copy found damaged is
    // not: it would only push a good version out of the cap.
    const TimePoint now = now_utc();
    for (std::size_t i = 0; i < std::size(kStoredSuffixes); ++i) {
      if (!(earlier.own_forms & (1u << i))) continue;
      if (earlier.damaged && earlier.recorded_form == static_cast<int>(i)) continue;
      fs::path old = target;
      old += std::string(kStoredSuffixes[i]);
      struct stat st{};
      if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // An older backup that cannot be kept is not overwritten: the file
      // fails instead, so no version is lost silently.
      if (auto v = save_version(old, root_, options_.max_versions, now, kStoredSuffixes[i]); !v) {
        if (destination_gone()) {
          outcome.lost = true;
        } else if (v.error().kind() == ErrorKind::NoSpace) {
          outcome.full = true;
        } else {
          outcome.reports.push_back({Report::Kind::File, v.error()});
        }
        return std::nullopt;
      }
    }
  }
  // A file being written while we read it gives a copy that may mix old and
  // new bytes: it is taken once more, and if it changes again it is left to
  // the next run (recorded with the time it had before, so that run copies it).
  for (int attempt = 0;; ++attempt) {
    auto copy = write_backup_copy(file.full_path(), target, form_, options_.encryption_password);
    if (!copy) {
      if (destination_gone()) {
        outcome.lost = true;
      } else if (copy.error().kind() == ErrorKind::TooLarge || past_file_size_limit(file_system_, source_size(file))) {
        // Only this file: the others still fit. A driver may say so with
        // any error (fusefat: EPERM at 4 GiB), so the size decides.
        outcome.reports.push_back({Report::Kind::File, too_large_text(file)});
      } else if (copy.error().kind() == ErrorKind::NoSpace) {
        outcome.full = true;
      } else if (source_gone(file)) {
        outcome.count = FileOutcome::Count::Skipped;
        log_debug(kModule, "Skipped file that vanished mid-backup", {{"source", paths::lossy_text(file.full_path())}});
      } else {
        outcome.reports.push_back({Report::Kind::File, copy.error()});
      }
      return std::nullopt;
    }
    if (!copy->source_changed) return std::move(*copy);
    if (attempt == 1) {
      const std::string source_text = paths::lossy_text(file.full_path());
      log_warn(kModule, "File changed while it was copied", {{"source", source_text}});
      outcome.reports.push_back({Report::Kind::Plain,
                                 "File changed while it was copied, it will be copied again by the next run: " +
                                     source_text});
      copy->before.mtime_sec = -1;  // never matches the source: the next run copies it
      return std::move(*copy);
    }
  }
}

// The file's copy under a name another setting gave it would otherwise stay
// beside the new one, and restore could pick the old one. Another file may
// own that name (a source "notes.zst" stored plain beside "notes"), so what
// goes is decided once the manifest of the whole run is known.
void CopyPhase::note_other_forms(const fs::path& target, const std::string& base, const std::string& stored_key,
                                 FileOutcome& outcome) const {
  if (fresh_) return;
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().native();
  for (std::string_view suffix : kStoredSuffixes) {
    std::string other_key = base + std::string(suffix);
    if (other_key == stored_key) continue;
    const fs::path other = folder / (name + std::string(suffix));
    struct stat st{};
    if (::lstat(other.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      outcome.leftovers.emplace_back(std::move(other_key), other);
  }
}

EarlierCopies CopyPhase::earlier_copies(std::string_view key, std::string_view base) const {
  EarlierCopies earlier;
  const auto recorded = manifest_.find(key);
  if (recorded) {
    earlier.damaged = recorded->damaged;
    const std::string name = recorded->stored.value_or(std::string(key));
    for (std::size_t i = 0; i < std::size(kStoredSuffixes); ++i)
      if (name.size() == base.size() + kStoredSuffixes[i].size() && name.starts_with(base) &&
          name.ends_with(kStoredSuffixes[i]))
        earlier.recorded_form = static_cast<int>(i);
  }
  if (!options_.versioning_enabled || fresh_) return earlier;
  if (base != key) {
    // A name of the file's own: only the copy the manifest records under it
    // is this file's.
    if (earlier.recorded_form >= 0) earlier.own_forms = static_cast<std::uint8_t>(1u << earlier.recorded_form);
    return earlier;
  }
  // A copy under one of the file's stored names belongs to another file when
  // the manifest records it as that file's copy: "notes.zst" stored plain is
  // not a compressed copy of "notes".
  for (std::size_t i = 0; i < std::size(kStoredSuffixes); ++i) {
    const std::string form = std::string(key) + std::string(kStoredSuffixes[i]);
    bool foreign = false;
    for (std::string_view other_suffix : kStoredSuffixes) {
      if (foreign || !std::string_view(form).ends_with(other_suffix)) continue;
      const std::string_view other_key = std::string_view(form).substr(0, form.size() - other_suffix.size());
      if (other_key == key) continue;
      if (const auto other = manifest_.find(other_key))
        foreign = other->stored.value_or(std::string(other_key)) == form;
    }
    if (!foreign) earlier.own_forms |= static_cast<std::uint8_t>(1u << i);
  }
  return earlier;
}

// What the run wrote is read back and checked against the hash recorded as it
// was written, so a copy damaged on its way to the disk (or on it) is found
// now, not at the restore. A damaged or unreadable copy is an error of the
// run and marked, so the next run copies the file again.
void CopyPhase::read_back_copies() {
  for (const std::size_t index : copied_) {
    const SourceFile& file = (*files_)[index];
    const auto entry = manifest_.find(file.key());
    if (!entry || !entry->blake3) continue;
    const auto stored = paths::join_key_under(root_, entry->stored.value_or(std::string(file.key())));
    if (!stored) continue;
#if MOSSGROVE_TEST_HOOKS
    if (options_.before_read_back) options_.before_read_back(*stored);
#endif
    auto hash = hash_file_blake3(*stored);
    if (hash && *hash == *entry->blake3) continue;
    const std::string problem = hash ? "the copy read back after the backup does not match what was written"
                                     : "the copy could not be read back after the backup: " + hash.error();
    log_warn(kModule, "Backup copy failed its read-back", {{"file", paths::lossy_text(*stored)}, {"error", problem}});
    file_error(file, problem + "; it will be copied again by the next run");
    ManifestEntry marked = *entry;
    marked.damaged = true;
    manifest_.insert_or_assign(file.key(), marked);
    saves_.note_change();
  }
}

namespace {

// A size as people read it: "512 bytes", "3.4 MiB", "1.2 GiB". Powers of
// 1024 with their own names, as the page writes sizes.
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace

std::uint64_t CopyPhase::source_size(const SourceFile& file) {
  struct stat st{};
  return ::stat(file.full_path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                    : (file.stamped() ? file.size() : 0);
}

std::string CopyPhase::too_large_text(const SourceFile& file) const {
  const std::uint64_t size = source_size(file);
  const std::string limit = past_file_size_limit(file_system_, size)
                                ? "a FAT drive holds at most 4 GiB in one file"
                                : "its file system limits the size of one file";
  return fmt::format("The backup drive ({}) cannot hold a file this large ({}): {}", file_system_, size_text(size),
                     limit);
}

void CopyPhase::save_folder_record(const std::vector<SourceFile>& files) {
  // Only a drive that keeps no bits, or names a folder otherwise than its
  // source, needs the record; elsewhere the backup's folders carry both.
  if (traits_.keeps_modes && !traits_.needs_own_names() &&
      ::faccessat(destination_.fd(), FOLDER_RECORD_FILE_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  UniqueFd source(::open(options_.source_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source) return;
  FolderRecord record;
  std::string path;
  const auto note = [&](std::string_view relative, const SourceFolders::Stamp* seen) {
    path.assign(relative);
    SourceFolders::Stamp stamp;
    if (seen) {
      stamp = *seen;
    } else {
      struct stat st{};
      if (::fstatat(source.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
      stamp = {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
               static_cast<std::uint32_t>(st.st_mode & 07777)};
    }
    record[paths::relative_key(fs::path(path))] = FolderRecordEntry{stamp.mode, stamp.sec, stamp.nsec};
  };
  for_each_source_folder(folders_, files, note);
  if (record.empty() && ::faccessat(destination_.fd(), FOLDER_RECORD_FILE_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (auto s = mossgrove::save_folder_record(root_, record); !s) io_error(s.error());
}

// The one error of a run that filled its destination: what the files still
// to copy (from the one that did not fit on) come to, against what is free.
void CopyPhase::report_full() {
  std::uint64_t remaining = 0;
  for (std::size_t i = *full_at_; i < files_->size(); ++i) {
    const SourceFile& file = (*files_)[i];
    struct stat st{};
    if (file.stamped()) {
      st.st_size = static_cast<off_t>(file.size());
      st.st_mtim.tv_sec = file.mtime_sec();
    } else if (::stat(file.full_path().c_str(), &st) != 0) {
      continue;
    }
    if (st.st_mtim.tv_sec >= 0 &&
        unchanged_by_manifest(manifest_, file.key(),
                              ManifestEntry{static_cast<std::uint64_t>(st.st_size),
                                            static_cast<std::uint64_t>(st.st_mtim.tv_sec), std::nullopt, std::nullopt}))
      continue;
    remaining += static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t free = 0;
  struct statvfs vfs{};
  if (::fstatvfs(destination_.fd(), &vfs) == 0) free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The figures must agree: more is needed only when what is left to copy
  // exceeds what is free. Otherwise the file that did not fit alone was
  // refused although the disk shows room: a quota, or space the file system
  // keeps for itself, which no figure here can tell.
  std::string text;
  if (remaining > free) {
    text = fmt::format(
        "The backup destination is full: about {} more free space is needed to finish this backup ({} still to "
        "copy, {} free on {})",
        size_text(remaining - free), size_text(remaining), size_text(free), paths::lossy_text(root_));
  } else {
    const SourceFile& refused = (*files_)[*full_at_];
    text = fmt::format(
        "The backup destination is full: {} ({}) could not be written although {} is shown free on {}; a disk "
        "quota may be reached, or the file system keeps the rest for itself ({} still to copy)",
        paths::lossy_text(refused.full_path()), size_text(refused.stamped() ? refused.size() : 0), size_text(free),
        paths::lossy_text(root_), size_text(remaining));
  }
  log_warn(kModule, "Backup destination is full", {{"destination", paths::lossy_text(root_)}, {"error", text}});
  io_error(std::move(text));
}

void CopyPhase::remove_leftovers() {
  if (leftovers_.empty()) return;
  // On a drive that folds case, a name another file's copy has in other
  // letters is that copy.
  const auto name_of = [&](const std::string& n) { return traits_.folds_case ? fold_case(n) : n; };
  std::unordered_set<std::string> named;
  named.reserve(manifest_.size());
  for (const auto& [key, entry] : manifest_) named.insert(name_of(entry.stored.value_or(key)));
  for (const auto& [key, path] : leftovers_)
    if (!named.contains(name_of(key))) (void)remove_file(path);
}

ManifestEntry CopyPhase::entry_for(const std::string& key, const SourceStamp& stamp, const fs::path& stored,
                                   const std::string& stored_key, std::optional<std::string> hash) const {
  ManifestEntry entry;
  entry.size = stamp.size;
  entry.mtime = stamp.mtime_sec < 0 ? 0 : static_cast<std::uint64_t>(stamp.mtime_sec);
  if (stamp.mtime_sec < 0) entry.size = ~std::uint64_t{0};
  // The hash of the file actually written, so a verification can check a
  // compressed backup too: taken as it was written, else read back.
  if (hash) {
    entry.blake3 = std::move(hash);
  } else if (auto h = hash_file_blake3(stored)) {
    entry.blake3 = std::move(*h);
  }
  if (stored_key != key) entry.stored = stored_key;
  entry.mode = stamp.mode;
  return entry;
}

void CopyPhase::file_error(const SourceFile& file, const std::string& error) {
  const std::string source_text = paths::lossy_text(file.full_path());
  tally_.add_error("Failed to copy " + source_text + ": " + error);
  log_warn(kModule, "Failed to copy file", {{"source", source_text}, {"error", error}});
  events_.emit(kBackupErrorEvent, BackupError::file_copy(options_.job_id, source_text, error).to_json());
}

void CopyPhase::io_error(std::string message) {
  log_warn(kModule, "Backup error", {{"error", message}});
  tally_.add_error(message);
  events_.emit(kBackupErrorEvent, BackupError::io(options_.job_id, std::move(message)).to_json());
}

Status CopyPhase::save_manifest_now(bool finished) {
  return saves_.save(manifest_, finished, *files_, in_work_);
}

void CopyPhase::save_manifest_if_due() {
  if (!saves_.due()) return;
  if (auto s = save_manifest_now(false); !s) {
    if (destination_gone()) {
      lost_ = true;
    } else {
      io_error(s.error());
    }
  }
}

void CopyPhase::copy_began() const {
  std::lock_guard lock(finishing_mutex_);
  ++under_way_;
}

void CopyPhase::copy_ended() const {
  const std::uint64_t bytes = bytes_settled_.load() + ticker_->bytes_done();
  std::lock_guard lock(finishing_mutex_);
  --under_way_;
  if (finishing_told_) emit_finishing(bytes);
}

void CopyPhase::emit_finishing(std::uint64_t bytes_done) const {
  BackupProgress shown{options_.job_id, shown_position_.load(), files_->size(), "", shown_copied_.load(),
                       shown_skipped_.load(), ByteProgress{0, 0, bytes_done, bytes_total_}, under_way_};
  events_.emit(kBackupProgressEvent, progress_payload(shown));
}

void CopyPhase::emit_progress(std::uint64_t position, std::uint64_t total, std::string file_name,
                              std::uint64_t file_size) {
  events_.emit(kBackupProgressEvent,
               progress_payload({options_.job_id, position, total, std::move(file_name), tally_.files_copied,
                                 tally_.files_skipped,
                                 ByteProgress{file_size, file_size, bytes_settled_.load() + ticker_->bytes_done(),
                                              bytes_total_},
                                 std::nullopt}));
}

// Everything written so far: the files settled, every copy finished and
// every copy under way, however many workers copy at once.
void CopyPhase::emit_file_bytes(const SourceFile& file, std::uint64_t done, std::uint64_t size,
                                std::uint64_t copies_done) const {
  events_.emit(kBackupProgressEvent,
               progress_payload({options_.job_id, shown_position_.load(), files_->size(),
                                 paths::file_name_text(file.full_path()), shown_copied_.load(), shown_skipped_.load(),
                                 ByteProgress{done, size, bytes_settled_.load() + copies_done, bytes_total_},
                                 std::nullopt}));
}

}  // namespace

std::uint64_t count_files_to_copy(const BackupRunOptions& options, const std::vector<SourceFile>& files,
                                  const BackupManifest& manifest) {
  if (!options.destination_path) return 0;
  const fs::path root(*options.destination_path);
  const StoredForm form{options.compression, options.encryption_enabled && options.encryption_password.has_value()};
  std::uint64_t count = 0;
  for (const SourceFile& file : files) {
    const std::string_view key = file.key();
    struct stat source{};
    if (reserved_top_name(key, false) || !source_stamp(file, true, source) || unchanged_by_stamp(manifest, key, source)) continue;
    const auto recorded = manifest.find(key);
    const bool damaged = recorded && recorded->damaged;
    const fs::path target = root / file.relative_path();
    const std::string stored_key = stored_name(key, form);
    const fs::path stored = target.parent_path() / stored_name(target.filename().native(), form);
    if (!damaged && copy_is_current(stored, source, stored_key != key)) continue;
    ++count;
  }
  return count;
}

PhaseEnd run_local_copy_phase(EventSink& events, const BackupRunOptions& options, Destination& destination,
                              const CancelToken& cancel, CopyPhaseInput input, BackupRunTally& tally) {
  // The phase's own files (its marker among them) are gone once it ends;
  // only then are the folders' times final.
  // The walk's stamps of the folders are as old as its stamps of the files.
  const SourceFolders* walked = input.walk_stamps_current ? input.folders : nullptr;
  input.folders = walked;
  const std::vector<SourceFile>& files = input.files;
  const PhaseEnd end = CopyPhase(events, options, destination, tally).run(cancel, std::move(input));
  if (end != PhaseEnd::DestinationLost) stamp_backup_folders(fs::path(options.source_path), destination.fd(), files, walked);
  return end;
}

}  // namespace mossgrove
