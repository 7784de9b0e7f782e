/*
 * Pins down what the application is built with: the content security policy, the window and
 * updater settings, the updater's public key, the default icon, and the context put together from
 * them. The first tests pass in domains of their own; the last takes the built-in ones and
 * compares the context with what the same functions return for them. ASSERT stands where later
 * lines index or dereference the result, EXPECT where the test can go on.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "context_test_assets.hpp"

namespace quorlane::context {
namespace {

const Domains kDomains{"quorlane.com", "quorlane.pagesite.app", {"quorbase.co", "quorbase.in"}};

std::string base64_decode(std::string_view text) {
  // As long as the input, more than the three bytes for each four characters that decoding yields;
  // cut to size at the end.
  std::string out(text.size(), '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input gives an empty string, which the size checks in the tests then catch.
  if (length < 0) return {};
  std::size_t size = static_cast<std::size_t>(length);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// Compares the whole text, so order, spacing and separators count too. Each of the two listed
// domains adds an https source to img-src, media-src and connect-src, and a wss source to
// connect-src alone.
TEST(ContentSecurityPolicy, SevenDirectivesInOrder) {
  EXPECT_EQ(
      content_security_policy(kDomains),
      "default-src 'self'; "
      "img-src 'self' data: blob: asset: http://asset.localhost https://*.quorbase.co https://*.quorbase.in; "
      "media-src 'self' blob: https://*.quorbase.co https://*.quorbase.in; "
      "font-src 'self' data:; "
      "style-src 'self' 'unsafe-inline'; "
      "script-src 'self'; "
      "connect-src 'self' ipc: http://ipc.localhost https://*.quorlane.pagesite.app https://quorlane.com "
      "https://*.quorlane.com https://*.quorbase.co wss://*.quorbase.co https://*.quorbase.in "
      "wss://*.quorbase.in");
}

// Other domains, and one listed domain instead of two, show that the hosts come from the argument.
TEST(ContentSecurityPolicy, FollowsTheBuildDomains) {
  const Domains test{"quorlane.test", "quorlane.pagesite.test", {"one.test"}};
  const std::string csp = content_security_policy(test);
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost https://*.quorlane.pagesite.test "
                     "https://quorlane.test https://*.quorlane.test https://*.one.test wss://*.one.test"),
            std::string::npos)
      << csp;
  // Fails if a host were written into the policy instead of being taken from the argument.
  EXPECT_EQ(csp.find("quorlane.com"), std::string::npos);
}

TEST(AppConfig, MainWindowIdentityAndUpdater) {
  const Config config = app_config(kDomains);
  EXPECT_EQ(config.product_name, "Quorlane");
  EXPECT_EQ(config.version, "2.0.7");
  EXPECT_EQ(config.identifier, "com.quorlane.pc");
  EXPECT_EQ(config.identifier.size(), 15u);
  EXPECT_EQ(std::count(config.identifier.begin(), config.identifier.end(), '.'), 2);

  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url, "https://quorlane.com/");
  EXPECT_EQ(main.title, "Quorlane");
  EXPECT_EQ(main.inner_size, (WindowSize{1280, 820}));
  EXPECT_EQ(main.min_inner_size, (WindowSize{960, 600}));
  EXPECT_FALSE(main.max_inner_size);
  EXPECT_FALSE(main.position);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.visible && main.focus && main.focusable && main.decorations && main.shadow);
  // One check for many flags: it fails when at least one is set, but does not say which.
  EXPECT_FALSE(main.fullscreen || main.maximized || main.transparent || main.always_on_top ||
               main.always_on_bottom || main.visible_on_all_workspaces || main.content_protected ||
               main.skip_taskbar);
  EXPECT_TRUE(main.drag_drop_enabled);
  EXPECT_FALSE(main.incognito);
  EXPECT_FALSE(main.use_https_scheme || main.zoom_hotkeys_enabled || main.browser_extensions_enabled ||
               main.javascript_disabled);

  EXPECT_EQ(config.security.csp, content_security_policy(kDomains));
  EXPECT_FALSE(config.security.dev_csp);
  EXPECT_FALSE(config.security.freeze_prototype || config.security.asset_protocol_enabled ||
               config.security.isolation);
  EXPECT_TRUE(config.security.asset_protocol_scope.empty());
  EXPECT_FALSE(config.with_global_api);

  EXPECT_EQ(config.plugins.updater.endpoints,
            std::vector<std::string>{"https://quorlane.com/api/public/desktop/updater/manifest"});
  EXPECT_EQ(
      plugin_config_json(config.plugins),
      fmt::format(
          R"({{"updater":{{"active":true,"dialog":false,"endpoints":["https://quorlane.com/api/public/desktop/updater/manifest"],"pubkey":"{}"}}}})",
          kUpdaterPublicKey));
}

TEST(UpdaterPublicKey, DecodesToTwoMinisignLines) {
  // 152 characters without padding decode to 152 / 4 * 3 = 114 bytes: two lines of 56 characters,
  // each with its line feed, at 56 and 113.
  ASSERT_EQ(kUpdaterPublicKey.size(), 152u);
  const std::string text = base64_decode(kUpdaterPublicKey);
  ASSERT_EQ(text.size(), 114u);
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  const std::string comment = text.substr(0, 56);
  const std::string key_line = text.substr(57, 56);

  constexpr std::string_view kPrefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(comment.starts_with(kPrefix)) << comment;
  const std::string named_id = comment.substr(kPrefix.size());
  // The prefix takes 40 of the 56 characters, which leaves 16 hex digits for an id of 8 bytes.
  ASSERT_EQ(named_id.size(), 16u);

  const std::string key = base64_decode(key_line);
  // The 56 characters of the second line give 42 bytes: 2 for the algorithm, 8 for the id and 32
  // for the key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the id as minisign does: the 8 bytes read as a
  // little-endian number, in upper-case hex.
  std::uint64_t id = 0;
  // Goes from the last id byte to the first, so that the last ends up highest: bytes 01 to 08 give
  // 0807060504030201. Without the cast, a byte above 0x7F could be negative as a char and
  // overwrite the higher bits.
  for (int i = 9; i >= 2; --i) id = (id << 8) | static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
  EXPECT_EQ(named_id, fmt::format("{:016X}", id));

  const std::string public_key = key.substr(10);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  // Not an ASSERT, so that the free below is reached on failure as well; it accepts null.
  EXPECT_NE(pkey, nullptr);
  EVP_PKEY_free(pkey);
}

TEST(DefaultWindowIcon, OpaqueRgbaInReadOnlyData) {
  const WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  // 256 * 256 pixels of four bytes each.
  ASSERT_EQ(icon.rgba.size(), 262144u);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    // Packs a pixel into one number so that the set can count distinct colours: 255, 128, 0
    // becomes 0xFF8000.
    colours.insert(static_cast<std::uint32_t>(icon.rgba[i]) << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 16u);  // a picture, not a flat fill
  // The same address from a second call shows that the pixels are not copied for each caller.
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data());
}

TEST(BuildAppContext, AssemblesTheBuiltInContext) {
  const EmbeddedAssetTable assets = testing_assets::fixture_assets();
  const AppContext context = build_app_context(assets);
  const Domains& domains = built_in_domains();
  EXPECT_EQ(context.config.windows.at(0).url, remote_origin(domains) + "/");
  EXPECT_EQ(context.config.security.csp, content_security_policy(domains));
  EXPECT_EQ(context.package.name, "Quorlane");
  EXPECT_EQ(context.package.version.major, 2u);
  EXPECT_EQ(context.package.version.minor, 0u);
  EXPECT_EQ(context.package.version.patch, 7u);
  EXPECT_TRUE(context.package.version.pre.empty() && context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "Quorlane");
  EXPECT_EQ(context.package.description, "Quorlane");
  EXPECT_EQ(context.package.short_name, "quorlane");
  EXPECT_EQ(context.default_window_icon.rgba.data(), default_window_icon().rgba.data());
  ASSERT_NE(context.assets, nullptr);
  // Equal addresses, not just equal contents: the context uses the table it was given.
  EXPECT_EQ(context.assets->list().data(), assets.list().data());

  // The main window's address and the update host are granted origins.
  EXPECT_TRUE(context.permissions.grants_url(context.config.windows[0].url));
  // The page is classified from the window's own address, so this follows the path of a command
  // sent by the main window once it has loaded.
  EXPECT_TRUE(
      context.permissions.check("quit_app", "main", "main", classify_page(context.config.windows[0].url)));
  // The window's address ends in a slash, so the match covers the whole host and not just the
  // start of a longer one.
  EXPECT_TRUE(context.config.plugins.updater.endpoints.at(0).starts_with(context.config.windows[0].url));
  // An exact count, so adding or removing an allowed entry means changing this number as well.
  EXPECT_EQ(context.permissions.table().allowed.size(), 222u);
}

}  // namespace
}  // namespace quorlane::context
