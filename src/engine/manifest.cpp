#include "engine/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/logging.h"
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
};
constexpr JsonRecord<ManifestEntry> kEntryRecord{"ManifestEntry", kEntryFields};
constexpr JsonRecord<ManifestEntry> kStrictEntryRecord{"VerificationManifestEntry", kEntryFields, 3};

// Reads a whole (small or large) file; false on any failure.
bool read_whole_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

void write_value(JsonWriter& w, const ManifestEntry& e) {
  w.begin_object();
  w.member("size", e.size);
  w.member("mtime", e.mtime);
  w.member("blake3", e.blake3);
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
  std::string text;
  if (!read_whole_file(destination / MANIFEST_FILE_NAME, text)) return {};
  auto parsed = parse_manifest(text);
  if (!parsed) return {};
  return std::move(*parsed);
}

void save_manifest(const fs::path& destination, const BackupManifest& manifest) {
  const std::string text = manifest_to_json(manifest);
  const fs::path path = destination / MANIFEST_FILE_NAME;
  // A run with nothing changed makes the same text again; the file on disk
  // then stays as it is rather than being cut and written anew.
  if (std::string current; read_whole_file(path, current) && current == text) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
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
