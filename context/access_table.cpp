/*
 * Expands a capability's permissions into command keys and files grants under them, with the
 * window, webview and page patterns compiled beforehand. Those patterns are the same for the whole
 * capability: the permissions decide which keys exist, the patterns what their grants hold. Errors
 * come back as text in the Result, and the table is handed out only after the last permission.
 */
#include "context/access_table.hpp"
#include "platform/result.hpp"

#include <fmt/format.h>

#include <set>

namespace quorlane::context {
namespace {

constexpr std::string_view kCorePrefix = "core:";

// The name under which the framework routes a manifest's commands.
std::string_view plugin_name(std::string_view manifest) {
  // "core:window" becomes "window", while "fs" passes through unchanged. The result is a view into
  // the argument's text and must not outlive it.
  return manifest.starts_with(kCorePrefix) ? manifest.substr(kCorePrefix.size()) : manifest;
}

Result<std::vector<GlobPattern>> compile_globs(const std::vector<std::string>& sources) {
  std::vector<GlobPattern> out;
  for (const std::string& source : sources) {
    QUORLANE_TRY(pattern, GlobPattern::compile(source));
    out.push_back(std::move(*pattern));
  }
  return out;
}

Result<std::vector<GrantContext>> compile_contexts(const std::vector<std::optional<std::string>>& sources) {
  std::vector<GrantContext> out;
  for (const auto& source : sources) {
    if (!source) {
      out.emplace_back(LocalContext{});
      continue;
    }
    QUORLANE_TRY(pattern, UrlPattern::compile(*source));
    out.emplace_back(RemoteContext{std::move(*pattern)});
  }
  return out;
}

}  // namespace

Capability bridge_capability(const Domains& domains) {
  const std::string web = "https://" + domains.web;
  const std::string web_subdomains = "https://*." + domains.web;
  const std::string hosting_subdomains = "https://*." + domains.hosting;
  // One local and six remote contexts make seven grants for a key. The web domain is listed itself
  // and with its subdomains, the hosting domain through its subdomains alone.
  return Capability{
      .identifier = "bridge-capability",
      .windows = {"quorlane-web", "main", "overlay", "ring"},
      .webviews = {},
      .contexts = {std::nullopt, web, web + "/*", web_subdomains, web_subdomains + "/*", hosting_subdomains,
                   hosting_subdomains + "/*"},
      .permissions = {std::string(kOwnCommandsPermission), "core:default", "autostart:default", "fs:default",
                      "notification:default", "opener:default", "shell:default", "store:default",
                      "updater:default"},
  };
}

std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifest) return std::string(command);
  return fmt::format("plugin:{}|{}", plugin_name(manifest), command);
}

Result<AccessTable> build_access_table(const PermissionManifests& manifests, const Capability& capability) {
  const auto fail = [&capability](std::string_view reason) {
    return std::unexpected(fmt::format("capability {}: {}", capability.identifier, reason));
  };
  // Patterns are compiled before the permissions are looked at, so a bad one fails the build even
  // if no command would use it.
  auto windows = compile_globs(capability.windows);
  if (!windows) return fail(windows.error());
  auto webviews = compile_globs(capability.webviews);
  if (!webviews) return fail(webviews.error());
  auto contexts = compile_contexts(capability.contexts);
  if (!contexts) return fail(contexts.error());

  AccessTable table;
  // A key gets the capability's grants once, however many of its
  // permissions name the command.
  std::set<std::string, std::less<>> allowed_keys;
  std::set<std::string, std::less<>> denied_keys;
  const auto add_grants = [&](GrantMap& map, std::set<std::string, std::less<>>& seen, std::string key) {
    // Allowed and denied keys have their own sets, so a command named on both sides gets grants in
    // both maps.
    if (!seen.insert(key).second) return;
    std::vector<CommandGrant>& grants = map[key];
    for (const GrantContext& context : *contexts) {
      grants.push_back(CommandGrant{std::nullopt, *windows, *webviews, context});
    }
  };

  for (const std::string& permission : capability.permissions) {
    auto resolved = resolve_permission(manifests, kAppManifest, permission);
    if (!resolved) return fail(resolved.error());
    // One permission may expand to several entries, so keys are built from the entry's manifest,
    // not from the permission's text.
    for (const ResolvedPermission& entry : *resolved) {
      const AclPermission& acl = *entry.permission;
      for (const std::string& command : acl.commands_allowed) {
        add_grants(table.allowed, allowed_keys, command_key(entry.manifest, command));
      }
      for (const std::string& command : acl.commands_denied) {
        add_grants(table.denied, denied_keys, command_key(entry.manifest, command));
      }
      // Only the allowed list is tested, so a permission that just denies commands also lands
      // here. Scope entries are appended, so several permissions of one plugin add up, and the
      // plugin gets its place in the map even when no scope is given.
      if (acl.commands_allowed.empty()) {
        ScopeLists& scope = table.global_scopes[std::string(plugin_name(entry.manifest))];
        if (acl.scope_allowed)
          scope.allow.insert(scope.allow.end(), acl.scope_allowed->begin(), acl.scope_allowed->end());
        if (acl.scope_denied)
          scope.deny.insert(scope.deny.end(), acl.scope_denied->begin(), acl.scope_denied->end());
      }
    }
  }
  table.app_check = true;
  return table;
}

}  // namespace quorlane::context
