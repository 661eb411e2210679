#pragma once
// How the files of a backup folder map back to the files they restore: a
// stored name leads to its manifest key through the manifest, where it
// records one, else by the stored suffixes; and which restored names meet
// another's, so that their outcome does not hang on the order of the workers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/manifest.h"
#include "engine/stored_names.h"
#include "support/hashing.h"

namespace mossgrove {

// What the manifest says of a copy's content.
enum class RecordedHash : std::uint8_t { None, Bytes, Unreadable };

// One file of the backup folder to restore, held compactly: a restore of a
// home folder lists hundreds of thousands. One string holds the path below the
// backup folder (raw bytes), followed by the name it goes back to below the
// target folder where that is not the start of the path already (the usual
// case: the stored name is the source name plus suffixes).
struct RestoreItem {
  std::string text;
  std::uint32_t stored_len = 0;
  std::uint32_t restored_at = 0;
  std::uint32_t restored_len = 0;
  StoredLayers layers;
  RecordedHash recorded = RecordedHash::None;
  // The source's permission bits and modification second the manifest
  // records, where it does.
  bool has_mode = false;
  bool has_mtime = false;
  std::uint16_t mode = 0;
  std::int64_t mtime = 0;
  // Its target meets another file's target or folder: restored with nothing
  // else in flight, so the outcome is that of a restore in listing order.
  bool alone = false;
  std::array<unsigned char, 32> hash{};

  std::string_view stored() const { return std::string_view(text).substr(0, stored_len); }
  std::string_view restored() const { return std::string_view(text).substr(restored_at, restored_len); }

  void set(std::string_view stored_path, std::string_view restored_path) {
    text.assign(stored_path);
    stored_len = static_cast<std::uint32_t>(stored_path.size());
    restored_len = static_cast<std::uint32_t>(restored_path.size());
    if (stored_path.starts_with(restored_path)) {
      restored_at = 0;
    } else {
      restored_at = stored_len;
      text.append(restored_path);
    }
  }
};

// Whether the restored bytes hashed to what the manifest recorded. A record
// that is not a hash of this form matches nothing.
bool matches_record(const RestoreItem& item, const Blake3Stream& hash);

// The stored names the suffixes alone do not lead back to their keys: names
// of their own (a drive that folds case or refuses characters, see
// assign_stored_bases), and, on a backup drive that folds case, every stored
// name in upper case, since the folder may show a name in other letters than
// the run wrote it (a folder made first as "Docs" holds the copies of "docs").
struct OwnNames {
  bool folded = false;
  std::unordered_map<std::string, std::string> key_of;  // stored (folded) -> key
};

OwnNames own_names(const BackupManifest& manifest, bool backup_folds_case);

// Finds the file a stored name belongs to through the manifest, where it
// records one: the stored name is the key's with one of the stored suffixes,
// and the key's entry names it. By the suffixes alone only for backups whose
// manifest does not. Keys of names that are not UTF-8 hold their bytes
// escaped; the restored name gets the bytes back. Gives whether the manifest
// names the file.
bool resolve(const BackupManifest& manifest, const OwnNames& own, RestoreItem& item, std::string_view raw_relative);

// Marks the files whose target is also another file's target, or a folder of
// another file's target, or lies below another file's target. Such names
// come only from backups without a manifest record (a plain "a" beside an
// "a.zst"); their outcome depends on which is restored first, so they are
// restored one at a time in listing order.
// Two stored names that restore to the same file (a plain "a" and an "a.zst"
// the manifest does not tell apart) cannot both be restored: the first in
// listing order is, and each later one is an error naming both, kept in
// `claimed` by its index.
void mark_meeting_targets(std::vector<RestoreItem>& items, const std::filesystem::path& backup_folder,
                          std::unordered_map<std::size_t, std::string>& claimed, bool target_folds_case);

}  // namespace mossgrove
