#pragma once

// How much a backup of a job would copy: the source files are collected as a
// backup run collects them and judged by the change test by manifest alone.
// Writes nothing and logs nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// {"totalFiles":..,"totalBytes":..,"filesToCopy":..,"bytesToCopy":..}
nlohmann::ordered_json to_json(const BackupEstimate& estimate);

// The size and modification time of each collected file, in the files'
// order; none where they could not be read.
using SourceMetadata = std::vector<std::optional<ManifestEntry>>;

// Counts collected files against a manifest. A file whose metadata cannot be
// read counts with 0 bytes as to be copied. The backup run uses this too, for
// the number of changed files that the ransomware pre-scan weighs; with
// `metadata` it also keeps what it read of each file.
BackupEstimate estimate_files(const std::vector<SourceFile>& files, const BackupManifest& manifest,
                              SourceMetadata* metadata = nullptr);

// The estimate for a job's source, destination folder (none for a job that
// only goes to the cloud: everything counts as to be copied) and patterns.
// Fails only with the matcher's error text.
Result<BackupEstimate> compute_backup_estimate(const std::filesystem::path& source,
                                               const std::optional<std::filesystem::path>& destination,
                                               const std::vector<std::string>& patterns);

}  // namespace mossgrove
