#pragma once

// The pre-scan that a backup run makes before its copy phase: does the source
// look as if ransomware were at work on it? Four checks: too many files
// changed at once, files with the endings that known ransomware gives, a
// damaged canary file, and text files whose content looks random. The scan
// reports; the run decides. Its only write is the canary, when missing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source_walk.h"

namespace mossgrove {

inline constexpr const char* CANARY_FILE_NAME = ".mossgrove_canary";
// The first 16 bytes of the canary's first line; an untouched canary starts so.
inline constexpr std::string_view CANARY_MARKER = "MossGrove canary";

inline constexpr std::array<std::string_view, 28> RANSOMWARE_EXTENSIONS = {
    ".encrypted", ".locked", ".crypto", ".locky", ".cerber", ".wannacry", ".zzz",      ".crypt",
    ".aaa",       ".abc",    ".xyz",    ".zzzzz", ".micro",  ".vvv",      ".ecc",      ".ezz",
    ".exx",       ".r5a",    ".WNCRY",  ".wcry",  ".wncrypt", ".crinf",   ".crjoker",  ".EnCiPhErEd",
    ".LeChiffre", ".onion",  ".breaking_bad", ".paymst"};

inline constexpr std::array<std::string_view, 23> ENTROPY_SAMPLE_SUFFIXES = {
    ".txt", ".csv", ".html", ".htm", ".json", ".xml", ".md", ".rtf", ".log", ".ini", ".cfg", ".yaml",
    ".yml", ".toml", ".js",  ".ts",  ".css",  ".py",  ".rs", ".java", ".c",  ".cpp", ".h"};

struct RansomwareScanResult {
  std::string risk_level;  // "low", "medium" (one reason) or "high" (two or more)
  std::vector<std::string> reasons;
  std::vector<std::string> suspicious_files;  // full paths, walk order
  bool is_suspicious = false;
};

// `files_to_copy` and `total_files` are the run's counts (changed by the
// manifest test, and collected); `has_manifest` says whether the destination
// had a non-empty manifest. Never fails.
RansomwareScanResult scan_for_ransomware(const std::filesystem::path& source_path, std::uint64_t files_to_copy,
                                         std::uint64_t total_files, bool has_manifest);

// The same scan over a listing of the source already taken (every plain file
// below `source_path` in walk order, as collect_source_files gives it beside
// its filtered listing `listed`), so that a backup run that just walked the
// tree does not walk it again.
RansomwareScanResult scan_for_ransomware(const std::filesystem::path& source_path, std::uint64_t files_to_copy,
                                         std::uint64_t total_files, bool has_manifest, const PlainListing& tree,
                                         const std::vector<SourceFile>& listed);

// Shannon entropy of bytes, in bits per byte (0 to 8).
double shannon_entropy(std::span<const unsigned char> bytes);

// The canary's content as created at this moment.
std::string canary_content();

}  // namespace mossgrove
