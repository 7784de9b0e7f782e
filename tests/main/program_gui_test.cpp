// The real program under a real X server, with its main window on the
// build's test origin served over HTTPS by a local server: a test CA that
// the web engine trusts through the NSS database of a throw-away HOME, and
// a host-resolver rule that sends the test domains to 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "context/domains.hpp"
#include "main/bridge_harness.hpp"
#include "support/https_origin.hpp"
#include "support/program_env.hpp"
#include "support/test_folder.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPages = QUORLANE_SOURCE_DIR "/tests/main/program";
const fs::path kStoragePages = QUORLANE_SOURCE_DIR "/tests/main/program_storage";
const std::string kProgram = QUORLANE_BINARY_DIR "/src/main/quorlane";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    if (const std::string why = test_origin_unavailable(); !why.empty()) GTEST_SKIP() << why;
    root_ = fs::temp_directory_path() / ("quorlane-program-" + std::to_string(::getpid()));
    make_test_origin_root(root_);
    fs::create_directories(root_ / "bin");
    // A stand-in for xdg-open that keeps the arguments it was given.
    std::ofstream(root_ / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \""
        << (root_ / "opened.txt").string() << "\"\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    // Origins in the grants carry no port: the server listens on 443.
    server_ = std::make_unique<HttpsServer>(kPages, root_ / "reports", root_ / "certs", 443);
  }

  void TearDown() override {
    if (program_.state() != QProcess::NotRunning) {
      program_.terminate();
      if (!program_.waitForFinished(5000)) program_.kill();
      program_.waitForFinished(2000);
    }
    server_.reset();
    remove_test_folder(root_);
  }

  QProcessEnvironment program_env() const {
    QProcessEnvironment env = isolated_program_env(root_);
    env.insert("PATH", QString::fromStdString((root_ / "bin").string()) + ":" + env.value("PATH"));
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", kResolverFlags);
    return env;
  }

  // The report a page posted under `name`, parsed.
  wire::Json report(const std::string& name, std::chrono::milliseconds timeout = 90s) {
    const fs::path path = root_ / "reports" / (name + ".json");
    if (!wait_until([&] { return fs::exists(path); }, timeout)) {
      ADD_FAILURE() << "no report " << name << "; program output:\n" << program_.readAll().toStdString();
      return nullptr;
    }
    auto parsed = wire::parse_json(read_file(path));
    EXPECT_TRUE(parsed.has_value()) << read_file(path);
    return parsed ? *parsed : wire::Json(nullptr);
  }

  std::string output_of(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished();
    }
    return p.readAllStandardOutput().trimmed().toStdString();
  }

  // The X window of `main`, found by its title among the program's own
  // windows (other tests may show windows on the same display).
  std::string main_window() {
    // --all: xdotool joins its conditions with "or" unless told otherwise.
    return output_of("xdotool", {"search", "--all", "--pid", QString::number(program_.processId()),
                                 "--onlyvisible", "--name", "^Quorlane$"});
  }

  // Every window of the program with its title and map state, for a failure
  // message.
  std::string program_windows() {
    std::string all;
    std::istringstream ids(output_of("xdotool", {"search", "--pid", QString::number(program_.processId())}));
    for (std::string line; std::getline(ids, line);) {
      const std::string info = output_of("xwininfo", {"-id", QString::fromStdString(line)});
      all += "\n" + line + ": " + output_of("xdotool", {"getwindowname", QString::fromStdString(line)});
      if (const auto at = info.find("Map State: "); at != std::string::npos)
        all += " (" + info.substr(at, info.find('\n', at) - at) + ")";
    }
    return all.empty() ? std::string("none") : all;
  }

  // Shown, not minimised, and the active window.
  bool main_window_in_front(const std::string& id) {
    const std::string state = output_of("xprop", {"-id", QString::fromStdString(id), "_NET_WM_STATE"});
    const std::string active = output_of("xdotool", {"getactivewindow"});
    return state.find("_NET_WM_STATE_HIDDEN") == std::string::npos && active == id;
  }
  bool main_window_minimised(const std::string& id) {
    return output_of("xprop", {"-id", QString::fromStdString(id), "_NET_WM_STATE"})
               .find("_NET_WM_STATE_HIDDEN") != std::string::npos;
  }

  fs::path root_;
  std::unique_ptr<HttpsServer> server_;
  QProcess program_;
};

TEST_F(Program, ServesItsRemoteOriginAsASingleInstance) {
  program_.setProcessEnvironment(program_env());
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(QString::fromStdString(kProgram), {});
  ASSERT_TRUE(program_.waitForStarted(5000));

  // The main window's page on the remote origin calls the host.
  const wire::Json main = report("main");
  ASSERT_TRUE(main.is_object());
  // The setup hook sent the window there with the time as a cache key.
  const std::string href(main["href"].as_string());
  std::smatch cb;
  ASSERT_TRUE(std::regex_match(href, cb, std::regex(R"(https://quorlane\.test/\?_cb=(\d+))"))) << href;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::abs(now_ms - std::stoll(cb[1])), 120000) << href;
  EXPECT_EQ(main["icon"], wire::parse_json(R"({"ok":null})").value());
  EXPECT_EQ(main["pong"], wire::parse_json(R"({"ok":null})").value());
  EXPECT_EQ(
      main["icon_missing"]["err"],
      "invalid args `path` for command `providers_extract_icon`: command providers_extract_icon missing "
      "required key path");
  EXPECT_EQ(main["icon_type"]["err"],
            "invalid args `kind` for command `providers_extract_icon`: invalid type: integer `5`, expected a "
            "string");
  EXPECT_EQ(main["assets_status"]["ok"]["phase"], "idle") << wire::dump_json(main["assets_status"]);
  // The setup hook registered the mobile runtime.
  EXPECT_EQ(main["mobile_status"]["ok"]["version"], "1.0.0") << wire::dump_json(main["mobile_status"]);
  EXPECT_EQ(main["unknown"]["err"],
            "no_such_command not allowed on window \"main\", webview \"main\", URL: https://quorlane.test/");
  EXPECT_EQ(main["window_title"], wire::parse_json(R"({"ok":"Quorlane"})").value());
  EXPECT_EQ(
      main["set_size"]["err"],
      "plugin:window|set_size not allowed on window \"main\", webview \"main\", URL: https://quorlane.test/");
  EXPECT_EQ(main["event"], wire::parse_json(R"({"a":[2,"x"],"z":1})").value());

  // The setup hook made the overlay window, hidden, and the clip store. The
  // window takes its name from its page, which may still be loading.
  std::string overlay;
  ASSERT_TRUE(wait_until(
      [&] {
        overlay = output_of("xdotool", {"search", "--all", "--pid", QString::number(program_.processId()),
                                        "--name", "^Quorlane Overlay$"});
        return !overlay.empty();
      },
      10s));
  EXPECT_NE(output_of("xwininfo", {"-id", QString::fromStdString(overlay)}).find("Map State: IsUnMapped"),
            std::string::npos);
  EXPECT_EQ(read_file(root_ / "home" / "data" / "com.quorlane.pc" / "clips.json"), "[]");

  // A page of the maker's namespace on the hosting platform may call too.
  const wire::Json hosting = report("hosting");
  EXPECT_EQ(hosting["href"], "https://app.quorlane.pagesite.test/second.html");
  EXPECT_EQ(hosting["icon"], wire::parse_json(R"({"ok":null})").value());
  // Its plain-http link opens in the browser, with the URL as one argument,
  // and the window stays where it was.
  const wire::Json after = report("after_link");
  EXPECT_EQ(after["href"], "https://app.quorlane.pagesite.test/second.html");
  EXPECT_EQ(read_file(root_ / "opened.txt"), "http://quorlane.test/plain?a=1&b=$(id)\n");

  // A second start hands over and ends with 0; the running instance brings
  // its minimised main window forward.
  // On a loaded machine the lookup can come back empty for a moment (a slow
  // xdotool, a window manager still busy with the window), so it is retried.
  std::string id;
  ASSERT_TRUE(wait_until([&] { return !(id = main_window()).empty(); }, 20s))
      << "the program's windows: " << program_windows();
  ASSERT_EQ(id.find('\n'), std::string::npos) << "more than one window titled Quorlane: " << id;
  ASSERT_EQ(run_program("xdotool", {"windowminimize", "--sync", QString::fromStdString(id)}, 10000), 0);
  ASSERT_TRUE(wait_until([&] { return main_window_minimised(id); }, 10s));
  QProcess second;
  second.setProcessEnvironment(program_env());
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(QString::fromStdString(kProgram), {"--ignored-argument"});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  // It ended before its web engine started; the engine reports its start,
  // as the first instance's output shows.
  const std::string said = second.readAll().toStdString();
  EXPECT_EQ(said.find("webenginecontext"), std::string::npos) << said;
  program_.waitForReadyRead(2000);
  EXPECT_NE(program_.readAll().toStdString().find("webenginecontext"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return main_window_in_front(id); }, 15s));
  EXPECT_EQ(program_.state(), QProcess::Running);
}

// Every regular file under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

TEST_F(Program, WritesOnlyIntoItsDataFolder) {
  // A page that keeps something in every store the engine has, then quits.
  server_.reset();
  server_ = std::make_unique<HttpsServer>(kStoragePages, root_ / "reports", root_ / "certs", 443);
  const fs::path home = root_ / "home";
  const std::set<std::string> before = files_under(home);  // the test's own (the CA's database)
  program_.setProcessEnvironment(program_env());
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(QString::fromStdString(kProgram), {});
  ASSERT_TRUE(program_.waitForStarted(5000));
  const wire::Json stored = report("stored");
  EXPECT_EQ(stored, wire::parse_json(
                        R"({"local":"local","cookie":"kept=cookie","stored":"indexed","cache":"cached"})")
                        .value());
  ASSERT_TRUE(program_.waitForFinished(60000)) << "quit_app did not end the program";
  EXPECT_EQ(program_.exitCode(), 0);

  // What it wrote lies in its data folder; the shader caches of the
  // graphics stack (Qt's and the GL driver's, shared by every program that
  // draws with them) are the exception.
  const std::string data = "data/com.quorlane.pc/";
  std::vector<std::string> outside;
  bool kept_web_storage = false;
  for (const std::string& file : files_under(home)) {
    if (before.contains(file)) continue;
    if (file.starts_with(data)) {
      kept_web_storage |= file.starts_with(data + "webview/Local Storage/");
      continue;
    }
    if (file.starts_with("cache/qtshadercache-") || file.starts_with("cache/mesa_shader_cache/")) continue;
    outside.push_back(file);
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
  EXPECT_TRUE(kept_web_storage);
  EXPECT_TRUE(fs::is_directory(home / data / "webview-cache"));
}

}  // namespace
}  // namespace quorlane::testing
