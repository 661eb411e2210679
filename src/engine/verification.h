#pragma once

// Verification of a job's local backup against its manifest: every file the
// manifest lists with a BLAKE3 hash is hashed again where the backup keeps
// it and compared. The only change it makes is to mark, in the manifest, the
// entries whose copies it found damaged or missing, so that the next backup
// run copies those files again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/backup_folder.h"
#include "engine/manifest.h"
#include "support/hashing.h"
#include "support/result.h"
#include "support/runtime.h"

namespace mossgrove {

inline constexpr const char* kVerificationCancelledText = "Verification cancelled";

// The verification reads the manifest strictly: every field of an entry
// must be present, in the array form too.
using VerificationManifestEntry = ManifestEntry;
using VerificationManifest = BackupManifest;

Result<VerificationManifest> parse_verification_manifest(std::string_view text);

struct VerificationResult {
  std::uint64_t total = 0;
  std::uint64_t verified_ok = 0;
  std::uint64_t mismatched = 0;
  std::uint64_t missing = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> mismatched_files;
  std::vector<std::string> missing_files;
  std::uint64_t duration_secs = 0;
  // The manifest comes from a run that never finished (cancelled, cut off,
  // killed): it lists only what that run reached.
  bool incomplete = false;
};

// Where a verification stands at an entry of the manifest.
struct VerificationProgress {
  std::string job_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  // The entry's key as text.
  std::string file_name;
};

// What a verification tells as it goes; the run layer makes the page's
// event of it (run/verification_events.h).
class VerificationEvents {
 public:
  virtual ~VerificationEvents() = default;
  virtual void progress(const VerificationProgress& progress) = 0;
};

// Verifies the backup in `destination` against its manifest, telling
// `events` its progress at the first entry, every hundredth and the last. Fails with the manifest's error texts, or with
// "Verification cancelled" when `cancel` fires before an entry.
//
// A key that would lead out of the destination (an absolute path, a ".."
// component) counts as mismatched and is never opened. A file that the backup
// stored under another name is checked there: the name the manifest records,
// or (for manifests that record none) the key with ".zst" added when nothing
// matching lies under the key itself. Links inside the backup are never
// followed; a file reached through one counts as mismatched.
//
// Files are hashed on `workers` threads (0: sized to the machine); events,
// counts and lists come out as one thread visiting the entries would give them.
// The caller holds the destination's shared lock (a backup run rewrites the
// folder under its exclusive side).
// The refusal of a verification while a backup run writes to the folder ({}
// is the folder).
inline constexpr const char* kVerifyDuringBackupText =
    "A backup is writing to this job's backup folder now:\n{}\n\nVerify it once the backup has finished.";

Result<VerificationResult> run_verification(VerificationEvents& events, const std::string& job_id,
                                            const std::filesystem::path& destination, CancelToken cancel,
                                            std::size_t workers = 0);
// The same for a backup folder the caller checked, locked and opened.
Result<VerificationResult> run_verification(VerificationEvents& events, const std::string& job_id,
                                            const OpenBackupFolder& folder, CancelToken cancel,
                                            std::size_t workers = 0);

}  // namespace mossgrove
