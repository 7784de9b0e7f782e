#pragma once
// The application context: everything the program carries inside itself,
// assembled once at start by build_app_context() and then kept read-only by
// the framework for the whole run. No file and no environment variable
// changes any of it.
//
//   AppContext context = build_app_context(web_assets());
//   context.config.windows[0]          the main window ("main", 1280x820, ...)
//   context.config.security.csp        the policy of the embedded pages
//   context.config.plugins.updater     endpoint and public key of the updater
//   context.default_window_icon        256x256 RGBA in read-only data
//   context.permissions.check(...)     the per-call permission check
//   context.assets->get("/index.html") the embedded front end
//
// The domains come from the build (context/domains.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/domains.hpp"
#include "context/embedded_assets.hpp"
#include "context/permission_checker.hpp"

namespace quorlane::context {

inline constexpr std::string_view kProductName = "Quorlane";
inline constexpr std::string_view kVersionText = "2.0.7";
// Names the per-user data directory: <roaming app data>/<identifier>.
inline constexpr std::string_view kApplicationIdentifier = "com.quorlane.pc";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdaterManifestPath = "/api/public/desktop/updater/manifest";
// The key that verifies update signatures: Base64 of two lines, a comment
// naming the key id, then Base64 of "Ed" + 8-byte key id + 32-byte Ed25519
// public key. Only this public half belongs to the program.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI1QTBCRTlBNENCNjk1NjQKUldSa2xiWk1tcjZnSlM0MmdG"
    "M3JGWkxpOC9WNkROb3BScmxKVkJvSGx5RkN4cDVaU01mQUJ0UlkK";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre{};    // pre-release part, empty for none
  std::string_view build{};  // build metadata, empty for none
};

struct PackageInfo {
  std::string_view name{};
  Version version{};
  std::string_view authors{};
  std::string_view description{};
  std::string_view short_name{};  // lower-case
};

// Raw pixels: width * height * 4 bytes, RGBA, 8 bits a channel, rows top to
// bottom. Refers to read-only data of the program.
struct WindowIcon {
  std::span<const std::uint8_t> rgba{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

// A window of the configuration; sizes are logical pixels. Settings that
// are not listed keep the framework's defaults.
struct WindowConfig {
  std::string label{};
  bool create = true;  // created by the framework at start
  std::string url{};
  std::string title{};
  WindowSize inner_size{};
  std::optional<WindowSize> min_inner_size{};
  std::optional<WindowSize> max_inner_size{};
  std::optional<std::pair<double, double>> position{};  // none: the system places it
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;  // false: web storage persists between runs
  bool use_https_scheme = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
};

struct SecurityConfig {
  std::string csp{};
  std::optional<std::string> dev_csp{};  // none
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope{};  // empty
  bool isolation = false;                           // IPC goes straight to the host
};

struct UpdaterConfig {
  bool active = true;   // carried, read by no code
  bool dialog = false;  // carried, read by no code
  std::vector<std::string> endpoints{};
  std::string pubkey{};
};

struct PluginConfig {
  UpdaterConfig updater{};
};

struct BuildConfig {
  std::string dev_url{};        // not used by the built program
  std::string frontend_dist{};  // the folder that becomes the embedded table
};

struct Config {
  std::string product_name{};
  std::string version{};
  std::string identifier{};
  std::vector<WindowConfig> windows{};  // just the main window
  SecurityConfig security{};
  bool with_global_api = false;  // no global script object in pages
  bool private_api = false;
  bool toolkit_app_id = false;
  BuildConfig build{};
  std::vector<std::string> bundle_icons{};
  PluginConfig plugins{};
};

struct AppContext {
  Config config{};
  PackageInfo package{};
  WindowIcon default_window_icon{};
  PermissionChecker permissions;
  std::unique_ptr<const EmbeddedAssetTable> assets{};
};

// Builds the context of this program with the built-in domains and the
// given asset table. Throws std::logic_error when built-in data is broken
// (a pattern that does not compile, an unknown permission): a programming
// error that must stop the start.
[[nodiscard]] AppContext build_app_context(EmbeddedAssetTable assets);

// The configuration for a set of domains (build_app_context uses
// built_in_domains()).
[[nodiscard]] Config app_config(const Domains& domains);

// The content-security policy of the embedded pages: seven directives
// separated by "; ".
[[nodiscard]] std::string content_security_policy(const Domains& domains);

// The plugin settings as the framework's plugins read them, as JSON text:
// {"updater":{"active":true,"dialog":false,"endpoints":[...],"pubkey":"..."}}.
[[nodiscard]] std::string plugin_config_json(const PluginConfig& plugins);

[[nodiscard]] PackageInfo package_info();
[[nodiscard]] WindowIcon default_window_icon();

}  // namespace quorlane::context
