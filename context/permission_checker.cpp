#include "context/permission_checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorlane::context {
namespace {

bool is_local_origin(const ParsedUrl& url) { return url.origin() == kLocalOrigin; }

bool labels_match(const CommandGrant& grant, std::string_view window, std::string_view webview) {
  const auto matches = [](const std::vector<GlobPattern>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(),
                       [label](const GlobPattern& g) { return g.matches(label); });
  };
  return matches(grant.webviews, webview) || matches(grant.windows, window);
}

// Whether a grant's context admits the page; `url` is the parsed page URL
// of a remote page (std::nullopt when it does not parse).
bool context_matches(const CommandGrant& grant, const PageOrigin& page, const std::optional<ParsedUrl>& url) {
  if (std::holds_alternative<LocalContext>(grant.context)) return page.is_local();
  if (page.is_local() || !url) return false;
  return std::get<RemoteContext>(grant.context).pattern.matches(*url);
}

}  // namespace

PageOrigin classify_page(std::string_view url) {
  const auto parsed = parse_url(url);
  if (parsed && is_local_origin(*parsed)) return PageOrigin::local(std::string(url));
  return PageOrigin::remote(std::string(url));
}

PermissionChecker::PermissionChecker(PermissionManifests manifests, AccessTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {
  for (const GrantMap* map : {&table_.allowed, &table_.denied}) {
    for (const auto& [key, grants] : *map) {
      for (const CommandGrant& grant : grants) {
        const auto* remote = std::get_if<RemoteContext>(&grant.context);
        if (remote == nullptr) continue;
        const bool known =
            std::any_of(remote_patterns_.begin(), remote_patterns_.end(),
                        [remote](const UrlPattern* p) { return p->source() == remote->pattern.source(); });
        if (!known) remote_patterns_.push_back(&remote->pattern);
      }
    }
  }
}

std::expected<std::vector<const CommandGrant*>, std::string> PermissionChecker::check(
    std::string_view key, std::string_view window, std::string_view webview, const PageOrigin& page) const {
  if (key == kChannelFetchKey) return std::vector<const CommandGrant*>{};
  if (!table_.app_check && page.is_local() && !key.starts_with("plugin:")) {
    return std::vector<const CommandGrant*>{};
  }

  std::optional<ParsedUrl> url;
  if (auto parsed = parse_url(page.url)) url = std::move(*parsed);
  const auto refusal = [&] {
    const std::string shown = url ? url->redacted() : std::string("(not a URL)");
    return std::unexpected(fmt::format(fmt::runtime(kRefusalFormat), key, window, webview, shown));
  };
  const auto matching = [&](const GrantMap& map) {
    std::vector<const CommandGrant*> out;
    if (const auto it = map.find(key); it != map.end()) {
      for (const CommandGrant& grant : it->second) {
        if (context_matches(grant, page, url) && labels_match(grant, window, webview)) out.push_back(&grant);
      }
    }
    return out;
  };

  if (!matching(table_.denied).empty()) return refusal();
  auto grants = matching(table_.allowed);
  if (grants.empty()) return refusal();
  return grants;
}

bool PermissionChecker::grants_url(std::string_view url) const {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  if (is_local_origin(*parsed)) return true;
  return std::any_of(remote_patterns_.begin(), remote_patterns_.end(),
                     [&parsed](const UrlPattern* p) { return p->matches(*parsed); });
}

const ScopeLists* PermissionChecker::global_scope(std::string_view plugin) const {
  const auto it = table_.global_scopes.find(plugin);
  return it == table_.global_scopes.end() ? nullptr : &it->second;
}

const ScopeLists* PermissionChecker::command_scope(std::uint64_t id) const {
  const auto it = table_.command_scopes.find(id);
  return it == table_.command_scopes.end() ? nullptr : &it->second;
}

std::expected<PermissionChecker, std::string> make_permission_checker(const Domains& domains) {
  PermissionManifests manifests = permission_manifests();
  auto table = build_access_table(manifests, bridge_capability(domains));
  if (!table) return std::unexpected(table.error());
  return PermissionChecker(std::move(manifests), std::move(*table));
}

}  // namespace quorlane::context
