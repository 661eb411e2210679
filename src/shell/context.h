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
#include "update/semver.h"
#include "update/update_settings.h"

namespace mossgrove {

inline constexpr std::string_view kProductName = "MossGrove";
inline constexpr std::string_view kAppIdentifier = "com.mossgrove.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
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

struct PackageDetails {
  std::string name;
  SemVer version;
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

// Checks an update endpoint (one https URL) and a minisign public key (the
// base64 of its key file, whose comment names the key's id); both empty is a
// build without updates.
Status validate_updater_settings(const UpdaterSettings& settings);

// Builds the context; a malformed built-in setting is an error (start-up
// cannot go on).
Result<GeneratedContext> build_context();

}  // namespace mossgrove
