#pragma once

// The backup manifest: ".backup-manifest.json" at the top of a job's
// destination folder records, per file key (the path below the source folder,
// "/" between folders), the source file's size and modification second and
// the BLAKE3 hash of the copy written. Backup runs skip files that it shows
// unchanged; the estimate and the ransomware pre-scan count with it; the
// verification re-hashes what it lists.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.h"

namespace mossgrove {

inline constexpr const char* MANIFEST_FILE_NAME = ".backup-manifest.json";

struct ManifestEntry {
  ManifestEntry() = default;
  ManifestEntry(std::uint64_t size_, std::uint64_t mtime_, std::optional<std::string> blake3_,
                std::optional<std::string> stored_ = std::nullopt)
      : size(size_), mtime(mtime_), blake3(std::move(blake3_)), stored(std::move(stored_)) {}

  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970-01-01 UTC
  std::optional<std::string> blake3;
  // The key text of the copy in the backup folder when it is not the key
  // itself (a compressed or encrypted copy). Manifests written before this
  // field existed leave it out for every entry.
  std::optional<std::string> stored;

  bool operator==(const ManifestEntry&) const = default;
};

using BackupManifest = std::unordered_map<std::string, ManifestEntry>;

// The manifest file's text: one compact JSON object of entries.
std::string manifest_to_json(const BackupManifest& manifest);
// How an entry's array form is read: a backup run takes two or three
// fields; the verification asks for all three (the hash, or null, included)
// and names the entry "VerificationManifestEntry" in its messages.
enum class ManifestReading { Lenient, Strict };

// Reads that text. An entry is an object (size, mtime required; blake3
// optional) or an array of its fields; a key given twice counts with its
// later entry. Any fault fails the whole text with the reader's message.
Result<BackupManifest> parse_manifest(std::string_view text, ManifestReading reading = ManifestReading::Lenient);

// The largest manifest read: far above any real one (about 150 bytes an entry).
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 31;

// The destination's manifest; empty when it is missing or cannot be read (a
// link, a pipe or anything but a regular file counts as missing).
BackupManifest load_manifest(const std::filesystem::path& destination);
// Replaces the manifest whole (a temporary file beside it, flushed, renamed
// over it), so a failure leaves the previous manifest as it was. A file that
// already holds exactly this text is left untouched. The error reads "Failed
// to save the backup manifest {path}: {e}".
Status save_manifest(const std::filesystem::path& destination, const BackupManifest& manifest);

// Size and modification second of a file (links followed), without a hash;
// none when its metadata cannot be read or it is older than 1970.
std::optional<ManifestEntry> manifest_entry_for_file(const std::filesystem::path& path);

// The change test by manifest: a file is unchanged when the manifest holds an
// entry under its key with the same size and the same modification second.
bool unchanged_by_manifest(const BackupManifest& manifest, const std::string& key, const ManifestEntry& current);

// The copy phase's own test where the manifest does not settle a file: true
// when the target is missing, when either metadata cannot be read, when the
// lengths differ, or when the source is strictly newer than the target.
bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace mossgrove
