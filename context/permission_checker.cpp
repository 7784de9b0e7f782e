/*
 * Decides whether a command may run for a given window, web view and page. The constructor indexes
 * the access table by key and collects its remote patterns; check answers from the index,
 * grants_url from the patterns. Both the index and the patterns are pointers into the checker's
 * own table, so they stay usable only while that table is unchanged.
 */
#include "context/permission_checker.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorlane::context {
namespace {

bool is_local_origin(const ParsedUrl& url) { return url.origin() == kLocalOrigin; }

// One matching side is enough: a grant whose window globs match "main" covers every web view in
// that window, whatever its web-view globs say. An empty glob list matches nothing.
bool labels_match(const CommandGrant& grant, std::string_view window, std::string_view webview) {
  const auto matches = [](const std::vector<GlobPattern>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(),
                       [label](const GlobPattern& g) { return g.matches(label); });
  };
  return matches(grant.webviews, webview) || matches(grant.windows, window);
}

// The page's URL, parsed on first use (std::nullopt when it does not
// parse): only a remote grant and the refusal text read it, so a local page
// let through by local grants is never parsed.
class LazyUrl {
 public:
  // Keeps only a view, so the text must outlive this object; check passes the URL of the page it
  // was given.
  explicit LazyUrl(std::string_view text) : text_(text) {}
  const std::optional<ParsedUrl>& get() {
    if (!parsed_) {
      auto parsed = parse_url(text_);
      parsed_.emplace(parsed ? std::optional<ParsedUrl>(std::move(*parsed)) : std::nullopt);
    }
    return *parsed_;
  }

 private:
  std::string_view text_;
  // The outer optional tells whether parsing was tried, the inner one whether it succeeded, so a
  // text that does not parse is not parsed again.
  std::optional<std::optional<ParsedUrl>> parsed_;
};

// Whether a grant's context admits the page.
bool context_matches(const CommandGrant& grant, const PageOrigin& page, LazyUrl& url) {
  if (std::holds_alternative<LocalContext>(grant.context)) return page.is_local();
  // Returning before url.get() keeps remote patterns from ever applying to a local page and spares
  // the parse.
  if (page.is_local()) return false;
  const auto& parsed = url.get();
  return parsed && std::get<RemoteContext>(grant.context).pattern.matches(*parsed);
}

}  // namespace

// A text that does not parse counts as remote, so it cannot gain the grants meant for local pages.
PageOrigin classify_page(std::string_view url) {
  const auto parsed = parse_url(url);
  if (parsed && is_local_origin(*parsed)) return PageOrigin::local(std::string(url));
  return PageOrigin::remote(std::string(url));
}

PermissionChecker::PermissionChecker(PermissionManifests manifests, AccessTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {
  // The pointers gathered from here on must lead into table_, not into the constructor's argument,
  // so the table has to be moved in first.
  for (const GrantMap* map : {&table_.allowed, &table_.denied}) {
    for (const auto& [key, grants] : *map) {
      for (const CommandGrant& grant : grants) {
        const auto* remote = std::get_if<RemoteContext>(&grant.context);
        if (remote == nullptr) continue;
        // Many grants can carry the same pattern; one pointer per source text is enough for
        // grants_url.
        const bool known =
            std::any_of(remote_patterns_.begin(), remote_patterns_.end(),
                        [remote](const UrlPattern* p) { return p->source() == remote->pattern.source(); });
        if (!known) remote_patterns_.push_back(&remote->pattern);
      }
    }
  }
  // operator[] creates the record at the first sight of a key, so a key in both maps ends up with
  // both pointers set, and a key in one map keeps the other pointer null.
  for (const auto& [key, grants] : table_.allowed) by_key_[key].allowed = &grants;
  for (const auto& [key, grants] : table_.denied) by_key_[key].denied = &grants;
}

Result<std::vector<const CommandGrant*>> PermissionChecker::check(std::string_view key,
                                                                  std::string_view window,
                                                                  std::string_view webview,
                                                                  const PageOrigin& page) const {
  if (key == kChannelFetchKey) return std::vector<const CommandGrant*>{};
  if (!table_.app_check && page.is_local() && !key.starts_with("plugin:")) {
    return std::vector<const CommandGrant*>{};
  }

  LazyUrl url(page.url);
  // Shares the LazyUrl with the grant tests, so a call that tried remote grants and is then
  // refused still parses its URL once.
  const auto refusal = [&] {
    const auto& parsed = url.get();
    const std::string shown = parsed ? parsed->redacted() : std::string("(not a URL)");
    return std::unexpected(fmt::format(fmt::runtime(kRefusalFormat), platform::echo_text(key), window,
                                       webview, platform::echo_text(shown)));
  };
  const auto admits = [&](const CommandGrant& grant) {
    return context_matches(grant, page, url) && labels_match(grant, window, webview);
  };

  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return refusal();
  const KeyGrants& key_grants = found->second;
  // A denied grant counts only if it fits this page and these labels: a denial for window "a"
  // leaves window "b" alone.
  if (key_grants.denied != nullptr &&
      std::any_of(key_grants.denied->begin(), key_grants.denied->end(), admits)) {
    return refusal();
  }
  // Collects every fitting grant instead of stopping at the first. The pointers lead into table_,
  // so they must not be used after the checker is gone.
  std::vector<const CommandGrant*> grants;
  if (key_grants.allowed != nullptr) {
    for (const CommandGrant& grant : *key_grants.allowed) {
      if (admits(grant)) grants.push_back(&grant);
    }
  }
  if (grants.empty()) return refusal();
  return grants;
}

// Looks at neither keys nor labels, so true does not mean that a page at this URL may call a
// particular command.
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

Result<PermissionChecker> make_permission_checker(const Domains& domains) {
  PermissionManifests manifests = permission_manifests();
  QUORLANE_TRY(table, build_access_table(manifests, bridge_capability(domains)));
  // The manifests are moved only now because build_access_table had to read them first.
  return PermissionChecker(std::move(manifests), std::move(*table));
}

}  // namespace quorlane::context
