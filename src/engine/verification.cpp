#include "engine/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "store/logging.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/stored_names.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/ordered_pool.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "verification";

// A batch of entries handed to one worker closes at this many entries or
// once the files it names hold this many bytes.
constexpr std::size_t kBatchEntries = 64;
constexpr std::uint64_t kBatchBytes = 8 << 20;

}  // namespace

Result<VerificationManifest> parse_verification_manifest(std::string_view text) {
  return parse_manifest(text, ManifestReading::Strict);
}

namespace {

// Reads and parses the destination's manifest.
Result<VerificationManifest> read_verification_manifest(const fs::path& destination) {
  const fs::path manifest_path = destination / MANIFEST_FILE_NAME;
  struct stat st{};
  if (::lstat(manifest_path.c_str(), &st) != 0)
    return fail(fmt::format("Manifest file not found at {}", manifest_path.string()));
  if (auto read = read_manifest_in_pieces(manifest_path, ManifestReading::Strict)) return std::move(*read);
  auto text = read_whole_file(manifest_path, kMaxManifestBytes);
  if (!text) return fail("Failed to read manifest: " + text.error());
  if (!is_valid_utf8(*text)) return fail("Failed to read manifest: stream did not contain valid UTF-8");
  auto parsed = parse_verification_manifest(*text);
  if (!parsed) return fail("Failed to parse manifest: " + parsed.error());
  return parsed;
}

// What checking one entry found.
enum class EntryCheck { Ok, Mismatched, Missing };

// Hashes the copy at `relative` below the destination; none when it is not
// there. Links are never followed, so only files inside the backup are read.
std::optional<Result<std::string>> hash_copy(int destination, const std::string& key) {
  const auto relative = paths::key_bytes(key);
  if (!relative) return std::nullopt;
  struct stat st{};
  auto fd = open_beneath(destination, *relative, &st);
  if (!fd) {
    const auto kind = fd.error().kind();
    if (kind == ErrorKind::NotFound || kind == ErrorKind::NotAFolder) return std::nullopt;
    return Result<std::string>(fail(fd.error()));
  }
  return hash_open_file_blake3(fd->get(), static_cast<std::uint64_t>(st.st_size));
}

// `destination_fd` is the backup folder, open.
EntryCheck check_entry(const fs::path& destination, int destination_fd, const std::string& key,
                       const VerificationManifestEntry& entry) {
  if (!paths::join_key_under(destination, key) || (entry.stored && !paths::join_key_under(destination, *entry.stored))) {
    // A damaged or planted manifest must not make us read outside the backup.
    log_error(kModule, "Failed to compute hash",
              {{"file", paths::key_text(key)}, {"error", "path leaves the backup folder"}});
    return EntryCheck::Mismatched;
  }
  // Where the manifest names the copy, only that copy counts. Older
  // manifests do not: the copy is then under the key, or under the key with
  // ".zst" added when it was compressed.
  std::vector<std::string> candidates;
  if (entry.stored) {
    candidates.push_back(*entry.stored);
  } else {
    candidates = {key, key + std::string(kCompressedSuffix)};
  }
  std::optional<Result<std::string>> first;
  for (const auto& relative : candidates) {
    auto actual = hash_copy(destination_fd, relative);
    if (!actual) continue;
    if (*actual && **actual == *entry.blake3) return EntryCheck::Ok;
    if (!first) first = std::move(actual);
  }
  if (!first) {
    log_warn(kModule, "Destination file missing", {{"file", paths::key_text(key)}});
    return EntryCheck::Missing;
  }
  if (!*first) {
    log_error(kModule, "Failed to compute hash", {{"file", paths::key_text(key)}, {"error", first->error()}});
  } else {
    log_warn(kModule, "Checksum mismatch",
             {{"file", paths::key_text(key)}, {"expected", *entry.blake3}, {"actual", **first}});
  }
  return EntryCheck::Mismatched;
}

// Marks the entries whose copies were found damaged or missing, so the next
// backup run copies those files again instead of trusting their size and
// time. The manifest is read afresh: a run may have replaced it meanwhile,
// and an entry whose hash changed since describes a new copy, left as it is.
void mark_damaged(const fs::path& destination, const std::vector<std::pair<std::string, std::string>>& found) {
  if (found.empty()) return;
  BackupManifest manifest = load_manifest(destination);
  bool changed = false;
  for (const auto& [key, hash] : found) {
    auto entry = manifest.find(key);
    if (!entry || entry->damaged || entry->blake3 != hash) continue;
    entry->damaged = true;
    manifest.insert_or_assign(key, *entry);
    changed = true;
  }
  if (!changed) return;
  if (auto saved = save_manifest(destination, manifest); !saved)
    log_warn(kModule, "Failed to mark damaged copies in the manifest", {{"error", saved.error()}});
}

using Batch = std::vector<std::pair<std::string, VerificationManifestEntry>>;

// An entry's check as it is counted; key and recorded hash only where the
// entry is listed (damaged or missing).
struct Checked {
  EntryCheck check;
  std::string key;
  std::string hash;
};

std::vector<Checked> check_batch(const fs::path& destination, int destination_fd, const Batch& entries) {
  std::vector<Checked> out;
  out.reserve(entries.size());
  for (const auto& [key, entry] : entries) {
    const EntryCheck check = check_entry(destination, destination_fd, key, entry);
    if (check == EntryCheck::Ok) {
      out.push_back({check, {}, {}});
    } else {
      out.push_back({check, key, *entry.blake3});
    }
  }
  return out;
}

// Checks entries on a few workers, a batch of consecutive entries at a time
// (one hand-off carries enough work to outweigh waking a thread), and counts
// the outcomes into the result in the order the entries were handed in, so
// the lists read as a serial run's would.
class EntryChecks {
 public:
  EntryChecks(const fs::path& destination, int destination_fd, std::size_t workers, VerificationResult& result)
      : destination_(destination),
        fd_(destination_fd),
        result_(result),
        pool_(workers == 0 ? default_pool_size() : workers) {}

  void add(const std::string& key, const VerificationManifestEntry& entry) {
    // The manifest hands each entry out as a value made for this step, so
    // the batch keeps its own.
    batch_.emplace_back(key, entry);
    batch_bytes_ += std::min(entry.size, kBatchBytes);
    if (batch_.size() >= kBatchEntries || batch_bytes_ >= kBatchBytes) hand_out();
  }

  // Counts the batches that are done by now.
  void count_finished() {
    while (auto done = pool_.try_take()) count(std::move(*done));
  }

  // Checks and counts the rest; gives the key and recorded hash of each copy
  // found damaged or missing.
  std::vector<std::pair<std::string, std::string>> finish() {
    hand_out();
    while (!pool_.empty()) count(pool_.take());
    return std::move(found_);
  }

 private:
  void hand_out() {
    if (batch_.empty()) return;
    while (!pool_.has_room()) count(pool_.take());
    pool_.submit([&destination = destination_, fd = fd_, entries = std::move(batch_)] {
      return check_batch(destination, fd, entries);
    });
    batch_ = {};
    batch_bytes_ = 0;
  }

  void count(std::vector<Checked> checked) {
    for (auto& c : checked) {
      switch (c.check) {
        case EntryCheck::Ok:
          ++result_.verified_ok;
          break;
        case EntryCheck::Missing:
          ++result_.missing;
          result_.missing_files.push_back(paths::key_text(c.key));
          found_.emplace_back(std::move(c.key), std::move(c.hash));
          break;
        case EntryCheck::Mismatched:
          ++result_.mismatched;
          result_.mismatched_files.push_back(paths::key_text(c.key));
          found_.emplace_back(std::move(c.key), std::move(c.hash));
          break;
      }
    }
  }

  const fs::path& destination_;
  const int fd_;
  VerificationResult& result_;
  std::vector<std::pair<std::string, std::string>> found_;
  Batch batch_;
  std::uint64_t batch_bytes_ = 0;
  OrderedPool<std::vector<Checked>> pool_;
};

// Walks the manifest in order: progress, entries without a hash skipped, the
// others checked. Fails when cancelled.
Status check_entries(VerificationEvents& events, const std::string& job_id, const VerificationManifest& manifest,
                     const CancelToken& cancel, EntryChecks& checks, VerificationResult& result) {
  std::uint64_t current = 0;
  for (const auto& [key, entry] : manifest) {
    checks.count_finished();
    ++current;
    if (cancel.stop_requested()) {
      log_info(kModule, "Verification cancelled", {{"job_id", job_id}});
      return fail(kVerificationCancelledText);
    }
    if (current == 1 || current % 100 == 0 || current == result.total)
      events.progress({job_id, current, result.total, paths::key_text(key)});
    if (!entry.blake3) {
      // Counted at once: a skip lists nothing, so its place in the order
      // does not matter.
      log_debug(kModule, "No blake3 hash in manifest, skipping verification", {{"file", paths::key_text(key)}});
      ++result.skipped;
      continue;
    }
    checks.add(key, entry);
  }
  return {};
}

void log_verification_done(const std::string& job_id, const VerificationResult& result) {
  log_info(kModule, "Backup verification complete",
           {{"job_id", job_id},
            {"total", std::to_string(result.total)},
            {"verified_ok", std::to_string(result.verified_ok)},
            {"mismatched", std::to_string(result.mismatched)},
            {"missing", std::to_string(result.missing)},
            {"skipped", std::to_string(result.skipped)},
            {"duration_secs", std::to_string(result.duration_secs)}});
}

}  // namespace

Result<VerificationResult> run_verification(VerificationEvents& events, const std::string& job_id, const fs::path& destination,
                                            CancelToken cancel, std::size_t workers) {
  return run_verification(events, job_id, OpenBackupFolder{destination, -1}, std::move(cancel), workers);
}

Result<VerificationResult> run_verification(VerificationEvents& events, const std::string& job_id,
                                            const OpenBackupFolder& folder, CancelToken cancel, std::size_t workers) {
  const fs::path& destination = folder.path;
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_secs = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  };
  log_info(kModule, "Starting backup verification", {{"job_id", job_id}, {"dest", destination.string()}});

  auto parsed = read_verification_manifest(destination);
  if (!parsed) return fail(parsed.error());
  const VerificationManifest& manifest = *parsed;

  VerificationResult result;
  result.total = manifest.size();
  result.incomplete = manifest.incomplete();
  if (manifest.empty()) {
    log_warn(kModule, "Manifest is empty, nothing to verify", {{"job_id", job_id}});
    result.duration_secs = elapsed_secs();
    return result;
  }

  // Every copy is opened below the backup folder, opened once: by the
  // caller that holds it, else here.
  UniqueFd own;
  if (folder.fd < 0) {
    own = UniqueFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return fail("Failed to open backup folder " + destination.string() + ": " + last_os_error_text());
  }
  const int root = folder.fd < 0 ? own.get() : folder.fd;

  EntryChecks checks(destination, root, workers, result);
  if (auto walked = check_entries(events, job_id, manifest, cancel, checks, result); !walked)
    return fail(std::move(walked.error()));
  mark_damaged(destination, checks.finish());

  result.duration_secs = elapsed_secs();
  log_verification_done(job_id, result);
  return result;
}

}  // namespace mossgrove
