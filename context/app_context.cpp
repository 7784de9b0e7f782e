/*
 * Builds the start-up data from constants and a set of domains. The configuration's addresses, its
 * content-security policy and the permission checker come from the same domains, so they stay in
 * step. The last function ties them together: it makes the configuration and the checker, tests
 * the built-in addresses, and then moves the parts into the context, so broken data throws before
 * a context exists.
 */
#include "context/app_context.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "wire/writer.hpp"

namespace quorlane::context {

// The product icon, made when the program is built (context/tools).
extern const std::uint8_t kDefaultWindowIconRgba[];
extern const std::size_t kDefaultWindowIconSize;
// Used for both width and height, so the pixel data must match it: 256 x 256 at 4 bytes a pixel is
// 262,144 bytes.
inline constexpr std::uint32_t kDefaultWindowIconSide = 256;

namespace {

std::string directive(std::string_view name, const std::vector<std::string>& sources) {
  return fmt::format("{} {}", name, fmt::join(sources, " "));
}

}  // namespace

std::string content_security_policy(const Domains& domains) {
  std::vector<std::string> img = {"'self'", "data:", "blob:", std::string(kAssetScheme),
                                  std::string(kAssetHttpOrigin)};
  std::vector<std::string> media = {"'self'", "blob:"};
  // A wildcard host does not match the bare domain, so the web domain is listed both ways.
  std::vector<std::string> connect = {"'self'",
                                      std::string(kIpcScheme),
                                      std::string(kIpcHttpOrigin),
                                      "https://*." + domains.hosting,
                                      "https://" + domains.web,
                                      "https://*." + domains.web};
  for (const std::string& backend : domains.backend) {
    img.push_back("https://*." + backend);
    media.push_back("https://*." + backend);
    connect.push_back("https://*." + backend);
    // An https source does not cover WebSocket connections, so connect-src needs the wss form as
    // well.
    connect.push_back("wss://*." + backend);
  }
  // Resource types without a directive here, such as frames, fall back to default-src. Inline
  // styles are allowed, inline scripts are not.
  const std::vector<std::string> directives = {
      directive("default-src", {"'self'"}),
      directive("img-src", img),
      directive("media-src", media),
      directive("font-src", {"'self'", "data:"}),
      directive("style-src", {"'self'", "'unsafe-inline'"}),
      directive("script-src", {"'self'"}),
      directive("connect-src", connect),
  };
  return fmt::format("{}", fmt::join(directives, "; "));
}

Config app_config(const Domains& domains) {
  // The origin is expected without a trailing slash: the window address adds one and the updater
  // path begins with one.
  WindowConfig main{
      .label = std::string(kMainWindowLabel),
      .url = remote_origin(domains) + "/",
      .title = std::string(kProductName),
      .inner_size = {1280, 820},
      .min_inner_size = WindowSize{960, 600},
  };
  return Config{
      .product_name = std::string(kProductName),
      .version = std::string(kVersionText),
      .identifier = std::string(kApplicationIdentifier),
      .windows = {std::move(main)},
      .security = {.csp = content_security_policy(domains)},
      .build = {.dev_url = "http://localhost:5180/", .frontend_dist = "../dist"},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .plugins = {.updater = {.endpoints = {remote_origin(domains) + std::string(kUpdaterManifestPath)},
                              .pubkey = std::string(kUpdaterPublicKey)}},
  };
}

std::string plugin_config_json(const PluginConfig& plugins) {
  std::string out;
  // Each begin call needs its matching end before the text is returned. Without endpoints the
  // array is still written, empty.
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("updater");
  w.begin_object();
  w.key("active");
  w.boolean(plugins.updater.active);
  w.key("dialog");
  w.boolean(plugins.updater.dialog);
  w.key("endpoints");
  w.begin_array();
  for (const std::string& endpoint : plugins.updater.endpoints) w.string(endpoint);
  w.end_array();
  w.key("pubkey");
  w.string(plugins.updater.pubkey);
  w.end_object();
  w.end_object();
  return out;
}

PackageInfo package_info() {
  // These numbers must change together with kVersionText, which the configuration carries as text.
  return PackageInfo{
      .name = kProductName,
      .version = {2, 0, 7, "", ""},
      .authors = "Quorlane",
      .description = "Quorlane",
      .short_name = "quorlane",
  };
}

WindowIcon default_window_icon() {
  // The span owns nothing: it points at program data that lasts for the whole run.
  return WindowIcon{std::span(kDefaultWindowIconRgba, kDefaultWindowIconSize), kDefaultWindowIconSide,
                    kDefaultWindowIconSide};
}

AppContext build_app_context(EmbeddedAssetTable assets) {
  const Domains& domains = built_in_domains();
  Config config = app_config(domains);
  auto checker = make_permission_checker(domains);
  if (!checker) throw std::logic_error("built-in permission data: " + checker.error());
  // The parsed result is dropped, as the context keeps the text. These checks read the
  // configuration, so they must come before it is moved away below.
  for (const WindowConfig& window : config.windows) {
    if (!parse_url(window.url))
      throw std::logic_error("built-in window address does not parse: " + window.url);
  }
  for (const std::string& endpoint : config.plugins.updater.endpoints) {
    if (!parse_url(endpoint)) throw std::logic_error("built-in update endpoint does not parse: " + endpoint);
  }
  // The asset table goes to the heap under a unique_ptr, which leaves the context movable but not
  // copyable.
  return AppContext{
      .config = std::move(config),
      .package = package_info(),
      .default_window_icon = default_window_icon(),
      .permissions = std::move(*checker),
      .assets = std::make_unique<const EmbeddedAssetTable>(assets),
  };
}

}  // namespace quorlane::context
