#pragma once

// The program's fixed settings, assembled once at start-up: identity, the
// window, the security policy, the updater's settings, the package details,
// the default window icon and the permission tables.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/permissions.h"
#include "support/result.h"

namespace mossgrove {

inline constexpr std::string_view kProductName = "MossGrove";
inline constexpr std::string_view kAppVersion = "1.0.1";
inline constexpr std::string_view kAppIdentifier = "com.mossgrove.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPackageName = "mossgrove";
inline constexpr std::string_view kPackageDescription = "MossGrove - Backs up folders to external disks and the cloud";

struct WindowSettings {
  std::string label;
  std::string start_page;  // an asset of the embedded page
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool centered = true;
  bool dark_theme = true;
  bool resizable = true;
  bool visible = true;
  bool zoom_hotkeys = false;
};

struct SecuritySettings {
  std::string content_security_policy;
  bool add_hashes = true;
};

struct UpdaterSettings {
  std::string endpoint;    // https only
  std::string public_key;  // minisign key file, base64, 152 characters
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct DefaultIcon {
  unsigned width = 16, height = 16;
  std::span<const unsigned char> rgba;  // rows from the top
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSettings window;
  SecuritySettings security;
  UpdaterSettings updater;
  PackageDetails package;
  DefaultIcon default_icon;
  PermissionManifests manifests;
  const ResolvedPermissions* permissions = nullptr;
};

// Parses "MAJOR.MINOR.PATCH" with no pre-release or build part.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Checks an update endpoint (one https URL) and a minisign public key: the
// base64 of "untrusted comment: ... <KEYID>\n" and a line holding the base64
// of "Ed" + the 8-byte key id + the 32-byte Ed25519 key.
Status validate_updater_settings(const UpdaterSettings& settings);

// Builds the context; a malformed built-in setting is an error (start-up
// cannot go on).
Result<GeneratedContext> build_context();

}  // namespace mossgrove
