#pragma once
// The permission catalogue: one manifest for the program's own commands,
// ten for the framework's core areas and one for each plugin that carries
// permissions (launch at login, file system, global shortcuts,
// notifications, URL opener, shell, key-value store, self-update).
//
// A manifest holds permissions (each allows and/or denies commands of its
// plugin or core area by their bare names, and may carry scope entries) and
// permission sets (lists of member identifiers), plus an optional default
// set. Members are bare identifiers of the same manifest, or qualified
// ("core:path:default": manifest key, ':', identifier); "default" names the
// manifest's default set. The catalogue is built from compact tables at
// start-up and never changes afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "wire/json.hpp"

namespace quorlane::context {

// The manifest of the program's own commands and its one permission.
inline constexpr std::string_view kAppManifest = "__app-acl__";
inline constexpr std::string_view kOwnCommandsPermission = "quorlane-commands";
// The core application area's query of the framework's own version (key
// "plugin:app|quorlane_version"); the framework answers it.
inline constexpr std::string_view kFrameworkVersionCommand = "quorlane_version";

// A scope entry: a JSON value whose shape belongs to the plugin that reads
// it ({"path": ...} for the file system, {"url": ...} for the URL opener).
using ScopeEntry = wire::Json;

struct AclPermission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeEntry>> scope_allowed;
  std::optional<std::vector<ScopeEntry>> scope_denied;
  std::optional<std::vector<std::string>> platforms;
};

struct AclPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in order
};

struct AclManifest {
  std::optional<AclPermissionSet> default_permission;  // identifier "default"
  std::map<std::string, AclPermission, std::less<>> permissions;
  std::map<std::string, AclPermissionSet, std::less<>> permission_sets;
  std::optional<wire::Json> global_scope_schema;
};

// Manifest key -> manifest, in byte order of the keys.
using PermissionManifests = std::map<std::string, AclManifest, std::less<>>;

// The 81 commands of the program: the names of the command table's rows,
// in the rows' order, which is the order of the own permission.
[[nodiscard]] std::span<const std::string_view> own_commands();

// The 19 manifests.
[[nodiscard]] PermissionManifests permission_manifests();

// One permission reached by expanding an identifier, with the key of the
// manifest it belongs to.
struct ResolvedPermission {
  std::string_view manifest;
  const AclPermission* permission;
};

// Expands `identifier` as seen from `manifest` (bare or qualified; a set or
// "default" expands its members in order, recursively) into permissions.
// Fails on an unknown manifest or identifier and on a set that contains
// itself.
[[nodiscard]] Result<std::vector<ResolvedPermission>> resolve_permission(const PermissionManifests& manifests,
                                                                         std::string_view manifest,
                                                                         std::string_view identifier);

}  // namespace quorlane::context
