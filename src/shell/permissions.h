#pragma once

// The permission tables of the framework commands the page can call (event,
// dialogs, start at login, notifications, window, ...), and the check that
// decides whether one call from the page may run.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mossgrove {

struct Permission {
  std::string identifier;  // "allow-set-icon" / "deny-set-icon"
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // "allow-x", or "namespace:identifier"
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

// Namespace name ("core:window", "dialog", ...) -> manifest; 14 entries.
using PermissionManifests = std::map<std::string, PermissionManifest>;

PermissionManifests permission_manifests();

// A command together with the namespace whose manifest holds it.
using NamespacedCommand = std::pair<std::string, std::string>;

struct ExpandedPermissions {
  std::set<NamespacedCommand> allowed;
  std::set<NamespacedCommand> denied;
};

// What a grant of one permission reference stands for: "autostart:default",
// "core:default" (through its qualified references) or "core:event:allow-emit".
ExpandedPermissions expand_reference(const PermissionManifests& manifests, std::string_view reference);

struct CommandGrant {
  bool local = true;  // the program's own embedded content; no remote grants exist
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool covers_app_commands = false;
};

// "plugin:" + group + "|" + command; the group drops a leading "core:".
std::string command_key(std::string_view ns, std::string_view command);

// The capability of the window "main": the default sets of core, autostart,
// dialog and notification, plus the repeated grants.
ResolvedPermissions resolve_window_capability(const PermissionManifests& manifests);

// The table the program runs with, built once.
const ResolvedPermissions& resolved_permissions();

// Where a call comes from.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = true;
};

// Why a framework command may not run: "Command <key> not allowed by ACL";
// none when the table allows it for this origin.
std::optional<std::string> refuse_framework_command(const ResolvedPermissions& table, std::string_view key,
                                                    const CallOrigin& origin);

inline constexpr std::string_view kFrameworkCommandPrefix = "plugin:";

}  // namespace mossgrove
