#pragma once

// How much a backup of a job would copy: the source files are collected as a
// backup run collects them and judged by the change test by manifest alone.
// Writes nothing and logs nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/source_walk.h"
#include "engine/manifest.h"
#include "support/result.h"

namespace mossgrove {

struct BackupEstimate {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_to_copy = 0;
  std::uint64_t bytes_to_copy = 0;

  bool operator==(const BackupEstimate&) const = default;
};

// The size and modification second of a collected file: what the walk read
// of it, else read now; none when it cannot be read or is older than 1970.
std::optional<ManifestEntry> source_file_entry(const SourceFile& file);

// Counts collected files against a manifest. A file whose metadata cannot be
// read counts with 0 bytes as to be copied. The backup run uses this too, for
// the number of changed files that the ransomware pre-scan weighs.
BackupEstimate estimate_files(const std::vector<SourceFile>& files, const BackupManifest& manifest);

// The estimate for a job's source, destination folder (none for a job that
// only goes to the cloud: everything counts as to be copied) and patterns.
// Fails with the matcher's error text, with the source-not-found text for a
// source that is missing or cannot be read, and with "Failed to read folder
// {folder}: {error}" for a folder below it that cannot be read.
Result<BackupEstimate> compute_backup_estimate(const std::filesystem::path& source,
                                               const std::optional<std::filesystem::path>& destination,
                                               const std::vector<std::string>& patterns);

}  // namespace mossgrove
