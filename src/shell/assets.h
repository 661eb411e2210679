#pragma once

// The page's files as the program serves them, and the content security
// policy that goes with each.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgrove {

// The policy every page is served under, before its script hashes are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost; img-src 'self' data:";

// The unpacked bytes of an asset ("/index.html"), or none for an unknown key.
// Keys compare exactly.
std::optional<std::string> asset_bytes(std::string_view key);

// The script hashes for an asset: those of every page, then its own.
std::vector<std::string> policy_hashes(std::string_view key);

// Adds the script hashes to the script-src directive of `policy`.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The policy header sent with an asset.
std::string content_security_policy_for(std::string_view key);

// The media type of an asset by its extension.
std::string_view asset_mime_type(std::string_view key);

// The scripts injected into every page before its own run.
const std::vector<std::string_view>& injected_page_scripts();

}  // namespace mossgrove
