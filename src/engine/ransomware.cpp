#include "engine/ransomware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/source_walk.h"
#include "store/logging.h"
#include "support/file_io.h"
#include "support/os_error.h"
#include "support/rfc3339.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "ransomware";
constexpr std::uint64_t kVelocityMinFiles = 100;
constexpr double kVelocityMaxRatio = 0.5;
constexpr std::size_t kEntropySampleSize = 20;
constexpr std::size_t kEntropyReadBytes = 8192;
constexpr std::size_t kEntropyMinSamples = 5;
constexpr double kEntropyThreshold = 7.8;

std::string ascii_lower(std::string_view s) {
  // The endings compared against are ASCII. Of the characters outside ASCII
  // only the Kelvin sign lower-cases into ASCII ("k"), and no ending holds a
  // "k", so an ASCII lower-casing decides exactly as a full Unicode one.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Canary {
  bool read_ok = false;
  std::string text;
  std::string error;
};

// The canary is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t kMaxCanaryBytes = 64 * 1024;

// Read as data: a pipe, a device or a link in its place is refused rather
// than waited on or followed, and the read is capped.
Canary read_canary(const fs::path& path) {
  Canary c;
  auto text = read_whole_file(path, kMaxCanaryBytes);
  if (!text) {
    c.error = text.error();
    return c;
  }
  c.text = std::move(*text);
  if (!is_valid_utf8(c.text)) {
    c.error = "stream did not contain valid UTF-8";
    return c;
  }
  c.read_ok = true;
  return c;
}

// Creates the canary only where nothing lies yet: never through a link,
// which could point outside the source.
bool write_canary(const fs::path& path, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    error = last_os_error_text();
    return false;
  }
  if (auto w = write_all(fd.get(), canary_content()); !w) {
    error = w.error();
    return false;
  }
  if (auto c = fd.close(); !c) {
    error = c.error();
    return false;
  }
  return true;
}

}  // namespace

std::string canary_content() {
  return std::string(CANARY_MARKER) + " file: please do not delete or modify it.\nCreated: " + now_rfc3339();
}

double shannon_entropy(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (unsigned char b : bytes) ++counts[b];
  const double n = static_cast<double>(bytes.size());
  double h = 0.0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

RansomwareScanResult scan_for_ransomware(const fs::path& source_path, std::uint64_t files_to_copy,
                                         std::uint64_t total_files, bool has_manifest) {
  PlainListing tree;
  walk_plain_files(source_path, [&](const std::string& full, std::string_view) { tree.add_unlisted(full, 0); });
  return scan_for_ransomware(source_path, files_to_copy, total_files, has_manifest, tree, {});
}

namespace {

// Many files changed at once: only meaningful against an earlier backup.
void check_change_velocity(RansomwareScanResult& result, std::uint64_t files_to_copy, std::uint64_t total_files,
                           bool has_manifest) {
  if (!has_manifest || total_files == 0) return;
  const double ratio = static_cast<double>(files_to_copy) / static_cast<double>(total_files);
  if (files_to_copy <= kVelocityMinFiles || ratio <= kVelocityMaxRatio) return;
  result.reasons.push_back(fmt::format("High change velocity: {} of {} files ({:.1f}%) need copying", files_to_copy,
                                       total_files, ratio * 100.0));
  log_warn(kModule, "Change velocity check triggered",
           {{"files_to_copy", std::to_string(files_to_copy)},
            {"total_files", std::to_string(total_files)},
            {"ratio", fmt::format("{:.2f}", ratio)}});
}

// What the file names of the listing tell: files with a known ransomware
// ending (shown paths), and the text-like files the entropy check samples.
struct NameFindings {
  std::vector<std::string> suspicious;
  // A sample drawn evenly from every text-like file as they come (each is
  // in it with the same chance): a large tree has hundreds of thousands of
  // them, and the check reads only a few.
  std::vector<std::string> candidates;
  std::uint64_t candidates_seen = 0;
  std::mt19937_64 rng{std::random_device{}()};

  void offer_candidate(std::string_view path) {
    ++candidates_seen;
    if (candidates.size() < kEntropySampleSize) {
      candidates.emplace_back(path);
      return;
    }
    const std::uint64_t at = std::uniform_int_distribution<std::uint64_t>(0, candidates_seen - 1)(rng);
    if (at < kEntropySampleSize) candidates[at].assign(path);
  }
};

// One listing serves both the ending check and the entropy sample: neither
// looks at the canary, which is the only thing the scan writes in between.
NameFindings sort_by_name(const PlainListing& tree, const std::vector<SourceFile>& listed) {
  NameFindings found;
  tree.for_each(listed, [&](std::string_view full, std::string_view file_name) {
    const std::string name = utf8_lossy(file_name);
    for (auto ext : RANSOMWARE_EXTENSIONS) {
      if (name.ends_with(ext)) {
        log_debug(kModule, "Found ransomware extension", {{"file", utf8_lossy(full)}, {"extension", std::string(ext)}});
        found.suspicious.push_back(utf8_lossy(full));
        break;
      }
    }
    const std::string lower = ascii_lower(name);
    for (auto suffix : ENTROPY_SAMPLE_SUFFIXES) {
      if (lower.ends_with(suffix)) {
        found.offer_candidate(full);
        break;
      }
    }
  });
  return found;
}

void check_extensions(RansomwareScanResult& result, std::vector<std::string> suspicious) {
  if (suspicious.empty()) return;
  result.reasons.push_back(fmt::format("Found {} file(s) with known ransomware extensions", suspicious.size()));
  result.suspicious_files = std::move(suspicious);
}

// A missing canary is created; a present one must still start with its marker.
void check_canary(RansomwareScanResult& result, const fs::path& source_path) {
  const fs::path canary = source_path / CANARY_FILE_NAME;
  struct stat st{};
  if (::lstat(canary.c_str(), &st) != 0) {
    std::string error;
    if (write_canary(canary, error)) {
      log_info(kModule, "Created canary file", {{"path", canary.string()}});
    } else {
      log_error(kModule, "Failed to create canary file", {{"path", canary.string()}, {"error", error}});
    }
    return;
  }
  const Canary c = read_canary(canary);
  if (!c.read_ok) {
    result.reasons.push_back("Canary file exists but could not be read: " + c.error);
    log_warn(kModule, "Failed to read canary file", {{"path", canary.string()}, {"error", c.error}});
  } else if (c.text.size() >= CANARY_MARKER.size() && c.text.starts_with(CANARY_MARKER)) {
    log_debug(kModule, "Canary file verified successfully");
  } else {
    result.reasons.push_back("Canary file exists but contents are corrupted — possible tampering");
    log_warn(kModule, "Canary file corrupted", {{"path", canary.string()}});
  }
}

// The entropy of the first bytes of one file; none for a file that cannot be
// read or is empty.
std::optional<double> sample_entropy(const std::string& path, std::array<unsigned char, kEntropyReadBytes>& buf) {
  const std::string shown = utf8_lossy(path);
  auto fd = open_for_reading(path);
  if (!fd) {
    log_debug(kModule, "Failed to open file for entropy analysis", {{"file", shown}, {"error", fd.error()}});
    return std::nullopt;
  }
  buf.fill(0);
  auto got = read_chunk(fd->get(), buf);
  if (!got) {
    log_debug(kModule, "Failed to read file for entropy analysis", {{"file", shown}, {"error", got.error()}});
    return std::nullopt;
  }
  const std::size_t n = *got;
  if (n == 0) {
    log_debug(kModule, "Skipped empty file in entropy analysis", {{"file", shown}});
    return std::nullopt;
  }
  const double h = shannon_entropy(std::span<const unsigned char>(buf.data(), n));
  log_debug(kModule, "Entropy sample",
            {{"file", shown}, {"entropy", fmt::format("{:.4f}", h)}, {"bytes_read", std::to_string(n)}});
  return h;
}

// The average entropy of a random sample of text-like files: text that reads
// as random bytes has most likely been encrypted.
void check_entropy(RansomwareScanResult& result, std::vector<std::string> candidates) {
  if (candidates.empty()) {
    log_debug(kModule, "No text-like files found for entropy analysis");
    return;
  }
  std::mt19937_64 rng(std::random_device{}());
  std::shuffle(candidates.begin(), candidates.end(), rng);
  if (candidates.size() > kEntropySampleSize) candidates.resize(kEntropySampleSize);
  double sum = 0.0;
  std::size_t sampled = 0;
  std::array<unsigned char, kEntropyReadBytes> buf{};
  for (const auto& path : candidates) {
    if (auto h = sample_entropy(path, buf)) {
      sum += *h;
      ++sampled;
    }
  }
  if (sampled == 0) {
    log_debug(kModule, "No text-like files found for entropy analysis");
  } else if (sampled < kEntropyMinSamples) {
    log_debug(kModule, "Too few text-like files sampled for reliable entropy analysis — skipping",
              {{"sampled_count", std::to_string(sampled)}, {"min_required", std::to_string(kEntropyMinSamples)}});
  } else {
    const double avg = sum / static_cast<double>(sampled);
    log_info(kModule, "Entropy analysis complete",
             {{"avg_entropy", fmt::format("{:.4f}", avg)}, {"files_sampled", std::to_string(sampled)}});
    if (avg > kEntropyThreshold) {
      result.reasons.push_back(
          fmt::format("High average file entropy ({:.2f}/8.0 across {} files) suggests encryption", avg, sampled));
    }
  }
}

// The risk follows from the number of reasons found.
void conclude(RansomwareScanResult& result, const fs::path& source_path) {
  result.is_suspicious = !result.reasons.empty();
  result.risk_level = result.reasons.empty() ? "low" : result.reasons.size() == 1 ? "medium" : "high";
  if (result.is_suspicious) {
    const std::string reasons = nlohmann::json(result.reasons).dump();
    log_warn(kModule, fmt::format("Ransomware scan flagged suspicious activity in {}", source_path.string()),
             {{"risk_level", result.risk_level}, {"reasons", reasons}});
  } else {
    log_info(kModule, fmt::format("Ransomware scan completed — no suspicious activity in {}", source_path.string()));
  }
}

}  // namespace

RansomwareScanResult scan_for_ransomware(const fs::path& source_path, std::uint64_t files_to_copy,
                                         std::uint64_t total_files, bool has_manifest,
                                         const PlainListing& tree, const std::vector<SourceFile>& listed) {
  RansomwareScanResult result;
  check_change_velocity(result, files_to_copy, total_files, has_manifest);
  NameFindings names = sort_by_name(tree, listed);
  check_extensions(result, std::move(names.suspicious));
  check_canary(result, source_path);
  check_entropy(result, std::move(names.candidates));
  conclude(result, source_path);
  return result;
}

}  // namespace mossgrove
