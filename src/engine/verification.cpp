#include "engine/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "store/logging.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "support/json_reader.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mossgrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "verification";
constexpr std::string_view kCompressedSuffix = ".zst";

// Reads of 256 KiB keep the system calls few and hand the hasher enough
// input to hash many chunks at once; the buffer is kept per thread so that a
// run over many small files does not map and unmap a fresh one per file.
constexpr std::size_t kReadSize = 256 * 1024;

char* read_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  return buffer.get();
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::uint8_t percentage(std::uint64_t current, std::uint64_t total) {
  const double p = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

bool metadata_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<VerificationManifest> parse_verification_manifest(std::string_view text) {
  return parse_manifest(text, ManifestReading::Strict);
}

nlohmann::ordered_json to_json(const VerificationResult& r) {
  nlohmann::ordered_json j;
  j["total"] = r.total;
  j["verifiedOk"] = r.verified_ok;
  j["mismatched"] = r.mismatched;
  j["missing"] = r.missing;
  j["skipped"] = r.skipped;
  j["mismatchedFiles"] = r.mismatched_files;
  j["missingFiles"] = r.missing_files;
  j["durationSecs"] = r.duration_secs;
  return j;
}

Result<std::string> hash_file_blake3(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Failed to open file {}: {}", path.string(), last_os_error_text()));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  char* buf = read_buffer();
  for (;;) {
    const ssize_t n = ::read(fd, buf, kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_os_error_text();
      ::close(fd);
      return fail(fmt::format("Failed to read file {}: {}", path.string(), e));
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex(out, BLAKE3_OUT_LEN);
}

Result<VerificationResult> run_verification(EventSink& events, const std::string& job_id, const fs::path& destination,
                                            CancelToken cancel) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_secs = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  };
  log_info(kModule, "Starting backup verification", {{"job_id", job_id}, {"dest", destination.string()}});

  const fs::path manifest_path = destination / MANIFEST_FILE_NAME;
  if (!metadata_readable(manifest_path)) return fail(fmt::format("Manifest file not found at {}", manifest_path.string()));
  std::string text;
  {
    const int fd = ::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to read manifest: " + last_os_error_text());
    char* buf = read_buffer();
    for (;;) {
      const ssize_t n = ::read(fd, buf, kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::string e = last_os_error_text();
        ::close(fd);
        return fail("Failed to read manifest: " + e);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (!is_valid_utf8(text)) return fail("Failed to read manifest: stream did not contain valid UTF-8");
  auto parsed = parse_verification_manifest(text);
  if (!parsed) return fail("Failed to parse manifest: " + parsed.error());
  const VerificationManifest& manifest = *parsed;

  VerificationResult result;
  result.total = manifest.size();
  if (manifest.empty()) {
    log_warn(kModule, "Manifest is empty, nothing to verify", {{"job_id", job_id}});
    result.duration_secs = elapsed_secs();
    return result;
  }

  auto mismatch = [&](const std::string& key) {
    ++result.mismatched;
    result.mismatched_files.push_back(key);
  };

  std::uint64_t current = 0;
  for (const auto& [key, entry] : manifest) {
    ++current;
    if (cancel.stop_requested()) {
      log_info(kModule, "Verification cancelled", {{"job_id", job_id}});
      return fail(kVerificationCancelledText);
    }
    if (current == 1 || current % 100 == 0 || current == result.total) {
      nlohmann::ordered_json payload;
      payload["jobId"] = job_id;
      payload["current"] = current;
      payload["total"] = result.total;
      payload["percentage"] = percentage(current, result.total);
      payload["fileName"] = key;
      events.emit(kVerificationProgressEvent, payload);
    }
    if (!entry.blake3) {
      log_debug(kModule, "No blake3 hash in manifest, skipping verification", {{"file", key}});
      ++result.skipped;
      continue;
    }
    const auto path = paths::join_key_under(destination, key);
    if (!path) {
      // A damaged or planted manifest must not make us read outside the backup.
      log_error(kModule, "Failed to compute hash", {{"file", key}, {"error", "path leaves the backup folder"}});
      mismatch(key);
      continue;
    }
    fs::path compressed = *path;
    compressed += kCompressedSuffix;
    const bool plain_there = metadata_readable(*path);
    if (!plain_there && !metadata_readable(compressed)) {
      log_warn(kModule, "Destination file missing", {{"file", key}});
      ++result.missing;
      result.missing_files.push_back(key);
      continue;
    }
    auto actual = hash_file_blake3(plain_there ? *path : compressed);
    if (actual && *actual != *entry.blake3 && plain_there && metadata_readable(compressed)) {
      // The hash may be that of the compressed copy, with an older plain copy
      // still lying under the key.
      auto other = hash_file_blake3(compressed);
      if (other && *other == *entry.blake3) actual = std::move(other);
    }
    if (!actual) {
      log_error(kModule, "Failed to compute hash", {{"file", key}, {"error", actual.error()}});
      mismatch(key);
      continue;
    }
    if (*actual == *entry.blake3) {
      ++result.verified_ok;
    } else {
      log_warn(kModule, "Checksum mismatch", {{"file", key}, {"expected", *entry.blake3}, {"actual", *actual}});
      mismatch(key);
    }
  }

  result.duration_secs = elapsed_secs();
  log_info(kModule, "Backup verification complete",
           {{"job_id", job_id},
            {"total", std::to_string(result.total)},
            {"verified_ok", std::to_string(result.verified_ok)},
            {"mismatched", std::to_string(result.mismatched)},
            {"missing", std::to_string(result.missing)},
            {"skipped", std::to_string(result.skipped)},
            {"duration_secs", std::to_string(result.duration_secs)}});
  return result;
}

}  // namespace mossgrove
