// Remote pages over HTTPS in real web views: raw-byte answers reach them as
// an ArrayBuffer through the local origin, only the page that made the call
// can fetch them, and the access table sees the window and page as they are.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "context/permission_checker.hpp"
#include "framework/local_scheme.hpp"
#include "framework/web_fixture.hpp"
#include "support/https_origin.hpp"

namespace quorlane::framework {
namespace {

namespace fs = std::filesystem;
using testing::eval_async;
using testing::wait_for_page;

class RemoteOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("quorlane-remote-" + std::to_string(::getpid())));
    std::error_code stale;
    fs::remove_all(*root_, stale);
    fs::create_directories(*root_ / "pages");
    fs::create_directories(*root_ / "reports");
    std::ofstream(*root_ / "pages" / "remote.html") << "<!doctype html><html><body>remote</body></html>";
    // The engine reads the NSS database of HOME when it starts.
    setenv("HOME", (*root_ / "home").c_str(), 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", testing::kResolverFlags, 1);
    testing::make_test_ca(*root_ / "certs", *root_ / "home");
    testing::test_application();
    server_ = new testing::HttpsServer(*root_ / "pages", *root_ / "reports", *root_ / "certs", 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    // The engine's helpers run until this program ends and may still write
    // there: removed now and again at the end, never failing the test.
    testing::remove_data_folder(*root_);
    delete root_;
  }

  void SetUp() override {
    AppConfig config;
    config.identifier = "com.quorlane.test";
    config.data_dir = *root_ / "data";
    config.permissions = [this](const PermissionRequest& r) -> std::expected<Grants, std::string> {
      origin_ = r.origin;
      return Grants{};
    };
    config.origin_granted = [](std::string_view url) {
      return url.starts_with("https://app.quorlane.test:") || url.starts_with("https://other.quorlane.test:");
    };
    config.open_external = [](const std::string&) {};
    Builder builder;
    builder.invoke_handler([](CommandCall& call) {
      if (call.name != "bytes_out") return false;
      Bytes all(300);
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>((i * 7) & 0xff);
      call.responder->respond(Answer::raw(std::make_shared<const Bytes>(std::move(all))));
      return true;
    });
    auto built = builder.build(std::move(config));
    ASSERT_TRUE(built && built->app);
    app_ = std::move(built->app);
  }
  void TearDown() override { app_.reset(); }

  Window& open(const std::string& label, const std::string& host) {
    WindowConfig config;
    config.label = label;
    config.url = "https://" + host + ":" + std::to_string(server_->port()) + "/remote.html";
    auto created = app_->handle().create_window(config);
    EXPECT_TRUE(created.has_value());
    EXPECT_TRUE(wait_for_page(**created, config.url)) << config.url;
    return **created;
  }

  static fs::path* root_;
  static testing::HttpsServer* server_;
  std::unique_ptr<App> app_;
  CallOrigin origin_;
};

fs::path* RemoteOrigin::root_ = nullptr;
testing::HttpsServer* RemoteOrigin::server_ = nullptr;

TEST_F(RemoteOrigin, RawBytesReachAnHttpsPageIntact) {
  Window& page = open("main", "app.quorlane.test");
  EXPECT_EQ(
      eval_async(page,
                 "__QUORLANE__.core.invoke('bytes_out').then(b => [b instanceof ArrayBuffer, b.byteLength,"
                 " Array.from(new Uint8Array(b)).every((x, i) => x === ((i * 7) & 255))])"),
      R"({"ok":[true,300,true]})");
  EXPECT_FALSE(origin_.local);
  EXPECT_EQ(origin_.url, "https://app.quorlane.test:" + std::to_string(server_->port()) + "/remote.html");
}

// Bytes held in memory and a file sent from where it stands go the same
// way: once, to the calling origin only; the file as it was opened, also
// once its name is gone.
TEST_F(RemoteOrigin, OnlyTheCallingOriginCanFetchItsBytes) {
  Window& owner = open("main", "app.quorlane.test");
  Window& other = open("other", "other.quorlane.test");
  const std::filesystem::path file = *root_ / "answer.bin";
  std::ofstream(file, std::ios::binary) << std::string("\x01\x02\x03", 3);
  auto opened = platform::open_for_reading(file);
  ASSERT_TRUE(opened);
  std::filesystem::remove(file);
  const QString origin = "https://app.quorlane.test:" + QString::number(server_->port());
  for (const Answer& raw :
       {Answer::raw(std::make_shared<const Bytes>(Bytes{1, 2, 3})), Answer::raw_file(std::move(*opened))}) {
    SCOPED_TRACE(raw.file ? "file" : "bytes");
    const QString url = app_->handle().core().scheme().stash(raw, origin).value();
    const std::string fetch =
        "new Promise((ok, fail) => { const x = new XMLHttpRequest(); x.open('GET', '" + url.toStdString() +
        "'); x.responseType = 'arraybuffer'; x.onload = () => ok(x.status === 200 || x.status === 0 ?"
        " Array.from(new Uint8Array(x.response || new ArrayBuffer(0))) : 'status ' + x.status);"
        " x.onerror = () => fail('refused'); x.send(); })";
    EXPECT_EQ(eval_async(other, fetch), R"({"err":"refused"})");
    EXPECT_EQ(eval_async(owner, fetch), R"({"ok":[1,2,3]})");
    EXPECT_EQ(eval_async(owner, fetch), R"({"err":"refused"})");  // once only
  }
}

// The real access table (for the test domains) judges calls by what the web
// view says: its window label and the full URL of its page. The grants name
// no port, so the pages are served on 443 (and plain http on 80).
TEST_F(RemoteOrigin, TheAccessTableJudgesTheWindowAndTheRealPage) {
  auto checker = std::make_shared<context::PermissionChecker>(*context::make_permission_checker(
      context::Domains{"quorlane.test", "quorlane.pagesite.test", {"quorbase.test"}}));
  AppConfig config;
  config.identifier = "com.quorlane.test";
  config.data_dir = *root_ / "data-table";
  config.permissions = [checker](const PermissionRequest& r) -> std::expected<Grants, std::string> {
    const auto page =
        r.origin.local ? context::PageOrigin::local(r.origin.url) : context::PageOrigin::remote(r.origin.url);
    auto grants = checker->check(r.key, r.window, r.webview, page);
    if (!grants) return std::unexpected(grants.error());
    return Grants{};
  };
  config.origin_granted = [](std::string_view) { return true; };  // let every page load, to hear it refused
  Builder builder;
  builder.invoke_handler([](CommandCall& call) {
    if (call.name != "watchdog_pong") return false;
    call.responder->respond(Answer::json("null"));
    return true;
  });
  auto built = builder.build(std::move(config));
  ASSERT_TRUE(built && built->app);
  app_ = std::move(built->app);

  testing::HttpsServer https(*root_ / "pages", *root_ / "reports", *root_ / "certs", 443);
  testing::HttpsServer http(*root_ / "pages", *root_ / "reports", *root_ / "certs", 80, false);
  struct Case {
    std::string window;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "https://quorlane.test/remote.html", true},
      {"ring", "https://app.quorlane.test/remote.html", true},
      {"overlay", "https://team.quorlane.pagesite.test/remote.html", true},
      {"other", "https://app.quorlane.test/remote.html", false},
      {"quorlane-web", "http://app.quorlane.test/remote.html", false},
      {"main-2", "https://app.quorlane.test:" + std::to_string(server_->port()) + "/remote.html", false},
  };
  for (const auto& c : cases) {
    WindowConfig window;
    window.label = c.window;
    window.url = c.url;
    auto created = app_->handle().create_window(window);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(wait_for_page(**created, c.url)) << c.url;
    const std::string got = eval_async(**created, "__QUORLANE__.core.invoke('watchdog_pong')");
    if (c.allowed) {
      EXPECT_EQ(got, R"({"ok":null})") << c.window << " " << c.url;
    } else {
      EXPECT_EQ(
          got,
          fmt::format(R"({{"err":"watchdog_pong not allowed on window \"{0}\", webview \"{0}\", URL: {1}"}})",
                      c.window, c.url))
          << c.url;
    }
  }
}

}  // namespace
}  // namespace quorlane::framework
