// The opener, shell, file-system, notification and autostart plugins over
// the platform's fakes, with the scopes of the real access table.
#include <gtest/gtest.h>

#include "context/permission_checker.hpp"
#include "framework/plugins/services.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/whole_file.hpp"
#include "temp_folder.hpp"

namespace quorlane::framework::plugins {
namespace {

// Built from the built-in domains on the first call and shared by the tests of this file. The
// result is dereferenced unchecked, so those domains must form a valid table.
const context::PermissionChecker& checker() {
  static const context::PermissionChecker made =
      *context::make_permission_checker(context::built_in_domains());
  return made;
}

wire::CommandArgs args(std::string_view json) { return *wire::CommandArgs::parse(json); }

// Quotes and escapes the text, so that a URL with a tab or a path from the disk can be placed into
// hand-written JSON.
std::string json_arg(std::string_view text) {
  std::string out;
  wire::append_json_string(out, text);
  return out;
}

// `opened` is the URL the opener must receive, which may be spelled differently from `url`.
struct UrlCase {
  std::string url;
  std::string opened;  // empty: refused
};

// Every plugin that opens URLs refuses these.
const std::vector<UrlCase> kRefusedEverywhere = {
    {"file:///etc/passwd", ""},
    {"FILE:///etc/passwd", ""},
    {"javascript:alert(1)", ""},
    {"  javascript:alert(1)", ""},
    {"java\tscript:alert(1)", ""},
    {"/usr/bin/xterm", ""},
    {"relative/page.html", ""},
    {"quorlane.com", ""},
    {"", ""},
    {"ftp://files.example/x", ""},
    {"data:text/html,<script>alert(1)</script>", ""},
    {"quorlane://localhost/index.html", ""},
    {"smb://server/share", ""},
    {"application.desktop", ""},
};
const std::vector<UrlCase> kOpened = {
    {"https://quorlane.com/path?q=1#top", "https://quorlane.com/path?q=1#top"},
    {"HTTPS://Example.COM/a", "https://example.com/a"},
    {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
    {"mailto:someone@example.com", "mailto:someone@example.com"},
    {"tel:+4912345", "tel:+4912345"},
};

// Sends both tables through one plugin's handler; `arg` is the name under which that command takes
// its URL. The opener has to be new, because its whole record is compared at the end.
void expect_opens_only_allowed(const std::string& command, const std::string& arg,
                               const std::function<Reply(std::string_view, const wire::CommandArgs&)>& handle,
                               platform::fake::FakeOpener& opener) {
  std::vector<std::string> expected;
  for (const auto& table : {kRefusedEverywhere, kOpened}) {
    for (const auto& c : table) {
      const auto reply = handle(command, args("{\"" + arg + "\":" + json_arg(c.url) + "}"));
      if (c.opened.empty()) {
        ASSERT_FALSE(reply) << c.url;
        EXPECT_NE(reply.error().find("may not be opened"), std::string::npos) << reply.error();
      } else {
        ASSERT_TRUE(reply) << c.url << ": " << reply.error();
        EXPECT_EQ(*reply, "null");
        expected.push_back(c.opened);
      }
    }
  }
  // Comparing the full list in order also catches a URL that was refused in the reply and yet
  // handed to the opener.
  EXPECT_EQ(opener.opened_urls(), expected);
}

TEST(OpenerPlugin, OpensOnlyWhatTheOpenersScopeAllows) {
  const context::ScopeLists* scope = checker().global_scope("opener");
  ASSERT_NE(scope, nullptr);
  auto url_scope = UrlScope::from_entries(scope->allow, scope->deny);
  ASSERT_TRUE(url_scope) << url_scope.error();
  // The refusal further down quotes this same list. It has to be read here, before the scope is
  // moved into the plugin.
  EXPECT_EQ(url_scope->describe(), "mailto:*, tel:*, http://*, https://*");
  platform::fake::FakeOpener opener;
  OpenerPlugin plugin(std::move(*url_scope), opener);
  expect_opens_only_allowed(
      "open_url", "url", [&](auto c, const auto& a) { return plugin.handle(c, a); }, opener);

  EXPECT_EQ(plugin.handle("open_url", args(R"({"url":"file:///etc/passwd"})")).error(),
            "the URL `file:///etc/passwd` may not be opened: only URLs matching mailto:*, tel:*, http://*, "
            "https://* are");
  // The URL itself is allowed; it is the chosen program that gets the call refused.
  EXPECT_EQ(plugin.handle("open_url", args(R"({"url":"https://a.example","with":"firefox"})")).error(),
            "plugin:opener|open_url: opening with a chosen program is not supported on this platform");
  opener.fail_with("no application is set to open https://a.example/");
  EXPECT_EQ(plugin.handle("open_url", args(R"({"url":"https://a.example"})")).error(),
            "plugin:opener|open_url: could not open https://a.example/: no application is set to open "
            "https://a.example/");
}

TEST(OpenerPlugin, RevealShowsTheFolderThatHoldsAnItemAndNeverOpensTheItem) {
  testing::TempFolder dir;
  ASSERT_TRUE(platform::write_file_atomically(dir.path() / "clip.mp4", "x"));
  platform::fake::FakeOpener opener;
  // The URL scope is empty and the calls below still succeed, so revealing an item does not depend
  // on it.
  OpenerPlugin plugin(*UrlScope::from_entries({}, {}), opener);
  ASSERT_TRUE(plugin.handle("reveal_item_in_dir",
                            args("{\"path\":" + json_arg((dir.path() / "clip.mp4").string()) + "}")));
  // The root has no folder above it, so it is opened itself.
  ASSERT_TRUE(plugin.handle("reveal_item_in_dir", args(R"({"path":"/"})")));
  EXPECT_EQ(opener.opened_paths(), (std::vector<std::filesystem::path>{dir.path(), "/"}));
  EXPECT_EQ(plugin.handle("reveal_item_in_dir", args(R"({"path":"clip.mp4"})")).error(),
            "plugin:opener|reveal_item_in_dir: the path `clip.mp4` is not absolute");
  // The folder exists and only the item is missing, which shows that the item itself is looked up
  // before its folder is opened.
  const auto missing = plugin.handle("reveal_item_in_dir",
                                     args("{\"path\":" + json_arg((dir.path() / "gone").string()) + "}"));
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos)
      << missing.error();
  EXPECT_EQ(plugin.handle("open_path", args("{}")).error(), "Command plugin:opener|open_path not found");
  // Still the two calls from above: neither the relative path, the missing item nor the unknown
  // command reached the opener.
  EXPECT_EQ(opener.opened_paths().size(), 2u);
}

TEST(ShellPlugin, OpenAcceptsOnlyWebMailAndPhoneUrls) {
  platform::fake::FakeOpener opener;
  ShellPlugin plugin(opener);
  // This plugin is given no scope, yet it has to pass the same tables as the opener plugin. Its
  // argument is called `path` although it holds a URL.
  expect_opens_only_allowed(
      "open", "path", [&](auto c, const auto& a) { return plugin.handle(c, a); }, opener);
  EXPECT_FALSE(plugin.handle("open", args(R"({"path":"https://a.example","with":"xterm"})")));
  EXPECT_EQ(plugin.handle("execute", args("{}")).error(), "Command plugin:shell|execute not found");
}

TEST(FsPlugin, EveryPathIsRefused) {
  const context::ScopeLists* scope = checker().global_scope("fs");
  ASSERT_NE(scope, nullptr);
  // Making the plugin succeeds only because the built-in scope allows nothing; the list with one
  // entry at the end of this test is refused.
  auto plugin = FsPlugin::make(scope->allow);
  ASSERT_TRUE(plugin) << plugin.error();
  for (const char* command :
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines"}) {
    for (const char* path : {"/etc/passwd", "settings.json", "$APPDATA/x", "", "/"}) {
      const auto reply =
          plugin->handle(command, args("{\"path\":" + json_arg(path) + ",\"options\":{\"baseDir\":1}}"));
      ASSERT_FALSE(reply) << command << " " << path;
      // The message repeats the path as it was sent: `$APPDATA/x` is not expanded, and the
      // `baseDir` option makes no difference.
      EXPECT_EQ(reply.error(),
                fmt::format("forbidden path: {} (plugin:fs|{}: the file-system scope allows no path)", path,
                            command));
    }
  }
  // This command takes a resource id instead of a path, so it fails on the id and not on the
  // scope.
  EXPECT_EQ(plugin->handle("read_text_file_lines_next", args(R"({"rid":3})")).error(),
            "resource id 3 is invalid");
  EXPECT_EQ(plugin->handle("scope-app-index", args("{}")).error(),
            "plugin:fs|scope-app-index names a scope permission, not a command");
  EXPECT_EQ(plugin->handle("write_file", args(R"({"path":"/tmp/x"})")).error(),
            "Command plugin:fs|write_file not found");
  // A missing `path` is an error as well, not an answer of `false`.
  EXPECT_FALSE(plugin->handle("exists", args("{}")));

  // An allowed path fails the construction, so a scope that grants more than the plugin serves
  // shows up at once and not at the first command.
  const auto widened = FsPlugin::make({wire::Json::object({{"path", "$APPDATA/**"}})});
  ASSERT_FALSE(widened);
  EXPECT_EQ(widened.error(),
            "the file-system plugin serves no path on this platform, yet its scope allows 1 entries");
}

TEST(NotificationPlugin, ShowsThroughTheNotifierAndAnswersLikeADesktopWithoutChannels) {
  platform::fake::FakeNotifier notifier;
  NotificationPlugin plugin(notifier);
  const auto ok = [&](std::string_view command, std::string_view json) {
    auto reply = plugin.handle(command, args(json));
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply.value_or("<error>");
  };
  // The icon is accepted but does not reach the notifier, which records title and body only.
  EXPECT_EQ(ok("notify", R"({"options":{"title":"Clip saved","body":"30 s","icon":"x.png"}})"), "null");
  // An empty title is shown and a missing body becomes empty text. Only a missing title, tested
  // below, is an error.
  EXPECT_EQ(ok("show", R"({"options":{"title":""}})"), "null");
  EXPECT_EQ(ok("batch", R"({"notifications":[{"title":"a"},{"title":"b","body":"c"}]})"), "null");
  EXPECT_EQ(notifier.shown(), (std::vector<platform::fake::ShownNotification>{
                                  {"Clip saved", "30 s"}, {"", ""}, {"a", ""}, {"b", "c"}}));
  EXPECT_EQ(plugin.handle("notify", args(R"({"options":{"body":"x"}})")).error(),
            "invalid args `options` for command `plugin:notification|notify`: missing field `title`");
  EXPECT_EQ(plugin.handle("notify", args(R"({"options":{"title":"t","schedule":{"at":1}}})")).error(),
            "plugin:notification|notify: scheduled notifications are not supported on this platform");
  // The notifier's own error comes back word for word, without the command name that the plugin's
  // own refusals carry.
  notifier.fail_with("notification service: org.freedesktop.Notifications is not on the bus");
  EXPECT_EQ(plugin.handle("notify", args(R"({"options":{"title":"t"}})")).error(),
            "notification service: org.freedesktop.Notifications is not on the bus");
  // Four as before: the call without a title, the scheduled one and the failed one added nothing.
  EXPECT_EQ(notifier.shown().size(), 4u);

  // The same permission is a flag for this command and the word `granted` for the three after it.
  EXPECT_EQ(ok("is_permission_granted", "{}"), "true");
  for (const char* command : {"request_permission", "permission_state", "check_permissions"}) {
    EXPECT_EQ(ok(command, "{}"), "\"granted\"") << command;
  }
  for (const char* command : {"get_pending", "get_active", "list_channels"})
    EXPECT_EQ(ok(command, "{}"), "[]");
  EXPECT_EQ(ok("cancel", R"({"notifications":[1,2]})"), "null");
  EXPECT_EQ(ok("remove_active", R"({"notifications":[{"id":1}]})"), "null");
  for (const char* command :
       {"create_channel", "delete_channel", "register_action_types", "register_listener"}) {
    const auto reply = plugin.handle(command, args("{}"));
    ASSERT_FALSE(reply) << command;
    EXPECT_NE(reply.error().find("not supported on this platform"), std::string::npos) << reply.error();
  }
  // True for the three commands that hand something to the notifier, false for a query answered
  // without it.
  for (const char* command : {"notify", "show", "batch"}) EXPECT_TRUE(NotificationPlugin::waits(command));
  EXPECT_FALSE(NotificationPlugin::waits("get_active"));
}

TEST(AutostartPlugin, PassesTheBackendsAnswersAndErrorsThrough) {
  platform::fake::FakeAutostart autostart;
  AutostartPlugin plugin(autostart);
  // The replies are dereferenced unchecked, which holds as long as the fake has not been told to
  // fail.
  EXPECT_EQ(*plugin.handle("is_enabled", args("{}")), "false");
  EXPECT_EQ(*plugin.handle("enable", args("{}")), "null");
  EXPECT_EQ(*plugin.handle("is_enabled", args("{}")), "true");
  EXPECT_EQ(*plugin.handle("disable", args("{}")), "null");
  EXPECT_EQ(*plugin.handle("is_enabled", args("{}")), "false");
  // The failure stays set, so all three commands below meet it, and each must return the text
  // without a prefix of its own.
  autostart.fail_with("create /home/p/.config/autostart: Permission denied (os error 13)");
  for (const char* command : {"enable", "disable", "is_enabled"}) {
    EXPECT_EQ(plugin.handle(command, args("{}")).error(),
              "create /home/p/.config/autostart: Permission denied (os error 13)");
  }
  // The backend is still failing here, but an unknown command gets the plugin's own answer.
  EXPECT_EQ(plugin.handle("toggle", args("{}")).error(), "Command plugin:autostart|toggle not found");
}

}  // namespace
}  // namespace quorlane::framework::plugins
