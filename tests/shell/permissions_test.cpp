/*
 * The tests follow the permissions through three stages: the stored manifests, the expansion of a
 * reference such as "core:default" into pairs of namespace and command, and the resolved table of
 * the window's capability. That table is keyed by strings such as "plugin:window|title", and
 * refuse_framework_command looks calls up in it. The counts are exact, so a permission added or
 * lost anywhere fails a test even if no case names it. The tests only read the tables and share no
 * state of their own.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

TEST(PermissionManifests, FourteenManifestsHold374PermissionsOver187Commands) {
  const auto manifests = permission_manifests();
  std::vector<std::string> names;
  std::size_t permissions = 0, defaults = 0;
  for (const auto& [name, m] : manifests) {
    names.push_back(name);
    permissions += m.permissions.size();
    // This has to be an ASSERT, because the lines below dereference the default set.
    ASSERT_TRUE(m.default_set.has_value()) << name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_TRUE(m.sets.empty());
    defaults += m.default_set->members.size();
    // Every permission is the allow or deny form of exactly one command.
    for (const auto& [id, p] : m.permissions) {
      // The sum rules out both a permission that names nothing and one that allows and denies at
      // once.
      EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << name << " " << id;
    }
  }
  // The names were gathered in iteration order, so this also requires the manifests to iterate
  // sorted by name, "core" ahead of "core:app".
  EXPECT_EQ(names, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                             "core:path", "core:resources", "core:tray", "core:webview",
                                             "core:window", "dialog", "notification", "updater"}));
  EXPECT_EQ(permissions, 374u);
  // A command has an allow and a deny form, so the permissions are twice the commands.
  EXPECT_EQ(permissions / 2, 187u);
  // Members are counted as stored, before any reference among them is expanded.
  EXPECT_EQ(defaults, 125u);

  // "core" has no permission of its own: its default set only leads to those of the other core
  // namespaces. The counts add up to the 374 above.
  const std::vector<std::pair<std::string, std::size_t>> per_manifest = {
      {"autostart", 6}, {"core", 0},  {"core:app", 28},     {"core:event", 8},    {"core:image", 10},
      {"core:menu", 44}, {"core:path", 16}, {"core:resources", 2}, {"core:tray", 22}, {"core:webview", 36},
      {"core:window", 152}, {"dialog", 10}, {"notification", 32}, {"updater", 8}};
  for (const auto& [name, count] : per_manifest) EXPECT_EQ(manifests.at(name).permissions.size(), count) << name;

  const auto& window = manifests.at("core:window").permissions;
  // Identifiers are written with hyphens, the commands they name with underscores.
  EXPECT_EQ(window.at("allow-set-visible-on-all-workspaces").allowed_commands,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_EQ(window.at("deny-set-visible-on-all-workspaces").denied_commands,
            std::vector<std::string>{"set_visible_on_all_workspaces"});
  // Default sets keep their stored order.
  EXPECT_EQ(manifests.at("core:app").default_set->members.front(), "allow-version");
  // In alphabetical order open would come before save, so this fails if the members get sorted on
  // the way.
  EXPECT_EQ(manifests.at("dialog").default_set->members,
            (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}));
}

TEST(PermissionManifests, ExpansionKeepsEachCommandWithItsNamespace) {
  const auto manifests = permission_manifests();
  const auto core = expand_reference(manifests, "core:default");
  // The sum of the nine namespaces below: 7 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 26 = 88.
  EXPECT_EQ(core.allowed.size(), 88u);
  EXPECT_TRUE(core.denied.empty());
  std::map<std::string, int> per_ns;
  for (const auto& [ns, c] : core.allowed) ++per_ns[ns];
  EXPECT_EQ(per_ns, (std::map<std::string, int>{{"core:app", 7}, {"core:event", 4}, {"core:image", 5},
                                                {"core:menu", 22}, {"core:path", 8}, {"core:resources", 1},
                                                {"core:tray", 11}, {"core:webview", 4}, {"core:window", 26}}));
  // The default set of core:window holds no command that changes the window.
  for (const auto& [ns, c] : core.allowed) {
    if (ns == "core:window") {
      EXPECT_FALSE(c.starts_with("set_")) << c;
    }
  }
  // The pair is looked up whole, so a set_focus in another namespace would not count here.
  EXPECT_FALSE(core.allowed.contains({"core:window", "set_focus"}));

  // "allow-is-enabled" exists in three manifests; each expansion reaches its own.
  const auto autostart = expand_reference(manifests, "autostart:default");
  EXPECT_EQ(autostart.allowed, (std::set<NamespacedCommand>{
                                   {"autostart", "disable"}, {"autostart", "enable"}, {"autostart", "is_enabled"}}));
  // The identifier follows the last colon: the namespace here is "core:menu", not "core".
  EXPECT_TRUE(expand_reference(manifests, "core:menu:allow-is-enabled").allowed.contains({"core:menu", "is_enabled"}));
  EXPECT_EQ(expand_reference(manifests, "core:event:deny-emit").denied,
            (std::set<NamespacedCommand>{{"core:event", "emit"}}));
  EXPECT_EQ(expand_reference(manifests, "updater:default").allowed.size(), 4u);
  // Unknown namespaces and identifiers expand to nothing.
  EXPECT_TRUE(expand_reference(manifests, "core:allow-anything").allowed.empty());
  // An unknown name is no error: it grants nothing, so a misspelt reference shows only as a
  // missing permission.
  EXPECT_TRUE(expand_reference(manifests, "nothing:default").allowed.empty());
}

TEST(ResolvedPermissions, WindowCapabilityAllows112KeysWith122Grants) {
  const auto& table = resolved_permissions();
  // Keys and grants differ because a key granted more than once keeps a list of its grants. The
  // groups below add up to the 112 keys.
  EXPECT_EQ(table.allowed.size(), 112u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.covers_app_commands);
  std::size_t grants = 0;
  std::map<std::string, int> per_group;
  for (const auto& [key, list] : table.allowed) {
    grants += list.size();
    ASSERT_TRUE(key.starts_with("plugin:"));
    // Cuts out what lies between "plugin:", seven characters long, and the bar: in
    // "plugin:event|emit" the bar is at 12, so five characters are taken, "event".
    per_group[key.substr(7, key.find('|') - 7)]++;
    for (const auto& g : list) {
      EXPECT_TRUE(g.local);
      EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"});
      // With no webview pattern the window's label alone decides, which is why a differently
      // labelled webview inside "main" is admitted in the next test.
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_ref.has_value());
    }
  }
  EXPECT_EQ(grants, 122u);
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 7}, {"autostart", 3}, {"dialog", 5}, {"event", 4},
                                                   {"image", 5}, {"menu", 22}, {"notification", 16}, {"path", 8},
                                                   {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 26}}));
  // The keys with more than one grant. Beyond their first they add 2 + 2 for emit and listen and 1
  // for each of the other six, 10 in all: 112 + 10 = 122.
  const std::map<std::string, std::size_t> repeated = {
      {"plugin:event|emit", 3},   {"plugin:event|listen", 3},   {"plugin:event|emit_to", 2},
      {"plugin:event|unlisten", 2}, {"plugin:dialog|open", 2},  {"plugin:notification|is_permission_granted", 2},
      {"plugin:notification|notify", 2}, {"plugin:notification|request_permission", 2}};
  for (const auto& [key, list] : table.allowed) {
    auto it = repeated.find(key);
    // A key that is not in the list above must have exactly one grant.
    EXPECT_EQ(list.size(), it == repeated.end() ? 1u : it->second) << key;
  }
  // Samples from eight plugins, since the counts alone would not notice one command replaced by
  // another.
  for (const char* key : {"plugin:autostart|is_enabled", "plugin:app|shell_version", "plugin:window|title",
                          "plugin:webview|internal_toggle_devtools", "plugin:menu|set_as_help_menu_for_nsapp",
                          "plugin:path|resolve_directory", "plugin:resources|close", "plugin:tray|set_tooltip"}) {
    EXPECT_TRUE(table.allowed.contains(key)) << key;
  }
  // Keys sort byte by byte: a prefix first.
  EXPECT_LT(std::string("plugin:event|emit"), std::string("plugin:event|emit_to"));
  // The key drops the "core:" of a namespace, while a plugin such as dialog keeps its whole name.
  EXPECT_EQ(command_key("core:window", "set_focus"), "plugin:window|set_focus");
  EXPECT_EQ(command_key("dialog", "open"), "plugin:dialog|open");
}

TEST(ResolvedPermissions, RefusesWhatTheCapabilityDoesNotGrant) {
  const auto& table = resolved_permissions();
  // The window's label, the webview's label, and whether the page is a local one.
  const CallOrigin main_window{"main", "main", true};
  struct Case {
    const char* key;
    CallOrigin origin;
    bool allowed;
  };
  // Some refused commands, such as set_focus, are real and merely not granted; others do not
  // exist, and "titl" shows that a key must match whole. The title cases vary only the origin: the
  // window's label and the local flag decide, the webview's label does not.
  const std::vector<Case> cases = {
      {"plugin:window|title", main_window, true},
      {"plugin:event|listen", main_window, true},
      {"plugin:app|version", main_window, true},
      {"plugin:dialog|open", main_window, true},
      {"plugin:window|set_focus", main_window, false},
      {"plugin:window|set_title", main_window, false},
      {"plugin:window|close", main_window, false},
      {"plugin:updater|check", main_window, false},
      {"plugin:app|app_show", main_window, false},
      {"plugin:nothing|at_all", main_window, false},
      {"plugin:window|title", CallOrigin{"other", "other", true}, false},
      {"plugin:window|title", CallOrigin{"other", "main", true}, false},
      {"plugin:window|title", CallOrigin{"main", "other", true}, true},
      {"plugin:window|title", CallOrigin{"main", "main", false}, false},
      {"plugin:window|titl", main_window, false},
  };
  for (const auto& c : cases) {
    // An empty result means that the call may go ahead; otherwise it holds the text of the
    // refusal.
    auto refusal = refuse_framework_command(table, c.key, c.origin);
    if (c.allowed) {
      EXPECT_FALSE(refusal.has_value()) << c.key << " " << c.origin.window_label;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.key << " " << c.origin.window_label;
      // The text is the same for a command not granted, one unknown and a wrong window, so it does
      // not tell the caller which applied.
      EXPECT_EQ(*refusal, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace mossgrove
