#pragma once

// Where the program looks for a newer release and the key its packages must be
// signed with. Both are build settings (CMake cache entries
// MOSSGROVE_UPDATE_URL and MOSSGROVE_UPDATE_PUBKEY); nothing of either is
// written in code.

#include <optional>
#include <string>
#include <string_view>

namespace mossgrove {

// The program's version: the build's project version (`project(... VERSION)`
// in CMakeLists.txt), the one source of every place that reports it: the
// app plugin, the window's automation details, the update check and what the
// page shows.
inline constexpr std::string_view kAppVersion = MOSSGROVE_VERSION;

// The program's package name: the installed package, and the first word of
// the trusted comment a release package is signed with.
inline constexpr std::string_view kPackageName = "mossgrove";

// The running program's version text (kAppVersion), as the update check
// reports it.
std::string current_version();

// The HTTPS address of the release manifest.
std::string update_endpoint();

// The minisign public key, as the 152-character base64 text of the key file
// ("untrusted comment: ..." line and the key line).
std::string update_public_key();

// An extra certificate authority file trusted when fetching updates, beside
// the system's; only test builds ever have one.
std::optional<std::string> update_ca_file();

}  // namespace mossgrove
