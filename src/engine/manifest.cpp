#include "engine/manifest.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "store/field_list.h"
#include "store/logging.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/json_scan.h"
#include "support/json_writer.h"
#include "support/os_error.h"
#include "support/rfc3339.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr JsonField<ManifestEntry> kEntryFields[] = {
    json_required<&ManifestEntry::size>("size"),
    json_required<&ManifestEntry::mtime>("mtime"),
    json_default<&ManifestEntry::blake3>("blake3"),
    json_default<&ManifestEntry::stored>("stored"),
    json_default<&ManifestEntry::damaged>("damaged"),
    json_default<&ManifestEntry::incomplete>("incomplete"),
    // Last, so the array form of the fields before keeps their places.
    json_default<&ManifestEntry::mode>("mode"),
};
constexpr JsonRecord<ManifestEntry> kEntryRecord{"ManifestEntry", kEntryFields};
constexpr JsonRecord<ManifestEntry> kStrictEntryRecord{"VerificationManifestEntry", kEntryFields, 3};

// The longest key or text an entry may hold: far above any path.
constexpr std::size_t kMaxManifestKeyBytes = (std::size_t{1} << 24) - 1;

}  // namespace

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

BackupManifest::BackupManifest(std::initializer_list<std::pair<std::string_view, ManifestEntry>> entries) {
  for (const auto& [key, entry] : entries) insert_or_assign(key, entry);
}

void BackupManifest::clear() {
  texts_.clear();
  slots_.clear();
  index_.clear();
  live_ = 0;
  incomplete_ = false;
}

void BackupManifest::reserve(std::size_t n, std::size_t text_bytes) {
  slots_.reserve(n);
  texts_.reserve(text_bytes);
  std::size_t want = 16;
  while (want < n * 2) want *= 2;
  if (want > index_.size()) {
    index_.assign(want, kNone);
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].live) index_insert(static_cast<std::uint32_t>(i), std::hash<std::string_view>{}(text(slots_[i].key)));
  }
}

BackupManifest::TextRef BackupManifest::add_text(std::string_view t) {
  // Longer keys and texts than this are no paths; the reader refuses them
  // before they get here.
  if (t.size() > kMaxTextBytes) throw std::length_error("manifest text too long");
  const TextRef ref = (static_cast<TextRef>(texts_.size()) << 24) | t.size();
  texts_.append(t);
  return ref;
}

std::optional<std::string_view> BackupManifest::hash_text(const Slot& s, char (&hex)[64]) const {
  switch (s.form) {
    case HashForm::None:
      return std::nullopt;
    case HashForm::Binary: {
      static constexpr char kDigits[] = "0123456789abcdef";
      for (int i = 0; i < 32; ++i) {
        hex[2 * i] = kDigits[s.hash[i] >> 4];
        hex[2 * i + 1] = kDigits[s.hash[i] & 15];
      }
      return std::string_view(hex, 64);
    }
    case HashForm::Text: {
      TextRef ref;
      std::memcpy(&ref, s.hash, sizeof ref);
      return text(ref);
    }
  }
  return std::nullopt;
}

ManifestEntry BackupManifest::entry(const Slot& s) const {
  char hex[64];
  ManifestEntry e;
  e.size = s.size;
  e.mtime = s.mtime;
  if (auto h = hash_text(s, hex)) e.blake3 = std::string(*h);
  if (s.stored != kNoText) e.stored = std::string(text(s.stored));
  if (s.has_mode) e.mode = s.mode;
  e.damaged = s.damaged;
  return e;
}

void BackupManifest::fill(Slot& s, const ManifestEntry& e) {
  s.size = e.size;
  s.mtime = e.mtime;
  s.damaged = e.damaged;
  s.has_mode = e.mode.has_value();
  s.mode = static_cast<std::uint16_t>(e.mode.value_or(0) & 07777);
  s.form = HashForm::None;
  if (e.blake3) {
    const std::string& h = *e.blake3;
    bool binary = h.size() == 64;
    for (std::size_t i = 0; binary && i < 32; ++i) {
      const int hi = hex_digit(h[2 * i]);
      const int lo = hex_digit(h[2 * i + 1]);
      binary = hi >= 0 && lo >= 0;
      if (binary) s.hash[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (binary) {
      s.form = HashForm::Binary;
    } else {
      const TextRef ref = add_text(h);
      std::memcpy(s.hash, &ref, sizeof ref);
      s.form = HashForm::Text;
    }
  }
  // An unchanged stored name keeps its text rather than adding it again.
  if (!e.stored) {
    s.stored = kNoText;
  } else if (s.stored == kNoText || text(s.stored) != *e.stored) {
    s.stored = add_text(*e.stored);
  }
}

std::uint32_t BackupManifest::find_slot(std::string_view key) const {
  if (index_.empty()) return kNone;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = index_[at];
    if (slot == kNone) return kNone;
    if (text(slots_[slot].key) == key) return slot;
  }
}

void BackupManifest::index_insert(std::uint32_t slot, std::size_t hash) {
  const std::size_t mask = index_.size() - 1;
  std::size_t at = hash & mask;
  while (index_[at] != kNone) at = (at + 1) & mask;
  index_[at] = slot;
}

void BackupManifest::kill(std::size_t i) {
  slots_[i].live = false;
  --live_;
}

void BackupManifest::rebuild_index() {
  // Removed entries leave the order and the lookup table here.
  std::erase_if(slots_, [](const Slot& s) { return !s.live; });
  std::fill(index_.begin(), index_.end(), kNone);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    index_insert(static_cast<std::uint32_t>(i), std::hash<std::string_view>{}(text(slots_[i].key)));
}

std::optional<ManifestEntry> BackupManifest::find(std::string_view key) const {
  const std::uint32_t slot = find_slot(key);
  if (slot == kNone) return std::nullopt;
  return entry(slots_[slot]);
}

ManifestEntry BackupManifest::at(std::string_view key) const {
  auto e = find(key);
  if (!e) throw std::out_of_range("no manifest entry " + std::string(key));
  return std::move(*e);
}

bool BackupManifest::same_stamp(std::string_view key, std::uint64_t size, std::uint64_t mtime) const {
  const std::uint32_t slot = find_slot(key);
  return slot != kNone && !slots_[slot].damaged && slots_[slot].size == size && slots_[slot].mtime == mtime;
}

void BackupManifest::insert_or_assign(std::string_view key, const ManifestEntry& entry) {
  if (const std::uint32_t slot = find_slot(key); slot != kNone) {
    fill(slots_[slot], entry);
    return;
  }
  if (slots_.size() >= kNone - 1) throw std::length_error("too many manifest entries");
  if ((slots_.size() + 1) * 2 > index_.size()) reserve(std::max<std::size_t>(slots_.size() * 2, 8));
  Slot s;
  s.key = add_text(key);
  s.live = true;
  fill(s, entry);
  slots_.push_back(s);
  ++live_;
  index_insert(static_cast<std::uint32_t>(slots_.size() - 1), std::hash<std::string_view>{}(key));
}

bool BackupManifest::operator==(const BackupManifest& other) const {
  if (size() != other.size()) return false;
  for (const Slot& s : slots_) {
    if (!s.live) continue;
    const std::uint32_t o = other.find_slot(text(s.key));
    if (o == kNone || entry(s) != other.entry(other.slots_[o])) return false;
  }
  return true;
}

bool write_manifest_json(const BackupManifest& manifest, const std::function<bool(std::string_view)>& sink,
                         std::size_t chunk, const ManifestLeaveOut& leave_out) {
  std::string out;
  out.reserve(chunk + 4096);
  JsonWriter w(out, JsonLayout::Compact);
  bool going = true;
  w.begin_object();
  manifest.for_each([&](std::string_view key, std::uint64_t size, std::uint64_t mtime,
                        std::optional<std::string_view> blake3, std::optional<std::string_view> stored,
                        bool damaged, std::optional<std::uint32_t> mode) {
    if (!going || (leave_out && leave_out(key))) return;
    w.key(key);
    w.begin_object();
    w.member("size", size);
    w.member("mtime", mtime);
    if (blake3) {
      w.member("blake3", *blake3);
    } else {
      w.key("blake3");
      w.null();
    }
    // Only where the copy's name differs from the key, so plain backups keep
    // the manifest they always had.
    if (stored) w.member("stored", *stored);
    if (mode) w.member("mode", static_cast<std::uint64_t>(*mode));
    if (damaged) w.member("damaged", true);
    if (manifest.incomplete()) w.member("incomplete", true);
    w.end_object();
    if (out.size() >= chunk) {
      going = sink(out);
      out.clear();
    }
  });
  if (!going) return false;
  w.end_object();
  return sink(out);
}

std::string manifest_to_json(const BackupManifest& manifest) {
  std::string out;
  write_manifest_json(manifest, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

namespace {

// Adds the entries of one JSON object text to `manifest`, in order.
Status add_members(std::string_view text, ManifestReading reading, BackupManifest& manifest) {
  const JsonRecord<ManifestEntry>& record = reading == ManifestReading::Strict ? kStrictEntryRecord : kEntryRecord;
  JsonReader in(text);
  ManifestEntry entry;
  auto st = read_object_members(in, [&](std::string key) -> Status {
    entry = ManifestEntry{};
    if (auto r = read_record(in, record, entry); !r) return r;
    if (key.size() > kMaxManifestKeyBytes || (entry.blake3 && entry.blake3->size() > kMaxManifestKeyBytes) ||
        (entry.stored && entry.stored->size() > kMaxManifestKeyBytes))
      return fail(in.error("manifest key or text longer than 16 MiB"));
    if (entry.incomplete) manifest.set_incomplete(true);
    manifest.insert_or_assign(key, entry);
    return {};
  });
  if (!st) return st;
  return in.finish();
}

// An entry takes at least about 100 bytes of text, its key far less than a
// third; room reserved and never filled costs no memory.
void reserve_for_text(BackupManifest& manifest, std::size_t text_bytes) {
  manifest.reserve(text_bytes / 96, text_bytes / 3);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::size_t kReadPiece = 1 << 18;
constexpr std::size_t kWindowBytes = 1 << 20;

}  // namespace

Result<BackupManifest> parse_manifest(std::string_view text, ManifestReading reading) {
  BackupManifest manifest;
  reserve_for_text(manifest, text.size());
  if (auto st = add_members(text, reading, manifest); !st) return fail(st.error());
  return manifest;
}

// The manifest of a large backup is tens of megabytes of text; held whole
// beside the entries made of it, it doubled what a run needed at its start.
// It is read here a piece at a time: the top-level object is cut after whole
// entries (at its own commas, found outside every string and bracket) and
// each run of entries is read as an object of its own, by the same reader
// and rules. A text that does not read cleanly this way gives none: the
// caller reads it whole, for the same result and the reader's own message.
std::optional<BackupManifest> read_manifest_in_pieces(const fs::path& path, ManifestReading reading) {
  struct stat st{};
  auto fd = open_for_reading(path, FollowLinks::No, &st);
  if (!fd || static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) return std::nullopt;
  BackupManifest manifest;
  reserve_for_text(manifest, static_cast<std::size_t>(st.st_size));

  enum class Place { Before, Inside, After };
  Place place = Place::Before;
  std::string window = "{";  // "{" and the entries since the last cut
  bool member_seen = false;  // more than white space since the start or the last comma
  bool any_comma = false;
  JsonStringTracker strings;
  std::size_t depth = 0;  // brackets open inside the current entry
  std::size_t total = 0;
  std::vector<unsigned char> buf(kReadPiece);
  const auto read_window = [&]() {
    window.push_back('}');
    const bool ok = add_members(window, reading, manifest).has_value();
    window.assign("{");
    return ok;
  };
  for (;;) {
    auto got = read_chunk(fd->get(), buf);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    total += *got;
    if (total > kMaxManifestBytes) return std::nullopt;
    const std::string_view piece(reinterpret_cast<const char*>(buf.data()), *got);
    std::size_t from = 0;  // the start of what goes into the window
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      if (place != Place::Inside) {
        if (json_space(c)) continue;
        if (place == Place::After || c != '{') return std::nullopt;
        place = Place::Inside;
        from = i + 1;
        continue;
      }
      const auto byte = strings.next(c);
      if (byte == JsonStringTracker::Byte::Opens) member_seen = true;
      if (byte != JsonStringTracker::Byte::Outside) continue;
      if (c == '{' || c == '[') {
        ++depth;
        member_seen = true;
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      } else if (c == '}' && depth == 0) {
        // The end of the manifest; a comma before it must have an entry after it.
        window.append(piece.substr(from, i - from));
        if (!member_seen && any_comma) return std::nullopt;
        if (!read_window()) return std::nullopt;
        place = Place::After;
      } else if (c == ',' && depth == 0) {
        if (!member_seen) return std::nullopt;
        member_seen = false;
        any_comma = true;
        if (window.size() + (i - from) >= kWindowBytes) {
          window.append(piece.substr(from, i - from));
          if (!read_window()) return std::nullopt;
          from = i + 1;
        }
      } else if (!json_space(c)) {
        member_seen = true;
      }
    }
    if (place == Place::Inside) window.append(piece.substr(from));
  }
  if (place != Place::After) return std::nullopt;
  return manifest;
}

BackupManifest load_manifest(const fs::path& destination) {
  if (auto read = read_manifest_in_pieces(destination / MANIFEST_FILE_NAME)) return std::move(*read);
  auto text = read_whole_file(destination / MANIFEST_FILE_NAME, kMaxManifestBytes);
  if (!text) return {};
  auto parsed = parse_manifest(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

ManifestRead read_manifest(const fs::path& destination) {
  if (auto read = read_manifest_in_pieces(destination / MANIFEST_FILE_NAME)) return {std::move(*read), std::nullopt};
  auto text = read_whole_file(destination / MANIFEST_FILE_NAME, kMaxManifestBytes);
  if (!text) {
    const auto kind = text.error().kind();
    if (kind == ErrorKind::NotFound || kind == ErrorKind::NotAFolder) return {};
    return {{}, text.error().text()};
  }
  auto parsed = parse_manifest(*text);
  if (!parsed) return {{}, parsed.error()};
  return {std::move(*parsed), std::nullopt};
}

Result<fs::path> set_aside_manifest(const fs::path& destination) {
  const fs::path path = destination / MANIFEST_FILE_NAME;
  const std::string stamp = format_time_utc(now_utc(), "%Y%m%dT%H%M%SZ");
  // Two damaged manifests within one second each keep their own name.
  for (int n = 0; n < 100; ++n) {
    const fs::path aside =
        destination / (std::string(kKeptManifestPrefix) + stamp + (n == 0 ? std::string() : "-" + std::to_string(n)));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    // Some drives (FUSE file systems among them) know no such rename; the
    // destination lock keeps others from making the name meanwhile.
    if (errno == EINVAL) {
      struct stat st{};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    }
    if (errno != EEXIST) return fail(fmt::format("Failed to move the damaged manifest {} aside: {}", path.string(),
                                                 last_os_error_text()));
  }
  return fail(fmt::format("Failed to move the damaged manifest {} aside: too many kept already", path.string()));
}

namespace {

constexpr std::size_t kPiece = 1 << 16;

// Whether the file at `path` holds exactly the text the manifest makes, read
// piece by piece beside the text as it is made.
bool file_holds_manifest(const fs::path& path, const BackupManifest& manifest, const ManifestLeaveOut& leave_out) {
  auto fd = open_for_reading(path);
  if (!fd) return false;
  std::vector<unsigned char> buf;
  const bool same = write_manifest_json(manifest, [&](std::string_view piece) {
    buf.resize(piece.size());
    auto got = read_chunk(fd->get(), buf);
    return got && *got == piece.size() && std::memcmp(buf.data(), piece.data(), piece.size()) == 0;
  }, kPiece, leave_out);
  unsigned char more = 0;
  auto tail = read_chunk(fd->get(), std::span(&more, 1));
  return same && tail && *tail == 0;
}

}  // namespace

Status save_manifest(const fs::path& destination, const BackupManifest& manifest, const ManifestLeaveOut& leave_out) {
  const fs::path path = destination / MANIFEST_FILE_NAME;
  const auto failed = [&](const std::string& e) {
    return fail(fmt::format("Failed to save the backup manifest {}: {}", path.string(), e));
  };
  // A run with nothing changed makes the same text again; the file on disk
  // then stays as it is rather than being written anew.
  if (file_holds_manifest(path, manifest, leave_out)) return {};
  auto out = ReplacingFile::create(path);
  if (!out) return failed(out.error());
  Status written;
  write_manifest_json(manifest, [&](std::string_view piece) {
    written = out->write_all(piece);
    return written.has_value();
  }, kPiece, leave_out);
  if (!written) return failed(written.error());
  if (auto r = out->commit(std::nullopt, Durability::Durable); !r) return failed(r.error());
  return {};
}

// An entry's one field list, for its reader and its writer.
template <>
struct record_fields::Fields<FolderRecordEntry> {
  template <class V>
  static constexpr void visit(V& v) {
    using R = FolderRecordEntry;
    v.template field<&R::mode>("mode", kRequired, {});
    v.template field<&R::mtime_sec>("mtime", kRequired, {});
    v.template field<&R::mtime_nsec>("mtime_nsec", kOptional, {});
  }
};

namespace {

constexpr auto kFolderFields = record_fields::reader_fields<FolderRecordEntry>();
constexpr JsonRecord<FolderRecordEntry> kFolderRecord{"FolderRecordEntry", kFolderFields};

}  // namespace

Status save_folder_record(const fs::path& destination, const FolderRecord& record) {
  const fs::path path = destination / FOLDER_RECORD_FILE_NAME;
  // In key order, so the same folders give the same text and an unchanged
  // record is not written again.
  std::vector<const FolderRecord::value_type*> sorted;
  sorted.reserve(record.size());
  for (const auto& item : record) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string text;
  JsonWriter w(text, JsonLayout::Compact);
  w.begin_object();
  for (const auto* item : sorted) {
    w.key(item->first);
    record_fields::write_fields(w, item->second);
  }
  w.end_object();
  if (auto old = read_whole_file(path, kMaxManifestBytes); old && *old == text) return {};
  const auto failed = [&](const std::string& e) {
    return fail(fmt::format("Failed to save the backup's folder record {}: {}", path.string(), e));
  };
  auto out = ReplacingFile::create(path);
  if (!out) return failed(out.error());
  if (auto r = out->write_all(text); !r) return failed(r.error());
  if (auto r = out->commit(std::nullopt, Durability::Durable); !r) return failed(r.error());
  return {};
}

FolderRecordRead read_folder_record(const fs::path& destination) {
  FolderRecordRead read;
  auto text = read_whole_file(destination / FOLDER_RECORD_FILE_NAME, kMaxManifestBytes);
  if (!text) {
    // A backup made before the record existed has none: nothing is lost.
    const auto kind = text.error().kind();
    if (kind != ErrorKind::NotFound && kind != ErrorKind::NotAFolder) read.damage = text.error().text();
    return read;
  }
  JsonReader in(*text);
  auto st = read_object_members(in, [&](std::string key) -> Status {
    FolderRecordEntry f;
    if (auto r = read_record(in, kFolderRecord, f); !r) return r;
    if (f.mtime_nsec < 0 || f.mtime_nsec > 999999999) {
      if (!read.damage) read.damage = fmt::format("the time of the folder \"{}\" is out of range", utf8_lossy(key));
      return {};
    }
    f.mode &= 07777;
    read.record[std::move(key)] = f;
    return {};
  });
  if (st) st = in.finish();
  if (!st) {
    read.record.clear();
    read.damage = st.error().text();
  }
  return read;
}

FolderRecord load_folder_record(const fs::path& destination) { return read_folder_record(destination).record; }

std::optional<ManifestEntry> manifest_entry_for_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return ManifestEntry{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                       std::nullopt};
}

bool unchanged_by_manifest(const BackupManifest& manifest, std::string_view key, const ManifestEntry& current) {
  return manifest.same_stamp(key, current.size, current.mtime);
}

bool needs_copy(const fs::path& source, const fs::path& target) {
  struct stat t{};
  if (::stat(target.c_str(), &t) != 0) return true;
  struct stat s{};
  if (::stat(source.c_str(), &s) != 0) {
    const int err = errno;
    log_warn("backup", "Failed to read source metadata, assuming copy needed",
             {{"path", source.string()}, {"error", os_error_text(err)}});
    return true;
  }
  if (s.st_size != t.st_size) return true;
  if (s.st_mtim.tv_sec != t.st_mtim.tv_sec) return s.st_mtim.tv_sec > t.st_mtim.tv_sec;
  return s.st_mtim.tv_nsec > t.st_mtim.tv_nsec;
}

}  // namespace mossgrove
