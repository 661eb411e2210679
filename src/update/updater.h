#pragma once

// Self-update: reads the release manifest from the update address, downloads
// the offered package, checks its minisign signature against the update key
// before anything is written, and puts the new program in place of the
// running one.
//
// The manifest is a JSON object:
//   {"version": "1.0.2", "notes": "...", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
// "notes" and "pub_date" may be left out. The package is the program file
// itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace mossgrove {

// The answer of every update request in a build that was given no update
// address: such a build asks nobody.
inline constexpr const char* kUpdatesNotConfiguredText = "Updates are not configured in this build";

struct UpdateSettings {
  std::string endpoint;    // https address of the manifest; empty: updates are off
  std::string public_key;  // base64 text of the minisign public key file
  std::optional<std::string> ca_file;
  std::string current_version;
  // A package download ends with an error once it has taken longer than
  // `download_deadline`, or when less than `stall_min_bytes` arrived in any
  // `stall_window`: a server that trickles never holds the program forever.
  std::chrono::milliseconds download_deadline = std::chrono::hours(1);
  std::chrono::milliseconds stall_window = std::chrono::seconds(30);
  std::uint64_t stall_min_bytes = 1024;
};

// The build's settings (with the test build's overrides).
UpdateSettings configured_update_settings();

// The manifest's key for this machine, "linux-x86_64" on a 64-bit PC.
std::string update_platform();

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Called for every piece of the package as it arrives: its length in bytes
// and the size the server announced, if it did.
using DownloadChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The largest manifest and package accepted; anything bigger is a wrong
// address or a broken server, not a release.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t(512) << 20;

class Updater {
 public:
  // Fails when the address is not https or the key cannot be read.
  static Result<Updater> create(UpdateSettings settings);

  const std::string& current_version() const { return settings_.current_version; }

  // The offered update, or none when the manifest's version is not newer
  // than the running one.
  Result<std::optional<UpdateOffer>> check() const;

  // The whole package, returned only once its signature has been verified
  // and its signed version (see signed_release_version) is the offered one.
  Result<std::string> download(const UpdateOffer& offer, const DownloadChunkFn& on_chunk) const;

 private:
  Updater(UpdateSettings settings, MinisignPublicKey key, SemVer current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

  UpdateSettings settings_;
  MinisignPublicKey key_;
  SemVer current_;
};

// The release version a signature's trusted comment names: the comment reads
// "mossgrove <version>", optionally followed by more words. The manifest's
// version is not signed; this one is, so an older package cannot be offered
// as a newer release.
Result<std::string> signed_release_version(std::string_view trusted_comment);

// Reads a manifest text against the running version.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text, const SemVer& current,
                                                        const std::string& platform);

// The running program's file.
Result<std::filesystem::path> running_program_path();

// Puts `package` in place of the program file at `program`: written beside it,
// flushed, given the old file's permissions and renamed over it, with the old
// file kept under a backup name until the new one is in place. On failure the
// old program is untouched and nothing is left beside it.
Status install_program(const std::filesystem::path& program, std::string_view package);

// Replaces this process with the program at `program`, started with the
// arguments this process was started with. Returns only when that fails.
Status restart_program(const std::filesystem::path& program);

}  // namespace mossgrove
