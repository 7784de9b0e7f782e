#pragma once
// The access table: for every command key that a page may call, the grants
// that say from which windows and page origins it may be called, plus the
// global scopes that plugins read.
//
// Command keys: an own command by its bare name ("providers_launch"); a
// plugin or core-area command as "plugin:" + plugin + "|" + command
// ("plugin:window|title", "plugin:opener|open_url"); core areas drop the
// "core:" of their manifest key.
//
// The table follows from one capability: the windows it names, its page
// contexts (local first, then remote URL patterns) and its permissions.
// Every command that an expanded permission allows gets one grant per
// context; a denied command goes to the denied map the same way; the scope
// entries of a permission that allows no command form its plugin's global
// scope.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/domains.hpp"
#include "context/glob.hpp"
#include "context/permission_manifests.hpp"
#include "context/url_pattern.hpp"
#include "platform/result.hpp"

namespace quorlane::context {

// The framework's local origin (embedded pages).
struct LocalContext {
  bool operator==(const LocalContext&) const = default;
};
// A remote origin, given by a URL pattern.
struct RemoteContext {
  UrlPattern pattern;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  GrantContext context;
};

struct ScopeLists {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTable {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;  // by plugin name
  // When set, the program's own commands are checked for local pages too.
  bool app_check = true;
};

// A capability in source form. A context is std::nullopt for the local
// origin or the text of a remote URL pattern. Permissions are "manifest:id"
// ("core:default", "fs:default") or a bare id of the program's own manifest.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::optional<std::string>> contexts;
  std::vector<std::string> permissions;
};

// The one capability of this program: windows quorlane-web, main, overlay
// and ring; the local origin, https://<web>, https://<web>/*,
// https://*.<web>, https://*.<web>/*, https://*.<hosting>,
// https://*.<hosting>/*; the own commands and the default sets of core,
// autostart, fs, notification, opener, shell, store and updater.
[[nodiscard]] Capability bridge_capability(const Domains& domains);

// The key under which a command of `manifest` is called.
[[nodiscard]] std::string command_key(std::string_view manifest, std::string_view command);

// Builds the table. Fails when a permission is unknown or a window or URL
// pattern does not compile.
[[nodiscard]] Result<AccessTable> build_access_table(const PermissionManifests& manifests,
                                                     const Capability& capability);

}  // namespace quorlane::context
