/*
 * Turns a built-in table of command namespaces into a lookup that answers whether one call from a
 * window may run. The table becomes manifests with an allow and a deny permission per command;
 * references such as "core:default" are expanded against them into pairs of namespace and command,
 * and each pair becomes a key like "plugin:event|emit" that holds its grants. Expansion skips
 * names it cannot find, and the final check refuses a key without a matching grant, so a
 * misspelled entry shows up as a refused command and not as an error.
 */
#include "shell/permissions.h"

#include <fnmatch.h>

namespace mossgrove {

namespace {

// Holds views only, so the strings behind them must outlive the record, as the literals in
// manifest_data do. The two lists spell a command differently: set_icon in commands,
// allow-set-icon in default_set.
struct ManifestData {
  std::string_view name;
  std::vector<std::string_view> commands;     // every command of the namespace
  std::vector<std::string_view> default_set;  // in its stored order
};

// The version command of the app group reports this layer's own version.
const std::vector<ManifestData>& manifest_data() {
  // A command listed without its allow- id in the default set gets a permission but is not granted
  // by the namespace's default: core:app has app_hide, yet its default set leaves it out. The core
  // entry has no commands of its own; its default set points at those of the nine other core
  // namespaces.
  static const std::vector<ManifestData> data = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "version"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
        "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
        "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
        "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
        "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
        "scale_factor", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
        "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
        "toggle_maximize", "unmaximize", "unminimize"},
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
        "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
        "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
        "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"}},
      {"dialog",
       {"ask", "confirm", "message", "open", "save"},
       {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
        "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
        "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
        "allow-create-channel", "allow-permission-state"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

// The window capability's references, in order. Beyond the four default
// sets, some commands are granted again; a repeat admits nothing more.
const std::vector<std::string_view>& window_capability_references() {
  // Only namespaces reached from this list end up in the resolved table. For example, updater has
  // a manifest but no reference here, so plugin:updater|check is refused. An entry must match a
  // manifest name and a generated id exactly, since an unknown one expands to nothing without a
  // message.
  static const std::vector<std::string_view> refs = {
      "core:default",
      "autostart:default",
      "dialog:default",
      "notification:default",
      "core:event:allow-emit",
      "core:event:allow-listen",
      "core:event:allow-emit-to",
      "core:event:allow-unlisten",
      "core:event:allow-emit",
      "core:event:allow-listen",
      "dialog:allow-open",
      "notification:allow-notify",
      "notification:allow-request-permission",
      "notification:allow-is-permission-granted",
  };
  return refs;
}

// Gives the spelling used in permission ids: set_icon becomes set-icon. The members of the default
// sets must be written the same way, because they are looked up under ids built from this result.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

// An unknown id leaves the result unchanged. The sets drop a pair they already hold, so a command
// reached twice within one expansion counts once. The namespace passed in has to be the one the
// manifest is stored under, as the pair carries it on into the command key.
void add_permission(const PermissionManifest& m, const std::string& ns, std::string_view id,
                    ExpandedPermissions& out) {
  auto it = m.permissions.find(std::string(id));
  if (it == m.permissions.end()) return;
  for (const auto& c : it->second.allowed_commands) out.allowed.emplace(ns, c);
  for (const auto& c : it->second.denied_commands) out.denied.emplace(ns, c);
}

// Walks a default set and follows members that name the default set of another namespace. A member
// without a colon is an id in the same manifest. For core, the member core:path:default leads to
// core:path, whose allow-join then adds the pair of core:path and join.
void expand_default_set(const PermissionManifests& manifests, const std::string& ns, ExpandedPermissions& out,
                        int depth) {
  auto it = manifests.find(ns);
  // The depth limit ends the recursion should default sets refer to each other in a circle: depths
  // 0 to 8 are expanded, depth 9 returns. The built-in data needs only 0 and 1.
  if (it == manifests.end() || !it->second.default_set || depth > 8) return;
  for (const auto& member : it->second.default_set->members) {
    // The split is at the last colon because a namespace can contain one itself. Split at the
    // first, core:path:default would give the namespace core and the id path:default, which no
    // manifest holds.
    auto colon = member.rfind(':');
    if (colon == std::string::npos) {
      add_permission(it->second, ns, member, out);
      continue;
    }
    std::string ns2 = member.substr(0, colon);
    std::string id = member.substr(colon + 1);
    if (id == "default") {
      expand_default_set(manifests, ns2, out, depth + 1);
    } else if (auto m2 = manifests.find(ns2); m2 != manifests.end()) {
      add_permission(m2->second, ns2, id, out);
    }
  }
}

// Patterns are shell globs tested against the entire label: main matches only main, while main*
// would also match main-2. An empty list matches nothing, and an error from fnmatch counts as no
// match.
bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), label.c_str(), 0) == 0) return true;
  return false;
}

}  // namespace

PermissionManifests permission_manifests() {
  PermissionManifests out;
  for (const auto& d : manifest_data()) {
    PermissionManifest m;
    for (auto c : d.commands) {
      // Only the id is hyphenated. The command inside the permission keeps its underscores, since
      // that spelling goes into the key: in core:window, allow-set-icon holds set_icon and leads
      // to plugin:window|set_icon.
      const std::string h = hyphenated(c);
      m.permissions.emplace("allow-" + h, Permission{"allow-" + h, {std::string(c)}, {}});
      m.permissions.emplace("deny-" + h, Permission{"deny-" + h, {}, {std::string(c)}});
    }
    // The members are copied as text and not checked against the permissions made above.
    m.default_set = PermissionSet{"default", "", {d.default_set.begin(), d.default_set.end()}};
    out.emplace(std::string(d.name), std::move(m));
  }
  return out;
}

// A reference without a colon, or with an unknown namespace or id, gives two empty sets.
// "core:event:allow-emit" splits into core:event and allow-emit and yields one allowed pair;
// "autostart:default" yields three.
ExpandedPermissions expand_reference(const PermissionManifests& manifests, std::string_view reference) {
  ExpandedPermissions out;
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string ns(reference.substr(0, colon));
  std::string id(reference.substr(colon + 1));
  if (id == "default") {
    expand_default_set(manifests, ns, out, 0);
  } else if (auto it = manifests.find(ns); it != manifests.end()) {
    add_permission(it->second, ns, id, out);
  }
  return out;
}

// With the prefix left on, core:event and emit would give plugin:core:event|emit, which is not the
// key the handler is registered under. Dropping it also means that a namespace called window,
// added next to core:window, would share its keys.
std::string command_key(std::string_view ns, std::string_view command) {
  constexpr std::string_view core = "core:";
  if (ns.starts_with(core)) ns.remove_prefix(core.size());
  return std::string(kFrameworkCommandPrefix) + std::string(ns) + "|" + std::string(command);
}

ResolvedPermissions resolve_window_capability(const PermissionManifests& manifests) {
  ResolvedPermissions table;
  // With one window pattern and no webview patterns, the window label alone decides: any webview
  // inside main passes, whatever its own label.
  const CommandGrant grant{true, {"main"}, {}, std::nullopt};
  for (auto ref : window_capability_references()) {
    auto expanded = expand_reference(manifests, ref);
    // Each reference appends its own grant. The emit command is reached through core:default and
    // two further references, so plugin:event|emit ends up with three equal grants, of which one
    // is enough.
    for (const auto& [ns, command] : expanded.allowed) table.allowed[command_key(ns, command)].push_back(grant);
    for (const auto& [ns, command] : expanded.denied) table.denied[command_key(ns, command)].push_back(grant);
  }
  return table;
}

const ResolvedPermissions& resolved_permissions() {
  // Initialization of a local static is thread-safe, and the table is constant afterwards, so
  // callers may keep the reference.
  static const ResolvedPermissions table = resolve_window_capability(permission_manifests());
  return table;
}

std::optional<std::string> refuse_framework_command(const ResolvedPermissions& table, std::string_view key,
                                                    const CallOrigin& origin) {
  const std::string k(key);
  auto refusal = [&] { return "Command " + k + " not allowed by ACL"; };
  // A denied key is refused before a grant is looked at, and the labels and local flag stored with
  // the denial play no part: a denial for one window blocks the command for every origin.
  if (table.denied.contains(k)) return refusal();
  auto it = table.allowed.find(k);
  if (it == table.allowed.end()) return refusal();
  for (const auto& g : it->second) {
    // The flags must be equal, so a local grant does not admit a call from other content. After
    // that, a match on either label is enough.
    if (g.local != origin.local) continue;
    if (label_matches(g.webview_patterns, origin.webview_label) || label_matches(g.window_patterns, origin.window_label))
      return std::nullopt;
  }
  // Reached when the command has grants but none fits the origin, for example plugin:event|emit
  // from a window labelled other. The text is the same as for an unknown key.
  return refusal();
}

}  // namespace mossgrove
