/*
 * Ties each file of a backup folder to the source file it came from, and finds files whose targets
 * collide. own_names first indexes the manifest entries that cutting off a suffix cannot reach;
 * resolve then fills one RestoreItem, trying the suffixes, that index and finally a guess from the
 * file name. mark_meeting_targets compares restored names across the whole list, so it needs every
 * item resolved beforehand. matches_record checks restored bytes against the hash that resolve
 * noted.
 */
#include "engine/restore_names.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "engine/backup_drive.h"
#include "engine/paths.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

// Takes lower-case digits only: 'a' gives 10, but 'A' gives -1, which makes note_hash mark the
// whole record unreadable.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly 64 digits, two to a byte: "3f" becomes 3 << 4 | 15 = 63. On a bad digit the bytes
// already read stay in `hash`, so `recorded` must be checked before the hash is used.
void note_hash(RestoreItem& item, std::string_view hex) {
  item.recorded = RecordedHash::Bytes;
  if (hex.size() != 64) {
    item.recorded = RecordedHash::Unreadable;
    return;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      item.recorded = RecordedHash::Unreadable;
      return;
    }
    item.hash[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
}

void note_entry(RestoreItem& item, const ManifestEntry& entry) {
  if (entry.blake3) note_hash(item, *entry.blake3);
  if (entry.mode) {
    item.has_mode = true;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    item.mode = static_cast<std::uint16_t>(*entry.mode & 07777);
  }
  // A run marks a file that changed while it was copied with no time.
  item.has_mtime = entry.size != UINT64_MAX;
  // Capped while still unsigned, since a value above INT64_MAX would turn negative in the signed
  // field.
  item.mtime = static_cast<std::int64_t>(std::min<std::uint64_t>(entry.mtime, INT64_MAX));
}

}  // namespace

bool matches_record(const RestoreItem& item, const Blake3Stream& hash) {
  if (item.recorded != RecordedHash::Bytes) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[64];
  for (std::size_t i = 0; i < 32; ++i) {
    hex[2 * i] = kDigits[item.hash[i] >> 4];
    hex[2 * i + 1] = kDigits[item.hash[i] & 15];
  }
  return hash.hex() == std::string_view(hex, 64);
}

OwnNames own_names(const BackupManifest& manifest, bool backup_folds_case) {
  OwnNames own;
  own.folded = backup_folds_case;
  manifest.for_each([&](std::string_view key, std::uint64_t, std::uint64_t, std::optional<std::string_view>,
                        std::optional<std::string_view> stored, bool, std::optional<std::uint32_t>) {
    const std::string_view name = stored.value_or(key);
    // resolve gets from such a name to its key by cutting off the suffix, so "a.zst" stored for
    // key "a" needs no place here.
    if (!backup_folds_case && name.starts_with(key) && stored_layers(name, key)) return;
    // Of two names that fold to the same text, the one visited first stays, as emplace does not
    // overwrite.
    own.key_of.emplace(backup_folds_case ? fold_case(name) : std::string(name), std::string(key));
  });
  return own;
}

bool resolve(const BackupManifest& manifest, const OwnNames& own, RestoreItem& item, std::string_view raw_relative) {
  // Serves the lookups only; the item keeps raw_relative, so stored() gives the name's bytes
  // unchanged.
  const std::string stored_key = paths::relative_key(fs::path(std::string(raw_relative)));
  for (std::string_view suffix : kStoredSuffixes) {
    if (!std::string_view(stored_key).ends_with(suffix)) continue;
    const std::string_view key = std::string_view(stored_key).substr(0, stored_key.size() - suffix.size());
    if (key.empty()) continue;
    const auto entry = manifest.find(key);
    // An existing key is not enough: its entry must name this very file. Where the entry records
    // no stored name, only the key itself matches, so "a.zst" is not taken for a copy of "a".
    if (!entry || (entry->stored ? *entry->stored != stored_key : key != stored_key)) continue;
    const auto layers = stored_layers(stored_key, key);
    const auto bytes = layers ? paths::key_bytes(key) : std::nullopt;
    // The manifest names this file, but its layers or the key's bytes cannot be had: shorter or
    // longer suffixes are not tried, and the lookup goes on in `own`.
    if (!bytes) break;
    item.set(raw_relative, *bytes);
    item.layers = *layers;
    note_entry(item, *entry);
    return true;
  }
  if (!own.key_of.empty()) {
    // Has to fold exactly as own_names did when it filled the map, hence the flag kept with it.
    const auto found = own.key_of.find(own.folded ? fold_case(stored_key) : stored_key);
    if (found != own.key_of.end()) {
      const std::string& key = found->second;
      const auto entry = manifest.find(key);
      const std::string recorded = entry ? entry->stored.value_or(key) : std::string();
      // Uses the name as the manifest records it, because the folder may show other letter case.
      // Its base may differ from the key, so the layers are judged against the name less its
      // suffix.
      const auto suffix = entry ? stored_suffix_length(recorded, key) : std::nullopt;
      const auto layers =
          suffix ? stored_layers(recorded, std::string_view(recorded).substr(0, recorded.size() - *suffix))
                 : std::nullopt;
      const auto bytes = layers ? paths::key_bytes(key) : std::nullopt;
      if (bytes) {
        item.set(raw_relative, *bytes);
        item.layers = *layers;
        note_entry(item, *entry);
        return true;
      }
    }
  }
  // No entry is noted here, so the item gains no hash, mode or time from the manifest.
  item.set(raw_relative, guessed_source_name(fs::path(std::string(raw_relative))).native());
  item.layers = guessed_layers(raw_relative);
  return false;
}

void mark_meeting_targets(std::vector<RestoreItem>& items, const fs::path& backup_folder,
                          std::unordered_map<std::size_t, std::string>& claimed, bool target_folds_case) {
  // Into a folder that folds case, names that differ only in letter case
  // meet like equal ones.
  const auto hasher = [target_folds_case](std::string_view s) {
    return target_folds_case ? std::hash<std::string>{}(fold_case(s)) : std::hash<std::string_view>{}(s);
  };
  // Sorted hashes stand in for the names to save memory. Two names with the same hash by chance
  // can only set `alone` needlessly; no real meeting is missed.
  std::vector<std::size_t> files, folders;
  files.reserve(items.size());
  std::string_view last_parent;
  bool first = true;
  // Gives every folder above a name: for parent "a/b/c" that is "a", "a/b" and "a/b/c".
  const auto each_folder = [](std::string_view parent, auto&& take) {
    for (std::size_t at = 0; at < parent.size(); ++at)
      if (parent[at] == '/') take(parent.substr(0, at));
    if (!parent.empty()) take(parent);
  };
  for (const auto& item : items) {
    files.push_back(hasher(item.restored()));
    const std::string_view parent = paths::parent_key(item.restored());
    if (first || parent != last_parent) each_folder(parent, [&](std::string_view f) { folders.push_back(hasher(f)); });
    last_parent = parent;
    first = false;
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  const auto in = [](const std::vector<std::size_t>& v, std::size_t h) { return std::binary_search(v.begin(), v.end(), h); };
  const auto twice = [&](std::size_t h) {
    auto [lo, hi] = std::equal_range(files.begin(), files.end(), h);
    return hi - lo > 1;
  };
  bool parent_meets = false;
  // Without this reset, a first item in the same folder as the last one would skip its parent
  // check.
  first = true;
  for (auto& item : items) {
    const std::string_view parent = paths::parent_key(item.restored());
    if (first || parent != last_parent) {
      parent_meets = false;
      each_folder(parent, [&](std::string_view f) { parent_meets = parent_meets || in(files, hasher(f)); });
    }
    last_parent = parent;
    first = false;
    const std::size_t h = hasher(item.restored());
    // With targets "a" and "a/b", the first is found among the folders and the second has its
    // parent among the files, so both are marked.
    item.alone = parent_meets || twice(h) || in(folders, h);
  }
  std::unordered_map<std::string, std::size_t> first_claim;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!twice(hasher(items[i].restored()))) continue;
    const std::string restored(items[i].restored());
    // Compares the names themselves, so a mere hash match ends here as a fresh claim. The lowest
    // index keeps the claim, and each later item is reported against it.
    const auto [at, fresh] = first_claim.try_emplace(target_folds_case ? fold_case(restored) : restored, i);
    if (fresh) continue;
    const std::string other(items[at->second].restored());
    if (other != restored) {
      claimed[i] = fmt::format(
          "{} and {} differ only in letter case, which the drive of the restore folder does not tell apart: they "
          "would be one file there; only the first of them is restored",
          paths::key_text(paths::relative_key(fs::path(other))), paths::key_text(paths::relative_key(fs::path(restored))));
      continue;
    }
    claimed[i] = fmt::format(
        "{} restores to the same file {}; only the first of them is restored",
        paths::lossy_text(backup_folder / std::string(items[at->second].stored())),
        paths::key_text(paths::relative_key(fs::path(restored))));
  }
}

}  // namespace mossgrove
