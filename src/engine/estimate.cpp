#include "engine/estimate.h"

#include "engine/paths.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

std::optional<ManifestEntry> source_file_entry(const SourceFile& file) {
  if (!file.stamped()) return manifest_entry_for_file(file.full_path());
  if (file.mtime_sec() < 0) return std::nullopt;
  return ManifestEntry{file.size(), static_cast<std::uint64_t>(file.mtime_sec()), std::nullopt};
}

BackupEstimate estimate_files(const std::vector<SourceFile>& files, const BackupManifest& manifest) {
  BackupEstimate e;
  e.total_files = files.size();
  for (const auto& f : files) {
    const auto current = source_file_entry(f);
    std::uint64_t length = 0;
    bool copy = true;
    if (current) {
      length = current->size;
      copy = manifest.empty() || !unchanged_by_manifest(manifest, f.key(), *current);
    } else if (f.stamped()) {
      // The walk read it: only a time before 1970 leaves it without an entry.
      length = f.size();
    } else if (std::error_code ec; fs::exists(f.full_path(), ec)) {
      // Only a time before 1970 makes the entry fail for a file that is there.
      length = fs::file_size(f.full_path(), ec);
      if (ec) length = 0;
    }
    e.total_bytes += length;
    if (copy) {
      ++e.files_to_copy;
      e.bytes_to_copy += length;
    }
  }
  return e;
}

Result<BackupEstimate> compute_backup_estimate(const fs::path& source, const std::optional<fs::path>& destination,
                                               const std::vector<std::string>& patterns) {
  auto matcher = ExclusionMatcher::compile(patterns);
  if (!matcher) return fail(matcher.error());
  // A source that cannot be read is no source with nothing to copy: the
  // caller would report it as up to date and never start the run that says
  // what is wrong.
  std::vector<std::pair<std::string, std::string>> errors;
  SourceWalkExtras extras;
  extras.errors = &errors;
  const auto files = collect_source_files(source, *matcher, nullptr, extras);
  for (const auto& [folder, error] : errors) {
    if (paths::plain(folder) == paths::plain(source)) return fail(source_not_found_text(source.native()));
    return fail("Failed to read folder " + utf8_lossy(folder) + ": " + error);
  }
  const BackupManifest manifest = destination ? load_manifest(*destination) : BackupManifest{};
  return estimate_files(files, manifest);
}

}  // namespace mossgrove
