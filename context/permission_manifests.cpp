/*
 * Builds the permission catalogue from constant tables, then expands identifiers against it.
 * permission_manifests() makes the program's own manifest, turns each table row into allow/deny
 * permissions and an optional default set, and last adds the file-system and URL-opener extras,
 * which need those rows in place. resolve_permission() starts a depth-first walk in expand(),
 * which uses find_identifier() for each name and calls itself for the members of a set. The walk
 * returns pointers and views into the catalogue it was given, so that catalogue must outlive the
 * results and keep its entries.
 */
#include "context/permission_manifests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "context/split.hpp"

namespace quorlane::context {
namespace {

// The names of the command table's rows (src/main/command_table.cpp) in
// the rows' order, read from the table by the build.
constexpr std::string_view kOwnCommands[] = {
#include "own_commands.inc"
#include "platform/result.hpp"
};
// Ties the generated list to the count stated in the header: a command row added or removed stops
// the build until the number is changed here too.
static_assert(std::size(kOwnCommands) == 81);

// A manifest whose permissions are one allow/deny pair per command it
// covers. Lists are space-separated; `default_members` is absent for a
// manifest without a default set.
struct PairManifest {
  // The key may itself contain ':', as "core:path" does, which is why expand() splits a qualified
  // identifier at its last colon.
  std::string_view key;
  // Command names keep their underscores here; only the permission identifiers built from them use
  // dashes. An empty list adds no permissions.
  std::string_view commands;
  // Absent and empty differ: an empty list still makes a default set, which resolves successfully
  // to no permissions, while an absent one makes "default" fail as not found.
  std::optional<std::string_view> default_members;
};

// The array size must match the rows, because a row too few would leave a value-initialised entry
// that adds a manifest with an empty key. Default members are not checked at build time, so a
// misspelled one fails only when the set is expanded. Some members, such as "deny-default" and
// "allow-default-urls", come from the extras and not from the row's commands. Row order has no
// effect on the finished map, which sorts by key.
constexpr std::array<PairManifest, 18> kPairManifests = {{
    {"autostart", "disable enable is_enabled", "allow-enable allow-disable allow-is-enabled"},
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier name "
     "quorlane_version register_listener remove_data_store remove_listener set_app_theme "
     "set_dock_visibility supports_multiple_windows version",
     "allow-version allow-name allow-quorlane-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text "
     "allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname "
     "allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip "
     "allow-set-title allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template "
     "allow-set-icon-with-as-template allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize set_webview_background_color "
     "set_webview_focus set_webview_position set_webview_size set_webview_zoom webview_close webview_hide "
     "webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top "
     "is_closable is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
     "is_minimizable is_minimized is_resizable is_visible maximize minimize monitor_from_point "
     "outer_position outer_size primary_monitor request_user_attention scale_factor scene_identifier "
     "set_always_on_bottom set_always_on_top set_background_color set_badge_count set_badge_label "
     "set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen "
     "set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable "
     "set_overlay_icon set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen "
     "set_size set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
     "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
     "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
    {"fs",
     "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
     "read_text_file_lines read_text_file_lines_next remove rename seek size "
     "start_accessing_security_scoped_resource stat stop_accessing_security_scoped_resource truncate "
     "unwatch watch write write_file write_text_file",
     "create-app-specific-dirs read-app-specific-dirs-recursive deny-default"},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active request_permission show",
     "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
     "allow-register-listener allow-cancel allow-get-pending allow-remove-active allow-get-active "
     "allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel "
     "allow-create-channel allow-permission-state"},
    {"opener", "open_path open_url reveal_item_in_dir",
     "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"shell", "execute kill open spawn stdin_write", "allow-open"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values",
     "allow-load allow-get-store allow-set allow-get allow-has allow-delete allow-clear allow-reset "
     "allow-keys allow-values allow-entries allow-length allow-reload allow-save"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
}};

// File-system permissions with fixed command lists; the "scope-app-*" entries
// stand in the lists as they are written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFsFixedPermissions = {{
    {"read-all",
     "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek "
     "stat lstat fstat exists watch unwatch"},
    {"read-dirs", "read_dir stat lstat fstat exists"},
    {"read-files",
     "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek stat lstat "
     "fstat exists"},
    {"read-meta", "read_dir stat lstat fstat exists size"},
    {"write-all", "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"write-files", "create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"create-app-specific-dirs", "mkdir scope-app-index"},
    {"read-app-specific-dirs-recursive",
     "read_dir read_file read_text_file read_text_file_lines read_text_file_lines_next exists "
     "scope-app-recursive"},
    {"scope", ""},
    {"deny-webview-data-linux", ""},
    {"deny-webview-data-windows", ""},
}};

// Allow permissions of the file system that allow more than their command.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kFsWiderAllows = {{
    {"read_text_file_lines", "read_text_file_lines read_text_file_lines_next"},
    {"write_file", "write_file open write"},
}};

// Each of these 25 names yields three scope permissions and six sets, so the list adds 75
// permissions and 150 sets to the "fs" manifest. Apart from "app", a name also gives its folder
// variable in upper case: "appconfig" becomes "$APPCONFIG".
constexpr std::string_view kFsLocations =
    "app appcache appconfig appdata applocaldata applog audio cache config data desktop document download "
    "exe font home localdata log picture public resource runtime temp template video";
// The folders that the location "app" stands for, in order.
constexpr std::string_view kFsAppFolders = "$APPCONFIG $APPDATA $APPLOCALDATA $APPCACHE $APPLOG";

// Each location has six sets of a command permission and a scope permission.
constexpr std::array<std::array<std::string_view, 3>, 6> kFsLocationSets = {{
    {"meta", "read-meta", "-index"},
    {"meta-recursive", "read-meta", "-recursive"},
    {"read", "read-all", ""},
    {"read-recursive", "read-all", "-recursive"},
    {"write", "write-all", ""},
    {"write-recursive", "write-all", "-recursive"},
}};

constexpr std::array<std::string_view, 4> kOpenerDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// Repeated or trailing spaces do no harm, since split_list drops empty pieces; an empty text gives
// an empty vector.
std::vector<std::string> words(std::string_view text) { return split_list(text, ' '); }

// Turns a command name into the form used in permission identifiers: "is_enabled" becomes
// "is-enabled".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Converts ASCII letters only, so the folder variables do not depend on the locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Finds or creates the permission. An existing one keeps its other fields, so callers can fill in
// or replace a single field. The returned reference stays valid while more permissions are added,
// because std::map does not move its nodes.
AclPermission& add_permission(AclManifest& manifest, std::string identifier) {
  AclPermission& permission = manifest.permissions[identifier];
  // The move must come after the lookup above, which still needs the text as its key.
  permission.identifier = std::move(identifier);
  return permission;
}

// Unlike add_permission, this replaces an existing set of the same name as a whole.
void add_set(AclManifest& manifest, std::string identifier, std::vector<std::string> members) {
  manifest.permission_sets[identifier] = AclPermissionSet{identifier, "", std::move(members)};
}

ScopeEntry path_entry(std::string path) { return wire::Json::object({{"path", std::move(path)}}); }

// Needs the "fs" row to have been expanded already: at() throws when an "allow-" permission to be
// widened does not exist.
void add_fs_extras(AclManifest& fs) {
  for (const auto& [command, allowed] : kFsWiderAllows) {
    // Replaces the one-command list from the table loop: "allow-write-file" goes from write_file
    // alone to write_file, open and write. The matching "deny-" permission still denies just its
    // own command.
    fs.permissions.at("allow-" + dashed(command)).commands_allowed = words(allowed);
  }
  for (const auto& [identifier, commands] : kFsFixedPermissions) {
    add_permission(fs, std::string(identifier)).commands_allowed = words(commands);
  }
  for (const std::string& location : words(kFsLocations)) {
    // "app" stands for five folders, so its plain and recursive scopes get ten entries each and
    // its index scope five. Other locations have one folder and get two, two and one.
    const std::vector<std::string> folders =
        location == "app" ? words(kFsAppFolders) : std::vector<std::string>{"$" + upper(location)};
    std::vector<ScopeEntry> plain;
    std::vector<ScopeEntry> index;
    std::vector<ScopeEntry> recursive;
    for (const std::string& folder : folders) {
      plain.push_back(path_entry(folder));
      plain.push_back(path_entry(folder + "/*"));
      index.push_back(path_entry(folder));
      recursive.push_back(path_entry(folder));
      recursive.push_back(path_entry(folder + "/**"));
    }
    const std::string scope = "scope-" + location;
    add_permission(fs, scope).scope_allowed = std::move(plain);
    add_permission(fs, scope + "-index").scope_allowed = std::move(index);
    add_permission(fs, scope + "-recursive").scope_allowed = std::move(recursive);
    // Joins a command permission from the fixed table to one of the scopes just added, both by
    // bare name within this manifest. For "home" and "meta-recursive", the set
    // "allow-home-meta-recursive" has the members "read-meta" and "scope-home-recursive".
    for (const auto& [suffix, commands, scope_suffix] : kFsLocationSets) {
      add_set(fs, fmt::format("allow-{}-{}", location, suffix),
              {std::string(commands), scope + std::string(scope_suffix)});
    }
  }
  // The default members of the "fs" row name this set, so expanding that default passes through a
  // nested set.
  add_set(fs, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
}

// No command of the "opener" row yields this identifier, so a new permission is created that
// carries four URL scope entries and no commands of its own.
void add_opener_extras(AclManifest& opener) {
  std::vector<ScopeEntry> urls;
  for (std::string_view url : kOpenerDefaultUrls) urls.push_back(wire::Json::object({{"url", url}}));
  add_permission(opener, "allow-default-urls").scope_allowed = std::move(urls);
}

// Finds a bare identifier in one manifest: the default set, a permission or
// a permission set.
struct Found {
  // A successful lookup sets exactly one of the two pointers, and expand() relies on this when it
  // reads the set after finding no permission. Both point into the manifest.
  const AclPermission* permission = nullptr;
  const AclPermissionSet* set = nullptr;
};

// The name "default" is looked up only as the default set, and a permission takes precedence over
// a set of the same name. The key serves the error message alone.
Result<Found> find_identifier(const AclManifest& manifest, std::string_view key,
                              std::string_view identifier) {
  if (identifier == "default") {
    // A manifest without a default set, such as the program's own, falls through to the error
    // below.
    if (manifest.default_permission) return Found{nullptr, &*manifest.default_permission};
  } else if (const auto it = manifest.permissions.find(identifier); it != manifest.permissions.end()) {
    return Found{&it->second, nullptr};
  } else if (const auto set = manifest.permission_sets.find(identifier);
             set != manifest.permission_sets.end()) {
    return Found{nullptr, &set->second};
  }
  return std::unexpected(fmt::format("permission {} not found in manifest {}", identifier, key));
}

// Appends to `out` in member order, depth first. `manifest_key` is only the fallback for a bare
// identifier, and `stack` holds the sets now being expanded, from the outermost inwards.
Status expand(const PermissionManifests& manifests, std::string_view manifest_key,
              std::string_view identifier, std::vector<std::pair<std::string_view, std::string_view>>& stack,
              std::vector<ResolvedPermission>& out) {
  // A qualified member names its manifest before the last ':'.
  if (const std::size_t colon = identifier.rfind(':'); colon != std::string_view::npos) {
    // "core:path:default" splits into the key "core:path" and the identifier "default"; the
    // manifest passed in is then ignored.
    manifest_key = identifier.substr(0, colon);
    identifier = identifier.substr(colon + 1);
  }
  const auto manifest = manifests.find(manifest_key);
  if (manifest == manifests.end()) return std::unexpected(fmt::format("unknown manifest {}", manifest_key));
  manifest_key = manifest->first;  // keep views into the catalogue, not into the caller's text

  QUORLANE_TRY(found, find_identifier(manifest->second, manifest_key, identifier));
  if (found->permission != nullptr) {
    // Duplicates are kept: a permission reached through two sets appears twice.
    out.push_back({manifest_key, found->permission});
    return {};
  }
  // The manifest key is part of the identity because many sets are called "default". Without it,
  // the default of "core" would seem to contain itself on reaching "core:path:default". Using the
  // stored names also makes bare and qualified spellings of one set compare equal.
  const std::pair<std::string_view, std::string_view> here{manifest_key, found->set->identifier};
  if (std::find(stack.begin(), stack.end(), here) != stack.end()) {
    return std::unexpected(fmt::format("permission set {}:{} contains itself", here.first, here.second));
  }
  stack.push_back(here);
  // Bare members are looked up in the manifest that holds this set, not in the one where the walk
  // began: from "core", the member "core:event:default" leads to "allow-listen" in "core:event".
  for (const std::string& member : found->set->permissions) {
    // The first failure ends the walk and leaves `stack` and `out` partly filled;
    // resolve_permission discards both.
    if (auto step = expand(manifests, manifest_key, member, stack, out); !step) return step;
  }
  // Only sets still open count as a cycle, so the same set may be reached again through a sibling
  // branch.
  stack.pop_back();
  return {};
}

}  // namespace

// The span refers to static storage and stays valid for the whole run.
std::span<const std::string_view> own_commands() { return kOwnCommands; }

// Each call builds a separate catalogue, so pointers obtained from one do not refer to another.
PermissionManifests permission_manifests() {
  PermissionManifests manifests;

  AclManifest& app = manifests[std::string(kAppManifest)];
  AclPermission& own = add_permission(app, std::string(kOwnCommandsPermission));
  own.commands_allowed.assign(std::begin(kOwnCommands), std::end(kOwnCommands));

  for (const PairManifest& spec : kPairManifests) {
    AclManifest& manifest = manifests[std::string(spec.key)];
    for (const std::string& command : words(spec.commands)) {
      // Each command gives a pair: is_enabled under "autostart" becomes "allow-is-enabled", which
      // allows is_enabled, and "deny-is-enabled", which denies it.
      add_permission(manifest, "allow-" + dashed(command)).commands_allowed = {command};
      add_permission(manifest, "deny-" + dashed(command)).commands_denied = {command};
    }
    if (spec.default_members) {
      // The identifier must be "default", since expand() uses it to recognise the set on its stack
      // and to name it in the error.
      manifest.default_permission = AclPermissionSet{"default", "", words(*spec.default_members)};
    }
  }
  // Must follow the loop: at() throws if the row's manifest is missing, and the loop would
  // overwrite the widened command lists if it ran later.
  add_fs_extras(manifests.at("fs"));
  add_opener_extras(manifests.at("opener"));
  return manifests;
}

// Resolving "default" in "fs" gives four permissions: the two app-directory ones, then the two
// members of "deny-default". On failure only the error is returned, never a partial list.
Result<std::vector<ResolvedPermission>> resolve_permission(const PermissionManifests& manifests,
                                                           std::string_view manifest,
                                                           std::string_view identifier) {
  std::vector<ResolvedPermission> out;
  std::vector<std::pair<std::string_view, std::string_view>> stack;
  if (auto done = expand(manifests, manifest, identifier, stack, out); !done) {
    return std::unexpected(done.error());
  }
  return out;
}

}  // namespace quorlane::context
