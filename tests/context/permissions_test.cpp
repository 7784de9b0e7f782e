/*
 * Checks the permission catalogue, the access table built from it and the checker that decides
 * single calls. Data runs from permission_manifests() and bridge_capability(kDomains) through
 * resolve_permission and build_access_table into a PermissionChecker, whose check() takes a
 * command key, a window label, a webview label and a page origin. Small helpers flatten resolved
 * permissions, so that each stage can be compared with literal lists and counts. The case table
 * and the PermissionCheckAll tests share one constant checker, while the rule tests build their
 * own from a changed capability. The counts depend on each other, so one command added to a
 * default set shifts several of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_table.hpp"
#include "context/permission_checker.hpp"
#include "context/permission_manifests.hpp"

namespace quorlane::context {
namespace {

// The first two names yield the grant patterns listed in EveryKeyHoldsTheSameSevenGrants. The two
// quorbase hosts yield none.
const Domains kDomains{"quorlane.com", "quorlane.pagesite.app", {"quorbase.co", "quorbase.in"}};

// Joins the lists in the order of resolution and keeps duplicates, so comparing the result also
// checks the order, and a command granted twice would change the count.
std::vector<std::string> allowed_commands(const std::vector<ResolvedPermission>& resolved) {
  std::vector<std::string> out;
  for (const auto& entry : resolved) {
    out.insert(out.end(), entry.permission->commands_allowed.begin(),
               entry.permission->commands_allowed.end());
  }
  return out;
}

std::size_t denied_count(const std::vector<ResolvedPermission>& resolved) {
  std::size_t n = 0;
  for (const auto& entry : resolved) n += entry.permission->commands_denied.size();
  return n;
}

// The scope is optional, and a permission without one adds nothing. Denied scopes are not
// collected.
std::vector<ScopeEntry> scope_entries(const std::vector<ResolvedPermission>& resolved) {
  std::vector<ScopeEntry> out;
  for (const auto& entry : resolved) {
    if (entry.permission->scope_allowed) {
      out.insert(out.end(), entry.permission->scope_allowed->begin(), entry.permission->scope_allowed->end());
    }
  }
  return out;
}

// For names that must resolve. A fatal assertion is not possible in a function that returns a
// value, so a failure is recorded and the caller goes on with an empty list.
std::vector<ResolvedPermission> resolve(const PermissionManifests& manifests, std::string_view manifest,
                                        std::string_view identifier) {
  auto resolved = resolve_permission(manifests, manifest, identifier);
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(resolved) << resolved.error();
  return resolved ? *resolved : std::vector<ResolvedPermission>{};
}

TEST(PermissionManifests, NineteenManifestsWithTheirCounts) {
  struct Row {
    std::string_view key;
    std::size_t permissions;
    std::size_t sets;
    int default_members;  // -1: no default set
  };
  // Rows stand in the order in which the map is walked, by key bytes: the underscore sorts before
  // lowercase letters, which puts __app-acl__ first, and "core" comes before "core:app" as its
  // prefix. A new manifest has to go in at its sorted place.
  const std::vector<Row> expected = {
      {"__app-acl__", 1, 0, -1}, {"autostart", 6, 0, 3},        {"core", 0, 0, 9},
      {"core:app", 30, 0, 8},    {"core:event", 8, 0, 4},       {"core:image", 10, 0, 5},
      {"core:menu", 44, 0, 22},  {"core:path", 16, 0, 8},       {"core:resources", 2, 0, 1},
      {"core:tray", 24, 0, 12},  {"core:webview", 36, 0, 4},    {"core:window", 156, 0, 28},
      {"fs", 140, 151, 3},       {"global-shortcut", 10, 0, 0}, {"notification", 32, 0, 16},
      {"opener", 7, 0, 3},       {"shell", 10, 0, 1},           {"store", 28, 0, 14},
      {"updater", 8, 0, 4},
  };
  const PermissionManifests manifests = permission_manifests();
  // Must be fatal: the loop below advances the iterator once per row without testing for the end.
  ASSERT_EQ(manifests.size(), expected.size());
  std::size_t permissions = 0, sets = 0, defaults = 0, scopes = 0;
  auto it = manifests.begin();
  for (const Row& row : expected) {
    const auto& [key, manifest] = *it++;
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(manifest.permissions.size(), row.permissions) << key;
    EXPECT_EQ(manifest.permission_sets.size(), row.sets) << key;
    // A count of 0 is a different case: global-shortcut has a default set, but an empty one.
    if (row.default_members < 0) {
      EXPECT_FALSE(manifest.default_permission) << key;
    } else {
      ASSERT_TRUE(manifest.default_permission) << key;
      EXPECT_EQ(manifest.default_permission->identifier, "default");
      EXPECT_EQ(manifest.default_permission->description, "");
      EXPECT_EQ(manifest.default_permission->permissions.size(),
                static_cast<std::size_t>(row.default_members))
          << key;
      ++defaults;
    }
    EXPECT_FALSE(manifest.global_scope_schema);
    // The default set has a field of its own and must not turn up among the named sets as well.
    EXPECT_FALSE(manifest.permission_sets.contains("default"));
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // None of these fields is filled for any permission in the catalogue, so one combined test
      // is enough.
      EXPECT_FALSE(permission.description || permission.version || permission.platforms ||
                   permission.scope_denied)
          << key << " " << id;
      // Counts entries, not permissions, so a permission with two paths adds two.
      if (permission.scope_allowed) scopes += permission.scope_allowed->size();
    }
    for (const auto& [id, set] : manifest.permission_sets) {
      EXPECT_EQ(id, set.identifier);
      EXPECT_EQ(set.description, "");
    }
    permissions += manifest.permissions.size();
    sets += manifest.permission_sets.size();
  }
  // The sums of the columns above: 568 permissions, 151 sets, all of them in fs, and 18 default
  // sets, since only __app-acl__ has none.
  EXPECT_EQ(permissions, 568u);
  EXPECT_EQ(sets, 151u);
  EXPECT_EQ(defaults, 18u);
  EXPECT_EQ(scopes, 149u);
  // This plugin has no manifest, so its commands cannot be granted; the check cases below include
  // one of them.
  EXPECT_FALSE(manifests.contains("single-instance"));
}

TEST(PermissionManifests, OwnPermissionAllowsTheEightyOneCommandsOnce) {
  const PermissionManifests manifests = permission_manifests();
  const AclPermission& own = manifests.at("__app-acl__").permissions.at("quorlane-commands");
  ASSERT_EQ(own.commands_allowed.size(), 81u);
  EXPECT_EQ(own.commands_allowed.front(), "list_running_processes");
  // A position in the middle is pinned as well, so a reordering that leaves both ends in place is
  // noticed.
  EXPECT_EQ(own.commands_allowed[49], "providers_launch");
  EXPECT_EQ(own.commands_allowed.back(), "mobile_assets_check_update");
  EXPECT_TRUE(own.commands_denied.empty());
  // Putting the names into a set removes duplicates, so an unchanged count of 81 means that each
  // one occurs once.
  EXPECT_EQ(std::set<std::string>(own.commands_allowed.begin(), own.commands_allowed.end()).size(), 81u);
  // The form with four iterators also returns false when the lengths differ, instead of reading
  // past the shorter list.
  EXPECT_TRUE(std::equal(own.commands_allowed.begin(), own.commands_allowed.end(), own_commands().begin(),
                         own_commands().end()));
}

TEST(PermissionManifests, PairsAllowOrDenyTheirOneCommand) {
  const PermissionManifests manifests = permission_manifests();
  const AclManifest& window = manifests.at("core:window");
  // Identifiers are written with hyphens and commands with underscores. Each half of a pair fills
  // one list and leaves the other empty.
  EXPECT_EQ(window.permissions.at("allow-set-always-on-top").commands_allowed,
            std::vector<std::string>{"set_always_on_top"});
  EXPECT_TRUE(window.permissions.at("allow-set-always-on-top").commands_denied.empty());
  EXPECT_EQ(window.permissions.at("deny-set-always-on-top").commands_denied,
            std::vector<std::string>{"set_always_on_top"});
  EXPECT_TRUE(window.permissions.at("deny-set-always-on-top").commands_allowed.empty());
  const AclManifest& fs = manifests.at("fs");
  // The two sides are not mirror images here: allowing brings open and write along, while denying
  // names only write_file. DeniedMapComesFirst builds on this difference.
  EXPECT_EQ(fs.permissions.at("allow-write-file").commands_allowed,
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.permissions.at("deny-write-file").commands_denied, std::vector<std::string>{"write_file"});
  EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").commands_allowed,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_TRUE(manifests.at("core:app").permissions.contains("allow-quorlane-version"));
}

TEST(PermissionManifests, DefaultSetsExpandAsGranted) {
  const PermissionManifests manifests = permission_manifests();

  const auto core = resolve(manifests, "core", "default");
  // The nine members are the default sets of the core plugins: 8 for app, 4 event, 5 image, 22
  // menu, 8 path, 1 resources, 12 tray, 4 webview and 28 window make 92.
  EXPECT_EQ(allowed_commands(core).size(), 92u);
  EXPECT_EQ(denied_count(core), 0u);
  EXPECT_TRUE(scope_entries(core).empty());

  const auto app = allowed_commands(resolve(manifests, "core:app", "default"));
  EXPECT_EQ(app,
            (std::vector<std::string>{"version", "name", "quorlane_version", "identifier", "bundle_type",
                                      "register_listener", "remove_listener", "supports_multiple_windows"}));

  const auto fs = resolve(manifests, "fs", "default");
  // The two scope-app names appear among the commands, because these permissions list them there
  // like any command. That is why the access table later holds the key plugin:fs|scope-app-index.
  EXPECT_EQ(allowed_commands(fs),
            (std::vector<std::string>{"mkdir", "scope-app-index", "read_dir", "read_file", "read_text_file",
                                      "read_text_file_lines", "read_text_file_lines_next", "exists",
                                      "scope-app-recursive"}));
  EXPECT_EQ(denied_count(fs), 0u);
  EXPECT_TRUE(scope_entries(fs).empty());
  // The default set has three members but resolves to four permissions, because nested sets are
  // replaced by their contents.
  ASSERT_EQ(fs.size(), 4u);
  // Despite their names these two deny no command, as the zero count above shows, so they leave
  // the table's denied map empty.
  EXPECT_EQ(fs[2].permission->identifier, "deny-webview-data-linux");
  EXPECT_EQ(fs[3].permission->identifier, "deny-webview-data-windows");

  const auto opener = resolve(manifests, "opener", "default");
  EXPECT_EQ(allowed_commands(opener), (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(scope_entries(opener),
            (std::vector<ScopeEntry>{
                ScopeEntry::object({{"url", "mailto:*"}}), ScopeEntry::object({{"url", "tel:*"}}),
                ScopeEntry::object({{"url", "http://*"}}), ScopeEntry::object({{"url", "https://*"}})}));

  // An empty default set is a valid result and not an error. It grants none of the plugin's ten
  // permissions, which is why register is refused in the check cases.
  EXPECT_TRUE(resolve(manifests, "global-shortcut", "default").empty());
  EXPECT_EQ(allowed_commands(resolve(manifests, "shell", "default")), std::vector<std::string>{"open"});
  EXPECT_EQ(allowed_commands(resolve(manifests, "updater", "default")),
            (std::vector<std::string>{"check", "download", "install", "download_and_install"}));
}

TEST(PermissionManifests, FileSystemScopesPerLocation) {
  const PermissionManifests manifests = permission_manifests();
  const AclManifest& fs = manifests.at("fs");
  const auto paths = [&fs](const std::string& id) {
    std::vector<std::string> out;
    // Both at() and value() throw, so an unknown identifier or a permission without a scope fails
    // the test instead of yielding an empty list.
    for (const ScopeEntry& entry : fs.permissions.at(id).scope_allowed.value())
      out.emplace_back(entry["path"].as_string());
    return out;
  };
  // Five application folders with two entries each make ten.
  EXPECT_EQ(paths("scope-app").size(), 10u);
  EXPECT_EQ(paths("scope-app-index"),
            (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  EXPECT_EQ(paths("scope-app-recursive").size(), 10u);
  EXPECT_EQ(paths("scope-app-recursive")[1], "$APPCONFIG/**");
  EXPECT_EQ(paths("scope-applocaldata"), (std::vector<std::string>{"$APPLOCALDATA", "$APPLOCALDATA/*"}));
  EXPECT_EQ(paths("scope-video-index"), std::vector<std::string>{"$VIDEO"});
  EXPECT_EQ(paths("scope-home-recursive"), (std::vector<std::string>{"$HOME", "$HOME/**"}));
  // A set of this kind pairs a permission that brings commands with one that brings paths.
  // Resolving it must deliver both parts.
  EXPECT_EQ(fs.permission_sets.at("allow-download-write-recursive").permissions,
            (std::vector<std::string>{"write-all", "scope-download-recursive"}));
  EXPECT_EQ(fs.permission_sets.at("allow-app-meta").permissions,
            (std::vector<std::string>{"read-meta", "scope-app-index"}));
  const auto read = resolve(manifests, "fs", "allow-desktop-read");
  EXPECT_EQ(allowed_commands(read).size(), 14u);
  EXPECT_EQ(scope_entries(read).size(), 2u);
}

TEST(PermissionManifests, ResolutionFailsOnUnknownNamesAndCycles) {
  const PermissionManifests manifests = permission_manifests();
  // Three ways to fail: a name missing from an existing manifest, a reference to a manifest that
  // does not exist, and the default set of a manifest that has none.
  EXPECT_FALSE(resolve_permission(manifests, "fs", "allow-nothing"));
  EXPECT_FALSE(resolve_permission(manifests, "__app-acl__", "single-instance:default"));
  EXPECT_FALSE(resolve_permission(manifests, "__app-acl__", "default"));

  PermissionManifests looped;
  // The set a names b without a prefix, and b names a back as "m:a". Both spellings must count as
  // the same manifest, or the walk from a to b and back would not end.
  looped["m"].permission_sets["a"] = {"a", "", {"b"}};
  looped["m"].permission_sets["b"] = {"b", "", {"m:a"}};
  const auto cycle = resolve_permission(looped, "m", "a");
  ASSERT_FALSE(cycle);
  EXPECT_NE(cycle.error().find("contains itself"), std::string::npos) << cycle.error();
}

// The table ----------------------------------------------------------------

class AccessTableTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests below can use the table
  // without checking it again.
  void SetUp() override {
    auto built = build_access_table(manifests_, bridge_capability(kDomains));
    ASSERT_TRUE(built) << built.error();
    table_ = std::move(*built);
  }
  PermissionManifests manifests_ = permission_manifests();
  AccessTable table_;
};

TEST_F(AccessTableTest, HoldsTwoHundredTwentyTwoKeys) {
  // The 81 own commands and 141 plugin commands. Of the latter, 92 come from the core default set
  // and 49 from the other plugins.
  EXPECT_EQ(table_.allowed.size(), 222u);
  std::map<std::string, std::size_t> per_plugin;
  std::vector<std::string> own;
  for (const auto& [key, grants] : table_.allowed) {
    if (key.starts_with("plugin:")) {
      // "plugin:" has 7 characters. In "plugin:window|title" the bar is at index 13, so 6
      // characters from index 7 on give "window".
      ++per_plugin[key.substr(7, key.find('|') - 7)];
    } else {
      own.push_back(key);
    }
  }
  std::vector<std::string> expected_own(own_commands().begin(), own_commands().end());
  // The keys collected above come out of the map sorted, whereas own_commands() has an order of
  // its own.
  std::sort(expected_own.begin(), expected_own.end());
  EXPECT_EQ(own, expected_own);
  EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{{"app", 8},
                                                            {"autostart", 3},
                                                            {"event", 4},
                                                            {"fs", 9},
                                                            {"image", 5},
                                                            {"menu", 22},
                                                            {"notification", 16},
                                                            {"opener", 2},
                                                            {"path", 8},
                                                            {"resources", 1},
                                                            {"shell", 1},
                                                            {"store", 14},
                                                            {"tray", 12},
                                                            {"updater", 4},
                                                            {"webview", 4},
                                                            {"window", 28}}));
  EXPECT_TRUE(table_.allowed.contains("plugin:app|quorlane_version"));
  EXPECT_TRUE(table_.allowed.contains("plugin:fs|scope-app-index"));
  EXPECT_TRUE(table_.denied.empty());
  EXPECT_TRUE(table_.command_scopes.empty());
  // While this is set, local pages need a grant for the program's own commands too.
  // ClearAppCheckLetsLocalPagesCallOwnCommands shows the other setting.
  EXPECT_TRUE(table_.app_check);
}

TEST_F(AccessTableTest, EveryKeyHoldsTheSameSevenGrants) {
  const std::vector<std::string> patterns = {
      "https://quorlane.com",     "https://quorlane.com/*",          "https://*.quorlane.com",
      "https://*.quorlane.com/*", "https://*.quorlane.pagesite.app", "https://*.quorlane.pagesite.app/*"};
  for (const auto& [key, grants] : table_.allowed) {
    ASSERT_EQ(grants.size(), 7u) << key;
    EXPECT_TRUE(std::holds_alternative<LocalContext>(grants[0].context)) << key;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const CommandGrant& grant = grants[i];
      // No grant refers to a command scope, which matches the empty command_scopes map.
      EXPECT_FALSE(grant.scope_id);
      EXPECT_TRUE(grant.webviews.empty());
      ASSERT_EQ(grant.windows.size(), 4u);
      EXPECT_EQ(grant.windows[0].source(), "quorlane-web");
      EXPECT_EQ(grant.windows[3].source(), "ring");
      if (i > 0) {
        // The local grant takes index 0, so the remote patterns are shifted by one.
        EXPECT_EQ(std::get<RemoteContext>(grant.context).pattern.source(), patterns[i - 1]) << key;
      }
    }
  }
}

TEST_F(AccessTableTest, GlobalScopesOfFileSystemAndOpener) {
  // The fs plugin has an entry although both of its lists are empty. A lookup can therefore tell
  // an empty scope from none at all.
  ASSERT_EQ(table_.global_scopes.size(), 2u);
  EXPECT_EQ(table_.global_scopes.begin()->first, "fs");
  EXPECT_TRUE(table_.global_scopes.at("fs").allow.empty());
  EXPECT_TRUE(table_.global_scopes.at("fs").deny.empty());
  EXPECT_EQ(table_.global_scopes.at("opener").allow,
            (std::vector<ScopeEntry>{
                ScopeEntry::object({{"url", "mailto:*"}}), ScopeEntry::object({{"url", "tel:*"}}),
                ScopeEntry::object({{"url", "http://*"}}), ScopeEntry::object({{"url", "https://*"}})}));
  EXPECT_TRUE(table_.global_scopes.at("opener").deny.empty());
}

TEST(AccessTableBuild, FailsOnBrokenCapabilities) {
  const PermissionManifests manifests = permission_manifests();
  Capability bad_pattern = bridge_capability(kDomains);
  // The star must be a host label of its own. Joined to the name as a plain wildcard it would also
  // cover evilquorlane.com. The error has to quote the pattern, so that the faulty line can be
  // found.
  bad_pattern.contexts.push_back("https://*quorlane.com");
  const auto pattern = build_access_table(manifests, bad_pattern);
  ASSERT_FALSE(pattern);
  EXPECT_NE(pattern.error().find("https://*quorlane.com"), std::string::npos) << pattern.error();

  Capability bad_window = bridge_capability(kDomains);
  // An unclosed bracket makes the label pattern invalid, and the whole build fails instead of
  // leaving that window out.
  bad_window.windows.push_back("ring[");
  EXPECT_FALSE(build_access_table(manifests, bad_window));

  Capability bad_permission = bridge_capability(kDomains);
  // No manifest has this name, so the failure comes from resolving the permission and must name
  // the plugin.
  bad_permission.permissions.push_back("clipboard:default");
  const auto permission = build_access_table(manifests, bad_permission);
  ASSERT_FALSE(permission);
  EXPECT_NE(permission.error().find("clipboard"), std::string::npos) << permission.error();
}

TEST(CommandKey, OwnBareAndPluginsPrefixed) {
  // The program's own commands stay bare. For the core plugins the "core:" part is dropped, so
  // core:window gives "plugin:window|title".
  EXPECT_EQ(command_key("__app-acl__", "providers_launch"), "providers_launch");
  EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(command_key("opener", "open_url"), "plugin:opener|open_url");
}

// The check ----------------------------------------------------------------

const PermissionChecker& checker() {
  // Built on first use and then shared, which is possible because the tests only read from it. If
  // building throws, the static stays uninitialised and the next caller tries again.
  static const PermissionChecker instance = [] {
    auto made = make_permission_checker(kDomains);
    if (!made) throw std::logic_error(made.error());
    // Moves the checker out of the result; returning the dereferenced result directly would ask
    // for a copy.
    return std::move(*made);
  }();
  return instance;
}

// One call and its expected outcome. The window label also serves as the webview label.
struct CheckCase {
  std::string_view key;
  std::string_view window;
  std::string_view page;  // "local" or a URL
  bool allowed;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.key << " on " << c.window << " from " << c.page;
}

// The word "local" makes a local origin without parsing a URL. Other strings go through
// classify_page, so cases with a quorlane: address test the classification as well.
PageOrigin origin_of(std::string_view page) {
  return page == "local" ? PageOrigin::local("quorlane://localhost/overlay.html") : classify_page(page);
}

class PermissionCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(PermissionCheck, DecidesByKeyWindowAndOrigin) {
  const CheckCase& c = GetParam();
  const auto result = checker().check(c.key, c.window, c.window, origin_of(c.page));
  EXPECT_EQ(result.has_value(), c.allowed)
      << c.key << " on " << c.window << " from " << c.page << (result ? "" : ": " + result.error());
  // A permitted call returns the grants that matched, so the list must not be empty. The channel
  // fetch is the exception, because it passes without a grant.
  if (result && c.key != kChannelFetchKey) {
    EXPECT_FALSE(result->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PermissionCheck,
    testing::Values(
        // Local pages in the overlay and incoming-call windows.
        CheckCase{"close_ring_window", "ring", "local", true},
        CheckCase{"ring_accept", "ring", "local", true},
        CheckCase{"show_overlay_notification", "overlay", "local", true},
        CheckCase{"plugin:event|listen", "overlay", "local", true},
        CheckCase{"ring_accept", "settings", "local", false},
        // The remote web application on its origin and subdomains.
        CheckCase{"providers_launch", "main", "https://quorlane.com/", true},
        CheckCase{"providers_launch", "main", "https://quorlane.com/app/library?tab=1", true},
        CheckCase{"read_clip_bytes", "main", "https://app.quorlane.com/x", true},
        CheckCase{"plugin:updater|check", "main", "https://beta.app.quorlane.com/", true},
        CheckCase{"providers_launch", "quorlane-web", "https://quorlane.com/", true},
        // http, other hosts, other ports and other labels.
        CheckCase{"providers_launch", "main", "http://quorlane.com/", false},
        CheckCase{"quit_app", "main", "http://app.quorlane.com/", false},
        CheckCase{"quit_app", "main", "https://quorlane.com:8443/", false},
        CheckCase{"quit_app", "main", "https://evilquorlane.com/", false},
        CheckCase{"quit_app", "main", "https://quorlane.com.evil.net/", false},
        CheckCase{"quit_app", "main", "https://quorlane.com@evil.net/", false},
        CheckCase{"quit_app", "main", "https://example.org/", false},
        CheckCase{"quit_app", "main", "about:blank", false},
        CheckCase{"quit_app", "main", "not a url", false},
        CheckCase{"quit_app", "Main", "https://quorlane.com/", false},
        CheckCase{"quit_app", "main2", "https://quorlane.com/", false},
        CheckCase{"quit_app", "", "https://quorlane.com/", false},
        CheckCase{"plugin:window|title", "popup", "https://quorlane.com/", false},
        // A local-origin page on the remote side is no remote grant, and a
        // remote URL does not make a local page.
        CheckCase{"quit_app", "main", "quorlane://localhost/index.html", true},
        CheckCase{"quit_app", "main", "quorlane://localhost:8080/index.html", false},
        CheckCase{"quit_app", "main", "quorlane://other/index.html", false},
        // The hosting platform: only the maker's namespace.
        CheckCase{"providers_launch", "main", "https://preview-42.quorlane.pagesite.app/", true},
        CheckCase{"providers_launch", "main", "https://quorlane.pagesite.app/", false},
        CheckCase{"providers_launch", "main", "https://pagesite.app/", false},
        CheckCase{"providers_launch", "main", "https://attacker.pagesite.app/", false},
        CheckCase{"providers_launch", "main", "https://quorlane.attacker.pagesite.app/", false},
        CheckCase{"providers_launch", "main", "https://quorlane-pagesite.app/", false},
        CheckCase{"providers_launch", "main", "http://x.quorlane.pagesite.app/", false},
        // Window queries pass, window changes and global shortcuts do not.
        CheckCase{"plugin:window|title", "main", "https://quorlane.com/", true},
        CheckCase{"plugin:window|internal_toggle_maximize", "main", "https://quorlane.com/", true},
        CheckCase{"plugin:webview|internal_toggle_devtools", "main", "https://quorlane.com/", true},
        CheckCase{"plugin:window|set_size", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:window|set_position", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:window|close", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:window|create", "main", "local", false},
        CheckCase{"plugin:webview|create_webview_window", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:global-shortcut|register", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:global-shortcut|unregister_all", "overlay", "local", false},
        // URL opener and file system.
        CheckCase{"plugin:opener|open_url", "main", "https://quorlane.com/", true},
        CheckCase{"plugin:opener|open_path", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:fs|read_file", "main", "https://quorlane.com/", true},
        CheckCase{"plugin:fs|mkdir", "main", "https://quorlane.com/", true},
        CheckCase{"plugin:fs|write_file", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:fs|remove", "main", "https://quorlane.com/", false},
        // Names that are no key.
        CheckCase{"Quit_app", "main", "https://quorlane.com/", false},
        CheckCase{"quit_app ", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:window|", "main", "https://quorlane.com/", false},
        CheckCase{"plugin:single-instance|focus", "main", "https://quorlane.com/", false},
        // The channel fetch needs no grant.
        CheckCase{kChannelFetchKey, "main", "https://quorlane.com/", true},
        CheckCase{kChannelFetchKey, "overlay", "local", true}));

TEST(PermissionCheckAll, RemoteMainMayCallEveryKey) {
  for (const auto& [key, grants] : checker().table().allowed) {
    // One address for each host form: the bare domain, a subdomain and the maker's namespace on
    // the hosting platform.
    for (std::string_view url : {"https://quorlane.com/", "https://app.quorlane.com/home",
                                 "https://build-7.quorlane.pagesite.app/"}) {
      const auto result = checker().check(key, "main", "main", classify_page(url));
      ASSERT_TRUE(result) << key << " from " << url << ": " << result.error();
      EXPECT_EQ(result->size(), 2u) << key;  // the bare pattern and the "/*" one
    }
    EXPECT_FALSE(checker().check(key, "main", "main", classify_page("http://quorlane.com/")));
    // The address is a granted one here, so only the window label can cause the refusal.
    EXPECT_FALSE(checker().check(key, "other", "other", classify_page("https://quorlane.com/")));
    const auto local = checker().check(key, "ring", "ring", PageOrigin::local());
    ASSERT_TRUE(local) << key;
    // Only the local grant fits a local page; the six remote patterns must not match it.
    ASSERT_EQ(local->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<LocalContext>(local->front()->context));
  }
}

TEST(PermissionCheckAll, RefusalNamesTheKeyAndKeepsSecretsOut) {
  // The http scheme causes the refusal. User name, password, query and fragment must be missing
  // from the message, which keeps only scheme, host and path.
  const auto refused = checker().check("providers_launch", "main", "main",
                                       classify_page("http://user:pw@quorlane.com/cb?token=secret#x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "providers_launch not allowed on window \"main\", webview \"main\", URL: http://quorlane.com/cb");
  // Passing the text straight to remote() skips classify_page. The message must then say that this
  // is no URL instead of repeating it.
  const auto garbage = checker().check("quit_app", "main", "main", PageOrigin::remote("::"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "quit_app not allowed on window \"main\", webview \"main\", URL: (not a URL)");
}

TEST(PermissionCheckAll, ChannelFetchPassesWithoutGrants) {
  // Neither the label nor the host appears in any grant, so the key alone lets the call through.
  const auto result =
      checker().check(kChannelFetchKey, "anything", "anything", classify_page("https://x.org/"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

TEST(PermissionCheckAll, GlobalScopeByPluginName) {
  ASSERT_NE(checker().global_scope("opener"), nullptr);
  EXPECT_EQ(checker().global_scope("opener")->allow.size(), 4u);
  ASSERT_NE(checker().global_scope("fs"), nullptr);
  EXPECT_TRUE(checker().global_scope("fs")->allow.empty());
  // The plugin has a granted command but no scope, so the answer is null, unlike the empty scope
  // of fs.
  EXPECT_EQ(checker().global_scope("shell"), nullptr);
  // No grant carries a scope id, so even the lowest one finds nothing.
  EXPECT_EQ(checker().command_scope(0), nullptr);
}

TEST(PermissionCheckAll, GrantedUrlsForNavigation) {
  // Only the address is judged here, without key or window. The local origin counts with or
  // without a path.
  for (std::string_view url :
       {"https://quorlane.com/", "https://quorlane.com/?_cb=1", "https://a.quorlane.com/x",
        "https://p1.quorlane.pagesite.app/", "quorlane://localhost/overlay.html", "quorlane://localhost"}) {
    EXPECT_TRUE(checker().grants_url(url)) << url;
  }
  // Each differs from a granted address in one respect, such as scheme, port or host, or has no
  // host to match. The bare namespace host is refused because the pattern asks for a label in
  // front of it.
  for (std::string_view url :
       {"http://quorlane.com/", "https://quorlane.com:444/", "https://evil.net/",
        "https://quorlane.pagesite.app/", "https://x.pagesite.app/", "quorlane://evil/", "file:///etc/passwd",
        "about:blank", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(checker().grants_url(url)) << url;
  }
}

// A checker over the real catalogue for a variant of the capability.
PermissionChecker checker_for(const Capability& capability, bool app_check = true) {
  PermissionManifests manifests = permission_manifests();
  // The table must be built before the manifests are moved into the checker below.
  auto table = build_access_table(manifests, capability);
  if (!table) throw std::logic_error(table.error());
  // Replaces the value the build has set, and has to happen before the table is handed over.
  table->app_check = app_check;
  return PermissionChecker(std::move(manifests), std::move(*table));
}

TEST(PermissionCheckRules, DeniedMapComesFirst) {
  Capability capability = bridge_capability(kDomains);
  // The allow side brings write_file, open and write, the deny side only write_file. One key is
  // thus both allowed and denied, and the denial must win.
  capability.permissions = {"fs:allow-write-file", "fs:deny-write-file"};
  const PermissionChecker custom = checker_for(capability);
  EXPECT_EQ(custom.table().denied.size(), 1u);
  const PageOrigin page = classify_page("https://quorlane.com/");
  EXPECT_FALSE(custom.check("plugin:fs|write_file", "main", "main", page));
  // The other commands of the allow permission are not denied.
  EXPECT_TRUE(custom.check("plugin:fs|open", "main", "main", page));
  EXPECT_TRUE(custom.check("plugin:fs|write", "main", "main", page));
}

TEST(PermissionCheckRules, ClearAppCheckLetsLocalPagesCallOwnCommands) {
  Capability capability = bridge_capability(kDomains);
  // Leaves out the permission for the program's own commands, so quit_app has no grant at all and
  // only the cleared flag can let it pass.
  capability.permissions = {"core:default"};
  const PermissionChecker custom = checker_for(capability, false);
  const auto own = custom.check("quit_app", "anything", "anything", PageOrigin::local());
  ASSERT_TRUE(own);
  // The empty list shows that the call passed without a grant; the window label played no part.
  EXPECT_TRUE(own->empty());
  // The cleared flag helps local pages only. The next line shows that it does not reach plugin
  // commands either, which still need a grant.
  EXPECT_FALSE(custom.check("quit_app", "main", "main", classify_page("https://quorlane.com/")));
  EXPECT_FALSE(custom.check("plugin:fs|read_file", "ring", "ring", PageOrigin::local()));
}

TEST(PermissionCheckRules, WebviewPatternsAlsoAdmit) {
  Capability capability = bridge_capability(kDomains);
  capability.windows = {"main"};
  capability.webviews = {"embed-*"};
  const PermissionChecker custom = checker_for(capability);
  const PageOrigin page = classify_page("https://quorlane.com/");
  // Either label is enough: here the webview fits "embed-*" although the window is not "main", and
  // in the next line it is the other way round. Only when both miss is the call refused.
  EXPECT_TRUE(custom.check("quit_app", "other", "embed-1", page));
  EXPECT_TRUE(custom.check("quit_app", "main", "x", page));
  EXPECT_FALSE(custom.check("quit_app", "other", "x", page));
}

TEST(PermissionCheckRules, CheckerSurvivesMoves) {
  auto made = make_permission_checker(kDomains);
  ASSERT_TRUE(made);
  PermissionChecker moved = std::move(*made);
  PermissionChecker again = std::move(moved);
  EXPECT_TRUE(again.grants_url("https://quorlane.com/"));
  const auto grants = again.check("quit_app", "main", "main", classify_page("https://quorlane.com/"));
  ASSERT_TRUE(grants);
  // check() hands out pointers to grants. Reading through them after two moves shows that they
  // lead to live grants and not into a checker that was moved from.
  for (const CommandGrant* grant : *grants) EXPECT_EQ(grant->windows.size(), 4u);
}

TEST(ClassifyPage, OnlyTheLocalOriginIsLocal) {
  EXPECT_TRUE(classify_page("quorlane://localhost/ring.html").is_local());
  // Scheme and host are compared without regard to case, unlike window labels and command keys.
  EXPECT_TRUE(classify_page("QUORLANE://LOCALHOST/").is_local());
  // The host must be exactly localhost, not merely begin with it. The next two lines show that the
  // right host under https, or a host ending in .localhost, is not local either.
  EXPECT_FALSE(classify_page("quorlane://localhost.evil.net/").is_local());
  EXPECT_FALSE(classify_page("https://localhost/").is_local());
  EXPECT_FALSE(classify_page("http://ipc.localhost/").is_local());
  EXPECT_FALSE(classify_page("").is_local());
}

}  // namespace
}  // namespace quorlane::context
