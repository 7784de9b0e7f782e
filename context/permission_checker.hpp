#pragma once
// The permission check that the framework makes for every IPC call, after
// its IPC key check and before the dispatcher sees the call.
//
//   auto grants = checker.check(key, window_label, webview_label, classify_page(page_url));
//   if (!grants) { answer the call with the failure grants.error(); do not dispatch; }
//
// Order of the check:
//   1. the framework's own channel-fetch key (kChannelFetchKey) passes with
//      no grant (an empty list);
//   2. an own command from a local page passes unchecked only when the
//      table's app-check flag is clear (it is set in this program);
//   3. a matching grant in the denied map refuses the call;
//   4. the grants of the allowed map that match the page's context (local
//      grants match local pages only, remote grants match a remote page
//      whose URL their pattern matches) and whose window or web-view globs
//      match the labels are the answer; none, or a key that is not in the
//      table, refuses the call.
// The refusal text names the key, the labels and the page's URL without its
// userinfo, query and fragment (kRefusalFormat).
//
// The checker is immutable once built: checks are read-only and may run on
// any thread at the same time without a lock. A check compiles nothing; it
// does one hashed lookup and a pass over the key's grants, and parses the
// page URL (once) only when a remote grant or the refusal text needs it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "context/access_table.hpp"
#include "context/permission_manifests.hpp"
#include "platform/result.hpp"

namespace quorlane::context {

// The framework's internal command that fetches a raw-bytes answer over the
// IPC channel; it needs no grant.
inline constexpr std::string_view kChannelFetchKey = "plugin:__QUORLANE_IPC__|fetch";

// Refusal text: command key, window label, web-view label, page URL.
inline constexpr std::string_view kRefusalFormat = "{} not allowed on window \"{}\", webview \"{}\", URL: {}";

// The page that made a call, as the framework saw it deliver the call.
struct PageOrigin {
  enum class Kind : unsigned char { local, remote };
  Kind kind = Kind::remote;
  std::string url;  // the page's full URL (also for a local page: used in texts)

  [[nodiscard]] static PageOrigin local(std::string url = std::string(kLocalOrigin)) {
    return {Kind::local, std::move(url)};
  }
  [[nodiscard]] static PageOrigin remote(std::string url) { return {Kind::remote, std::move(url)}; }
  [[nodiscard]] bool is_local() const { return kind == Kind::local; }
};

// Local when the URL's origin is the framework's local origin
// (kLocalOrigin), remote otherwise.
[[nodiscard]] PageOrigin classify_page(std::string_view url);

class PermissionChecker {
 public:
  PermissionChecker(PermissionManifests manifests, AccessTable table);
  // Moving keeps the grants in place (the maps hand over their nodes), so
  // grant pointers and the index of keys stay valid; a copy would not, so
  // there is none.
  PermissionChecker(PermissionChecker&&) noexcept = default;
  PermissionChecker& operator=(PermissionChecker&&) noexcept = default;
  PermissionChecker(const PermissionChecker&) = delete;
  PermissionChecker& operator=(const PermissionChecker&) = delete;

  // The grants that let the call through (empty for the channel-fetch key),
  // or the refusal text.
  [[nodiscard]] Result<std::vector<const CommandGrant*>> check(std::string_view key, std::string_view window,
                                                               std::string_view webview,
                                                               const PageOrigin& page) const;

  // True when some grant context admits a page at this URL: it is a page of
  // the local origin, or a remote pattern of the table matches it. The
  // framework navigates a window only to such URLs and hands every other
  // link to the system browser.
  [[nodiscard]] bool grants_url(std::string_view url) const;

  // A plugin's global scope ("opener", "fs"), or nullptr.
  [[nodiscard]] const ScopeLists* global_scope(std::string_view plugin) const;
  // A command scope by id, or nullptr (none in this program).
  [[nodiscard]] const ScopeLists* command_scope(std::uint64_t id) const;

  [[nodiscard]] const PermissionManifests& manifests() const { return manifests_; }
  [[nodiscard]] const AccessTable& table() const { return table_; }

 private:
  PermissionManifests manifests_;
  AccessTable table_;
  std::vector<const UrlPattern*> remote_patterns_;  // distinct remote patterns of the table
  // A key's grants in the allowed and the denied map (either may be
  // missing), by the key as the maps hold it.
  struct KeyGrants {
    const std::vector<CommandGrant>* allowed = nullptr;
    const std::vector<CommandGrant>* denied = nullptr;
  };
  std::unordered_map<std::string_view, KeyGrants> by_key_;
};

// The checker of this program for the given domains: the catalogue and the
// table of bridge_capability(). Fails only when the built-in data is broken.
[[nodiscard]] Result<PermissionChecker> make_permission_checker(const Domains& domains);

}  // namespace quorlane::context
