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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <initializer_list>
#include <utility>
#include <vector>

#include "support/result.h"

namespace mossgrove {

inline constexpr const char* MANIFEST_FILE_NAME = ".backup-manifest.json";
// Beside the manifest: the permission bits and times of the backup's folders,
// which a drive may not keep on the folders themselves.
inline constexpr const char* FOLDER_RECORD_FILE_NAME = ".backup-folders.json";
// The start of the name a manifest that could not be read is kept under.
inline constexpr std::string_view kKeptManifestPrefix = ".backup-manifest.json.corrupt-";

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
  // The source file's permission bits (07777) when the entry was made. A
  // backup drive may keep none of its own (exFAT, FAT, NTFS through FUSE show
  // every file as 0777), so restore takes them from here. Manifests written
  // before this field existed leave it out.
  std::optional<std::uint32_t> mode;
  // The copy was found damaged or missing after it was written (by a
  // verification, or the read-back after a run): the next run copies the file
  // again whatever its size and time say. Written only when set, so older
  // readers, which ignore unknown fields, see the entry as before.
  bool damaged = false;
  // Read from an entry that a run wrote before it had finished (see
  // BackupManifest::incomplete); it marks the whole manifest, never kept per
  // entry.
  bool incomplete = false;

  bool operator==(const ManifestEntry&) const = default;
};

// The entries of one manifest, held compactly: a run over a home folder holds
// hundreds of thousands of them. Each key and text lives once in one shared
// buffer, a hash in its 32 bytes, and the lookup table holds only positions.
// Entries keep the order they were first added in, so a manifest read and
// written again without a change gives the same text.
class BackupManifest {
 public:
  using value_type = std::pair<std::string, ManifestEntry>;

  BackupManifest() = default;
  BackupManifest(std::initializer_list<std::pair<std::string_view, ManifestEntry>> entries);

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Saved by a run that had not finished: part-way, at a cancel, or the last
  // save of a run that was cut off. Written as "incomplete": true in every
  // entry, so older readers, which ignore unknown fields, read the entries
  // as before.
  bool incomplete() const { return incomplete_; }
  void set_incomplete(bool incomplete) { incomplete_ = incomplete; }
  void clear();
  // Room for `n` entries and `text_bytes` of keys and texts without growing.
  void reserve(std::size_t n, std::size_t text_bytes = 0);

  bool contains(std::string_view key) const { return find_slot(key) != kNone; }
  // The entry under `key`; none when there is none.
  std::optional<ManifestEntry> find(std::string_view key) const;
  // The same; throws std::out_of_range when there is none (tests and tools).
  ManifestEntry at(std::string_view key) const;
  // Size and modification second under `key`, without the texts; an entry
  // marked damaged never has the same stamp.
  bool same_stamp(std::string_view key, std::uint64_t size, std::uint64_t mtime) const;
  void insert_or_assign(std::string_view key, const ManifestEntry& entry);
  // The permission bits recorded under `key`; none without an entry or bits.
  std::optional<std::uint32_t> mode_of(std::string_view key) const {
    const std::uint32_t slot = find_slot(key);
    if (slot == kNone || !slots_[slot].has_mode) return std::nullopt;
    return slots_[slot].mode;
  }
  // Removes every entry whose key `drop` returns true for.
  template <class F>
  void erase_if(F&& drop) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live && drop(text(slots_[i].key))) kill(i);
    rebuild_index();
  }

  // Keeps only the entries whose keys `each_key(keep)` names by calling
  // `keep(key)`; a key with no entry changes nothing.
  template <class F>
  void retain(F&& each_key) {
    std::vector<bool> kept(slots_.size(), false);
    each_key([&](std::string_view key) {
      if (const std::uint32_t slot = find_slot(key); slot != kNone) kept[slot] = true;
    });
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live && !kept[i]) kill(i);
    rebuild_index();
  }

  // `m[key] = entry` as with a map.
  class Assigner {
   public:
    Assigner& operator=(const ManifestEntry& entry) {
      m_.insert_or_assign(key_, entry);
      return *this;
    }

   private:
    friend class BackupManifest;
    Assigner(BackupManifest& m, std::string_view key) : m_(m), key_(key) {}
    BackupManifest& m_;
    std::string key_;
  };
  Assigner operator[](std::string_view key) { return Assigner(*this, key); }

  // Calls `visit(key, size, mtime, blake3, stored, damaged, mode)` for each
  // entry in order, with the texts as views (valid during the call), none
  // where absent.
  template <class F>
  void for_each(F&& visit) const {
    char hex[64];
    for (const Slot& s : slots_) {
      if (!s.live) continue;
      visit(text(s.key), s.size, s.mtime, hash_text(s, hex),
            s.stored == kNoText ? std::optional<std::string_view>{} : std::optional(text(s.stored)), s.damaged,
            s.has_mode ? std::optional<std::uint32_t>(s.mode) : std::nullopt);
    }
  }

  // Iteration gives each entry as a (key, entry) pair made on the way.
  class const_iterator {
   public:
    using value_type = BackupManifest::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    value_type operator*() const { return {std::string(m_->text(m_->slots_[i_].key)), m_->entry(m_->slots_[i_])}; }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class BackupManifest;
    const_iterator(const BackupManifest* m, std::size_t i) : m_(m), i_(i) { skip(); }
    void skip() {
      while (i_ < m_->slots_.size() && !m_->slots_[i_].live) ++i_;
    }
    const BackupManifest* m_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }

  // The same entries, in any order.
  bool operator==(const BackupManifest& other) const;

 private:
  // A text in the shared buffer: offset in the upper 40 bits, length below.
  using TextRef = std::uint64_t;
  static constexpr TextRef kNoText = ~TextRef{0};
  static constexpr std::size_t kMaxTextBytes = (std::size_t{1} << 24) - 1;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  enum class HashForm : std::uint8_t { None, Binary, Text };

  struct Slot {
    TextRef key = kNoText;
    TextRef stored = kNoText;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    // The hash as 32 bytes when it is the usual 64 lower-case hex digits;
    // any other text is kept as written, its reference in the first 8 bytes.
    unsigned char hash[32] = {};
    HashForm form = HashForm::None;
    std::uint16_t mode = 0;
    bool has_mode = false;
    bool damaged = false;
    bool live = false;
  };

  std::string_view text(TextRef ref) const { return std::string_view(texts_).substr(ref >> 24, ref & kMaxTextBytes); }
  TextRef add_text(std::string_view t);
  std::optional<std::string_view> hash_text(const Slot& s, char (&hex)[64]) const;
  ManifestEntry entry(const Slot& s) const;
  void fill(Slot& s, const ManifestEntry& e);
  std::uint32_t find_slot(std::string_view key) const;
  void kill(std::size_t i);
  void rebuild_index();
  void index_insert(std::uint32_t slot, std::size_t hash);

  std::string texts_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> index_;  // slot positions, kNone where empty; a power of two long
  std::size_t live_ = 0;
  bool incomplete_ = false;
};

// The manifest file's text: one compact JSON object of entries.
std::string manifest_to_json(const BackupManifest& manifest);
// Keys a save leaves out (true to leave the entry out); none leaves all in.
using ManifestLeaveOut = std::function<bool(std::string_view key)>;

// The same text in pieces of about `chunk` bytes, each handed to `sink`
// (which returns false to stop), so no whole text is held.
bool write_manifest_json(const BackupManifest& manifest, const std::function<bool(std::string_view)>& sink,
                         std::size_t chunk = 1 << 16, const ManifestLeaveOut& leave_out = {});
// How an entry's array form is read: a backup run takes two or three
// fields; the verification asks for all three (the hash, or null, included)
// and names the entry "VerificationManifestEntry" in its messages.
enum class ManifestReading { Lenient, Strict };

// Reads that text. An entry is an object (size, mtime required; blake3
// optional) or an array of its fields; a key given twice counts with its
// later entry. Any fault fails the whole text with the reader's message.
Result<BackupManifest> parse_manifest(std::string_view text, ManifestReading reading = ManifestReading::Lenient);

// The manifest file at `path` read a piece at a time, never held whole; none
// when it cannot be read so or is not a sound manifest (then reading it whole
// with parse_manifest says why).
std::optional<BackupManifest> read_manifest_in_pieces(const std::filesystem::path& path,
                                                      ManifestReading reading = ManifestReading::Lenient);

// The largest manifest read: far above any real one (about 150 bytes an entry).
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 31;

// The destination's manifest; empty when it is missing or cannot be read (a
// link, a pipe or anything but a regular file counts as missing).
BackupManifest load_manifest(const std::filesystem::path& destination);

// The destination's manifest as read, telling a missing manifest (a folder
// without a backup yet: nothing to check against) from one that is there
// but cannot be read (damaged, cut short, not a file): then `damage` says
// why, and the entries are empty.
struct ManifestRead {
  BackupManifest manifest;
  std::optional<std::string> damage;
};
ManifestRead read_manifest(const std::filesystem::path& destination);

// Moves a manifest that cannot be read out of the way, beside it as
// ".backup-manifest.json.corrupt-<UTC stamp>", and gives the path it now
// has: kept for whoever wants to look at it, never read again.
Result<std::filesystem::path> set_aside_manifest(const std::filesystem::path& destination);
// Replaces the manifest whole (a temporary file beside it, flushed, renamed
// over it), so a failure leaves the previous manifest as it was. A file that
// already holds exactly this text is left untouched. The error reads "Failed
// to save the backup manifest {path}: {e}". Entries `leave_out` names are
// not written.
Status save_manifest(const std::filesystem::path& destination, const BackupManifest& manifest,
                     const ManifestLeaveOut& leave_out = {});

// One folder of the backup as its source folder was: permission bits and
// modification time.
struct FolderRecordEntry {
  std::uint32_t mode = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FolderRecordEntry&) const = default;
};
// Folder key (the path below the source, as manifest keys are made) -> entry.
using FolderRecord = std::unordered_map<std::string, FolderRecordEntry>;
// Replaces FOLDER_RECORD_FILE_NAME in `destination` whole, as the manifest is
// replaced. The file is one compact JSON object: key -> {"mode", "mtime",
// "mtime_nsec"}.
Status save_folder_record(const std::filesystem::path& destination, const FolderRecord& record);
// The record; empty when it is missing or cannot be read. Bits are masked to
// 07777 and a time out of range drops the entry: the file is outside input.
FolderRecord load_folder_record(const std::filesystem::path& destination);
// The record as read, telling a missing one (a backup made before it
// existed) from one that is there but cannot be read, wholly or in part:
// then `damage` says why, and `record` holds what could be read.
struct FolderRecordRead {
  FolderRecord record;
  std::optional<std::string> damage;
};
FolderRecordRead read_folder_record(const std::filesystem::path& destination);

// Size and modification second of a file (links followed), without a hash;
// none when its metadata cannot be read or it is older than 1970.
std::optional<ManifestEntry> manifest_entry_for_file(const std::filesystem::path& path);

// The change test by manifest: a file is unchanged when the manifest holds an
// entry under its key with the same size and the same modification second.
bool unchanged_by_manifest(const BackupManifest& manifest, std::string_view key, const ManifestEntry& current);

// The copy phase's own test where the manifest does not settle a file: true
// when the target is missing, when either metadata cannot be read, when the
// lengths differ, or when the source is strictly newer than the target.
bool needs_copy(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace mossgrove
