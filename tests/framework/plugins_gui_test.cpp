// The plugins as pages reach them: real web views on the local origin,
// behind the program's real access table, with the plugins the program
// registers (over the platform's fakes where they would reach the desktop).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <QBuffer>
#include <QImage>
#include <filesystem>

#include "context/permission_checker.hpp"
#include "framework/framework_plugins.hpp"
#include "framework/web_fixture.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::framework {
namespace {

namespace fs = std::filesystem;
using testing::eval_async;
using testing::eval_sync;
using testing::wait_for_page;
using testing::wait_until;

// Made on the first call and kept for the whole run. The permission check and the scope loop in
// SetUp both read this one table, so the grants and the scopes a test meets cannot differ in their
// source.
const context::PermissionChecker& checker() {
  static const context::PermissionChecker made =
      *context::make_permission_checker(context::built_in_domains());
  return made;
}

// A test gets its own application, data folder and fakes, so a store file or an opened URL from
// one test cannot show up in another. The fakes are handed to the plugins and kept here too: a
// page's call goes in through the plugin, and the test reads from the fake what came out.
class PluginPages : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp, because the application and its web views need the
  // toolkit's application object to be there.
  static void SetUpTestSuite() { testing::test_application(); }

  void SetUp() override {
    // The process id keeps parallel runs apart, the test name the tests of one run. A folder left
    // by an earlier process with the same id is cleared first, or an old settings.json would be
    // loaded as the page's store.
    data_dir_ = fs::temp_directory_path() /
                fmt::format("quorlane-plugins-gui-{}-{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
    AppConfig config;
    config.identifier = "com.quorlane.test";
    config.product_name = "Quorlane";
    config.version = "2.0.7";
    config.data_dir = data_dir_;
    // Serves a single page and answers nullopt for other paths. The page has no script of its own:
    // what a test runs in it comes through eval_sync and eval_async.
    config.local_pages = [](std::string_view path, std::uint64_t) -> std::optional<LocalResponse> {
      if (path != "/page.html") return std::nullopt;
      const std::string html =
          "<!doctype html><html><head><title>page</title></head><body>page</body></html>";
      return LocalResponse{Bytes(html.begin(), html.end()), "text/html", "default-src 'self'"};
    };
    // The program's own check: the window label and the local origin decide.
    config.permissions = [](const PermissionRequest& r) -> std::expected<Grants, std::string> {
      const auto page = r.origin.local ? context::PageOrigin::local(r.origin.url)
                                       : context::PageOrigin::remote(r.origin.url);
      // Only the table's yes or no is used. A refusal's text is passed on unchanged, which is why
      // the tests can compare the whole "not allowed on window" message; a grant's details are
      // replaced by an empty Grants.
      auto grants = checker().check(r.key, r.window, r.webview, page);
      if (!grants) return std::unexpected(grants.error());
      return Grants{};
    };
    // The scopes are copied per plugin and must be in place before build, which takes the config
    // by move.
    for (const auto& [plugin, scope] : checker().table().global_scopes) {
      config.global_scopes[plugin] = PluginScope{scope.allow, scope.deny};
    }
    Builder builder;
    // Both plugins get the same opener, so opened_urls() lists the URLs of shell and opener calls
    // together, in the order they were opened.
    builder.plugin(shell_plugin(opener_));
    builder.plugin(opener_plugin(opener_));
    builder.plugin(fs_plugin());
    builder.plugin(notification_plugin(notifier_));
    builder.plugin(store_plugin({}));
    builder.plugin(global_shortcut_plugin());
    builder.plugin(autostart_plugin(autostart_));
    auto built = builder.build(std::move(config));
    // The error is read only when built holds no value, since error() may not be called on a
    // success. A failure here makes the test framework skip the test body but still run TearDown,
    // where resetting an empty app_ does nothing.
    ASSERT_TRUE(built && built->app) << (built ? "" : built.error());
    app_ = std::move(built->app);
  }
  void TearDown() override {
    // The application goes before its folder, so that its plugins and windows are gone when their
    // files are removed.
    app_.reset();
    quorlane::testing::remove_data_folder(data_dir_);
  }

  // Opens a window and returns once its page has loaded, so that a script can run in it at once.
  // The label is what the access table judges by; title and size are read back by the window
  // queries. The window belongs to app_, so the reference holds no longer than the application.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Window& open(const std::string& label) {
    WindowConfig config;
    config.label = label;
    config.title = "Quorlane " + label;
    config.url = "page.html";
    config.width = 420;
    config.height = 300;
    auto created = app_->handle().create_window(config);
    EXPECT_TRUE(created.has_value());
    EXPECT_TRUE(wait_for_page(**created, "quorlane://localhost/page.html")) << label;
    return **created;
  }

  fs::path data_dir_;
  // Declared before app_, so the fakes are still there if the application is destroyed with the
  // fixture.
  std::shared_ptr<platform::fake::FakeOpener> opener_ = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::fake::FakeNotifier> notifier_ = std::make_shared<platform::fake::FakeNotifier>();
  std::shared_ptr<platform::fake::FakeAutostart> autostart_ =
      std::make_shared<platform::fake::FakeAutostart>();
  std::unique_ptr<App> app_;
};

// The ring and the overlay both listen, so the overlay shows whether an event aimed at the ring
// stays there. The main window sends and does not listen.
TEST_F(PluginPages, APageDismissesTheIncomingCallPageThroughAnEvent) {
  Window& main = open("main");
  Window& ring = open("ring");
  Window& overlay = open("overlay");
  // Payloads are collected in an array on the page, so their order and any double delivery can be
  // seen later. The last step replaces whatever listen resolves with by 0, which gives an answer
  // that can be compared.
  const std::string listen =
      "__QUORLANE__.event.listen('ring://dismiss', (e) => { (window.__got = window.__got || "
      "[]).push(e.payload); })"
      ".then(() => 0)";
  ASSERT_EQ(eval_async(ring, listen), R"x({"ok":0})x");
  ASSERT_EQ(eval_async(overlay, listen), R"x({"ok":0})x");

  // To every web view, then to the ring window alone, in both target forms.
  ASSERT_EQ(eval_async(main, "__QUORLANE__.event.emit('ring://dismiss', {inviteId: 'inv-1'})"),
            R"x({"ok":null})x");
  ASSERT_EQ(eval_async(main, "__QUORLANE__.event.emitTo('ring', 'ring://dismiss', {inviteId: 'inv-2'})"),
            R"x({"ok":null})x");
  ASSERT_EQ(eval_async(main,
                       "__QUORLANE__.core.invoke('plugin:event|emit_to', {target: {kind: 'WebviewWindow', "
                       "label: 'ring'}, event: 'ring://dismiss', payload: {inviteId: 'inv-3'}})"),
            R"x({"ok":null})x");
  // The sender's promise may settle before the event reaches another web view, so the ring is
  // polled. Comparing the whole array checks the order and that nothing came twice.
  EXPECT_TRUE(wait_until([&] {
    return eval_sync(ring, "window.__got || null") ==
           R"x([{"inviteId":"inv-1"},{"inviteId":"inv-2"},{"inviteId":"inv-3"}])x";
  })) << eval_sync(ring, "window.__got || null");
  // Read after the ring has all three events: the two aimed at the ring have been sent by then,
  // and the overlay still holds just the first.
  EXPECT_EQ(eval_sync(overlay, "window.__got"), R"x([{"inviteId":"inv-1"}])x");
  EXPECT_EQ(eval_sync(main, "window.__got || null"), "null") << "main never listened";

  // A window outside the grants cannot take part.
  Window& stranger = open("stranger");
  // This window shows the same local page as the others, so its label alone makes the difference.
  EXPECT_EQ(
      eval_async(stranger, "__QUORLANE__.event.emit('ring://dismiss', 1)"),
      R"x({"err":"plugin:event|emit not allowed on window \"stranger\", webview \"stranger\", URL: quorlane://localhost/page.html"})x");
}

TEST_F(PluginPages, AStoreKeepsWhatAPageSavesInTheDataFolder) {
  Window& main = open("main");
  // With autoSave off, the file checked below comes from the explicit save. A get answers with a
  // pair of value and whether the key was found, so a missing key gives [null,false]. Asking for
  // the store by its path must give the id that load gave, not a second store.
  const std::string script =
      "(async () => { const q = __QUORLANE__.core;"
      " const rid = await q.invoke('plugin:store|load', {path: 'settings.json', options: {autoSave: false}});"
      " await q.invoke('plugin:store|set', {rid, key: 'theme', value: {dark: true, size: 12}});"
      " const got = await q.invoke('plugin:store|get', {rid, key: 'theme'});"
      " const missing = await q.invoke('plugin:store|get', {rid, key: 'none'});"
      " await q.invoke('plugin:store|save', {rid});"
      " const again = await q.invoke('plugin:store|get_store', {path: 'settings.json'});"
      " return [got, missing, again === rid]; })()";
  EXPECT_EQ(eval_async(main, script), R"x({"ok":[[{"dark":true,"size":12},true],[null,false],true]})x");
  // The page's relative name ends up directly in the data folder, as JSON indented by two spaces
  // with no line break at the end.
  EXPECT_EQ(*platform::read_whole_file(data_dir_ / "settings.json", UINT64_MAX),
            "{\n  \"theme\": {\n    \"dark\": true,\n    \"size\": 12\n  }\n}");
  // The name is judged when the store is loaded, so a path that climbs out of the folder gets no
  // resource id to work with.
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('plugin:store|load', {path: '../escape.json'})"),
            R"x({"err":"the store name `../escape.json` leaves the program's data folder"})x");
}

TEST_F(PluginPages, PagesQueryTheirWindowsButCannotChangeThem) {
  Window& main = open("main");
  open("ring");
  // Without a label in the arguments a window command is about the calling window, here main; a
  // label names another one.
  const auto q = [&](const std::string& cmd, const std::string& args = "{}") {
    return eval_async(main, "__QUORLANE__.core.invoke('" + cmd + "', " + args + ")");
  };
  EXPECT_EQ(q("plugin:window|title"), R"x({"ok":"Quorlane main"})x");
  EXPECT_EQ(q("plugin:window|title", "{label: 'ring'}"), R"x({"ok":"Quorlane ring"})x");
  EXPECT_EQ(q("plugin:window|title", "{label: 'nobody'}"), R"x({"err":"window not found: nobody"})x");
  EXPECT_EQ(q("plugin:window|get_all_windows"), R"x({"ok":["main","ring"]})x");
  EXPECT_EQ(q("plugin:window|is_visible"), R"x({"ok":true})x");
  EXPECT_EQ(q("plugin:window|is_resizable"), R"x({"ok":true})x");
  EXPECT_EQ(q("plugin:window|is_decorated"), R"x({"ok":true})x");
  EXPECT_EQ(q("plugin:window|is_fullscreen"), R"x({"ok":false})x");
  EXPECT_EQ(q("plugin:window|scale_factor"), R"x({"ok":1})x");
  EXPECT_EQ(q("plugin:window|inner_size"), R"x({"ok":{"height":300,"width":420}})x");
  EXPECT_EQ(q("plugin:webview|webview_size"), R"x({"ok":{"height":300,"width":420}})x");
  EXPECT_EQ(q("plugin:webview|get_all_webviews"),
            R"x({"ok":[{"label":"main","windowLabel":"main"},{"label":"ring","windowLabel":"ring"}]})x");
  // The rest of the monitor's description depends on the machine, so only the scale factor is
  // looked for. The current monitor must then give the identical answer.
  const std::string monitor = q("plugin:window|primary_monitor");
  EXPECT_NE(monitor.find("\"scaleFactor\":1"), std::string::npos) << monitor;
  EXPECT_EQ(q("plugin:window|current_monitor"), monitor);
  // The refusal comes from the access table. The width, read from the window itself and not
  // through a page, is still the 420 that open asked for.
  EXPECT_EQ(
      q("plugin:window|set_size", "{width: 10, height: 10}"),
      R"x({"err":"plugin:window|set_size not allowed on window \"main\", webview \"main\", URL: quorlane://localhost/page.html"})x");
  EXPECT_EQ(main.width(), 420);
  EXPECT_EQ(q("plugin:app|name"), R"x({"ok":"Quorlane"})x");
  EXPECT_EQ(q("plugin:path|join", "{paths: ['/a', 'b']}"), R"x({"ok":"/a/b"})x");
}

TEST_F(PluginPages, ImagesComeFromBytesNeverFromFiles) {
  Window& main = open("main");
  // Three by two pixels at four bytes each make the 24 bytes expected below. PNG is lossless, so
  // the first pixel must come back as exactly 10, 20, 30, 255.
  QImage image(3, 2, QImage::Format_RGBA8888);
  image.fill(QColor(10, 20, 30, 255));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  std::string bytes;
  // A plain char may be signed: the first byte of a PNG, 0x89, would then be written as -119
  // instead of 137.
  for (const char c : png)
    bytes += (bytes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
  // Resource ids are not known beforehand, so the page itself compares the error for the closed
  // image with the id and returns true or false. The image made second must have the higher id, so
  // an id in use is not handed out again.
  const std::string script =
      "(async () => { const q = __QUORLANE__.core;"
      " const rid = await q.invoke('plugin:image|from_bytes', new Uint8Array([" +
      bytes +
      "]));"
      " const size = await q.invoke('plugin:image|size', {rid});"
      " const rgba = new Uint8Array(await q.invoke('plugin:image|rgba', {rid}));"
      " const made = await q.invoke('plugin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1});"
      " await q.invoke('plugin:resources|close', {rid});"
      " let closed; try { await q.invoke('plugin:image|size', {rid}); } catch (e) { closed = e; }"
      " return [size, rgba.length, Array.from(rgba.slice(0, 4)), made > rid, closed === 'resource id ' + rid "
      "+ ' is invalid']; })()";
  EXPECT_EQ(eval_async(main, script), R"x({"ok":[{"height":2,"width":3},24,[10,20,30,255],true,true]})x");
  // This refusal is the command's own, not the table's: the call is let through and then answered
  // with the reason.
  EXPECT_EQ(
      eval_async(main, "__QUORLANE__.core.invoke('plugin:image|from_path', {path: '/etc/passwd'})"),
      R"x({"err":"plugin:image|from_path: images are not read from files here: reading files is confined to the file-system scope, which allows no path"})x");
  // The byte count must be width times height times four. One pixel needs 4 bytes, and 3 are
  // refused.
  EXPECT_EQ(eval_async(
                main, "__QUORLANE__.core.invoke('plugin:image|new', {rgba: [1, 2, 3], width: 1, height: 1})"),
            R"x({"err":"plugin:image|new: 3 bytes are no 1x1 RGBA image (4 bytes)"})x");
}

TEST_F(PluginPages, AReloadLetsGoOfThePagesImagesButNotOfStoresNorOtherPages) {
  Window& main = open("main");
  Window& overlay = open("overlay");
  const std::string make_image =
      "__QUORLANE__.core.invoke('plugin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1})";
  const std::string image = eval_async(main, make_image);
  const std::string other = eval_async(overlay, make_image);
  // The value is set but never saved, and autoSave is off, so a later read of 7 can only come from
  // the store kept in memory.
  const std::string store = eval_async(
      main,
      "(async () => { const q = __QUORLANE__.core;"
      " const rid = await q.invoke('plugin:store|load', {path: 'kept.json', options: {autoSave: false}});"
      " await q.invoke('plugin:store|set', {rid, key: 'k', value: 7}); return rid; })()");
  // The ids are cut out by position below, which works only on an answer that begins with the ok
  // prefix.
  ASSERT_TRUE(image.starts_with(R"({"ok":)") && other.starts_with(R"({"ok":)") &&
              store.starts_with(R"({"ok":)"))
      << image << other << store;
  // The prefix is 6 characters and the closing brace 1. For {"ok":12}, 9 characters long, this
  // takes 2 characters from position 6, which is 12.
  const auto rid = [](const std::string& answer) { return answer.substr(6, answer.size() - 7); };

  // The new page has the same URL as the old one, so waiting for the URL alone could be satisfied
  // by the page that is about to go. The mark on window vanishes with the old page and tells them
  // apart.
  eval_sync(main, "(window.__old = true, location.reload(), 0)");
  ASSERT_TRUE(wait_until([&] { return eval_sync(main, "window.__old === undefined") == "true"; }));
  ASSERT_TRUE(wait_for_page(main, "quorlane://localhost/page.html"));

  // The reloaded page's image is gone; the store, shared by every page that
  // loads its file, and the other page's image are not.
  EXPECT_EQ(eval_async(main, "__QUORLANE__.core.invoke('plugin:image|size', {rid: " + rid(image) + "})"),
            R"({"err":"resource id )" + rid(image) + R"( is invalid"})");
  EXPECT_EQ(eval_async(overlay, "__QUORLANE__.core.invoke('plugin:image|size', {rid: " + rid(other) + "})"),
            R"({"ok":{"height":1,"width":1}})");
  EXPECT_EQ(
      eval_async(main, "__QUORLANE__.core.invoke('plugin:store|get', {rid: " + rid(store) + ", key: 'k'})"),
      R"({"ok":[7,true]})");
}
TEST_F(PluginPages, DesktopPluginsAnswerPagesThroughTheirServices) {
  Window& main = open("main");
  const auto q = [&](const std::string& cmd, const std::string& args = "{}") {
    return eval_async(main, "__QUORLANE__.core.invoke('" + cmd + "', " + args + ")");
  };
  EXPECT_EQ(q("plugin:opener|open_url", "{url: 'https://quorlane.com/help'}"), R"x({"ok":null})x");
  EXPECT_EQ(q("plugin:shell|open", "{path: 'mailto:help@quorlane.com'}"), R"x({"ok":null})x");
  // The refused call is made before the opener's list is read, so a file URL that got through
  // would show up there as an extra entry.
  EXPECT_EQ(
      q("plugin:opener|open_url", "{url: 'file:///etc/passwd'}"),
      R"x({"err":"the URL `file:///etc/passwd` may not be opened: only URLs matching mailto:*, tel:*, http://*, https://* are"})x");
  // A page may have its answer before the opener has recorded the URL, hence the wait.
  EXPECT_TRUE(wait_until([&] { return opener_->opened_urls().size() == 2; }));
  EXPECT_EQ(opener_->opened_urls(),
            (std::vector<std::string>{"https://quorlane.com/help", "mailto:help@quorlane.com"}));
  EXPECT_EQ(q("plugin:notification|notify", "{options: {title: 'Clip saved', body: '30 s'}}"),
            R"x({"ok":null})x");
  EXPECT_EQ(notifier_->shown(), (std::vector<platform::fake::ShownNotification>{{"Clip saved", "30 s"}}));
  EXPECT_EQ(q("plugin:autostart|enable"), R"x({"ok":null})x");
  EXPECT_EQ(q("plugin:autostart|is_enabled"), R"x({"ok":true})x");
  // Two kinds of refusal: exists gets past the access table and is stopped by the plugin's own
  // scope, while the register call below is stopped by the table.
  EXPECT_EQ(
      q("plugin:fs|exists", "{path: '/etc/passwd'}"),
      R"x({"err":"forbidden path: /etc/passwd (plugin:fs|exists: the file-system scope allows no path)"})x");
  EXPECT_EQ(
      q("plugin:global-shortcut|register", "{shortcut: 'Ctrl+K'}"),
      R"x({"err":"plugin:global-shortcut|register not allowed on window \"main\", webview \"main\", URL: quorlane://localhost/page.html"})x");
}

}  // namespace
}  // namespace quorlane::framework
