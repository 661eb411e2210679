#include "engine/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "store/logging.h"
#include "support/file_io.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/os_error.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr JsonField<ManifestEntry> kEntryFields[] = {
    json_required<&ManifestEntry::size>("size"),
    json_required<&ManifestEntry::mtime>("mtime"),
    json_default<&ManifestEntry::blake3>("blake3"),
    json_default<&ManifestEntry::stored>("stored"),
};
constexpr JsonRecord<ManifestEntry> kEntryRecord{"ManifestEntry", kEntryFields};
constexpr JsonRecord<ManifestEntry> kStrictEntryRecord{"VerificationManifestEntry", kEntryFields, 3};

}  // namespace

void write_value(JsonWriter& w, const ManifestEntry& e) {
  w.begin_object();
  w.member("size", e.size);
  w.member("mtime", e.mtime);
  w.member("blake3", e.blake3);
  // Only where the copy's name differs from the key, so plain backups keep
  // the manifest they always had.
  if (e.stored) w.member("stored", *e.stored);
  w.end_object();
}

std::string manifest_to_json(const BackupManifest& manifest) {
  std::string out;
  out.reserve(128 + manifest.size() * 128);
  JsonWriter w(out, JsonLayout::Compact);
  w.begin_object();
  for (const auto& [key, entry] : manifest) w.member(key, entry);
  w.end_object();
  return out;
}

Result<BackupManifest> parse_manifest(std::string_view text, ManifestReading reading) {
  const JsonRecord<ManifestEntry>& record = reading == ManifestReading::Strict ? kStrictEntryRecord : kEntryRecord;
  JsonReader in(text);
  BackupManifest manifest;
  auto st = read_object_members(in, [&](std::string key) -> Status {
    ManifestEntry entry;
    if (auto r = read_record(in, record, entry); !r) return r;
    manifest.insert_or_assign(std::move(key), std::move(entry));
    return {};
  });
  if (!st) return fail(st.error());
  if (auto st = in.finish(); !st) return fail(st.error());
  return manifest;
}

BackupManifest load_manifest(const fs::path& destination) {
  auto text = read_whole_file(destination / MANIFEST_FILE_NAME, kMaxManifestBytes);
  if (!text) return {};
  auto parsed = parse_manifest(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

Status save_manifest(const fs::path& destination, const BackupManifest& manifest) {
  const std::string text = manifest_to_json(manifest);
  const fs::path path = destination / MANIFEST_FILE_NAME;
  // A run with nothing changed makes the same text again; the file on disk
  // then stays as it is rather than being written anew.
  if (auto current = read_whole_file(path, kMaxManifestBytes); current && *current == text) return {};
  if (auto r = replace_file(path, text, std::nullopt, Durability::Durable); !r)
    return fail(fmt::format("Failed to save the backup manifest {}: {}", path.string(), r.error()));
  return {};
}

std::optional<ManifestEntry> manifest_entry_for_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return ManifestEntry{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                       std::nullopt};
}

bool unchanged_by_manifest(const BackupManifest& manifest, const std::string& key, const ManifestEntry& current) {
  const auto it = manifest.find(key);
  return it != manifest.end() && it->second.size == current.size && it->second.mtime == current.mtime;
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
