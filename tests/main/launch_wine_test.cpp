// providers_launch through the bridge on a copy of the Wine prefix made by
// real Wine for this test run: a scheme registered in the prefix (as
// `wine reg add` registers launchers' schemes) starts its mingw-built
// handler through `wine start`; a scheme registered nowhere, and a Steam
// game that only Steam for Linux has, go to the desktop, here a recording
// xdg-open first on PATH. At its first use the Windows side logs the
// prefix it reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/bridge_harness.hpp"
#include "main/startup.hpp"
#include "main/system_services.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "support/scoped_env.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTemplate = fs::path(QUORLANE_BINARY_DIR) / "wine-detection";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

int run(const std::string& line) { return std::system(line.c_str()); }

class LaunchWithWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "quorlane-launch-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::copy(kTemplate / "prefix", prefix(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(kTemplate / "handler.exe", prefix() / "drive_c/handler.exe");
    // The launcher's scheme as its installer registers it.
    const std::string wine = "env WINEPREFIX='" + prefix().string() + "' WINEDEBUG=-all ";
    ASSERT_EQ(run(wine + "wine reg add 'HKCR\\steam' /ve /d 'URL:steam protocol' /f >/dev/null 2>&1"), 0);
    ASSERT_EQ(
        run(wine + "wine reg add 'HKCR\\steam\\shell\\open\\command' /ve /d '\"C:\\handler.exe\" \"%1\"' /f "
                   ">/dev/null 2>&1"),
        0);
    ASSERT_EQ(run(wine + "wineserver -w"), 0);
    // Steam for Linux in the user's home, with a game the prefix's Steam
    // does not have.
    const fs::path steamapps = root_ / "home/.local/share/Steam/steamapps";
    fs::create_directories(steamapps / "common/Hades");
    std::ofstream(steamapps / "appmanifest_1145360.acf")
        << "\"AppState\"\n{"
           "\n\t\"appid\"\t\t\"1145360\"\n\t\"name\"\t\t\"Hades\"\n\t\"installdir\"\t\t\"Hades\"\n}\n";
    // The desktop's opener records what it is given.
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin/xdg-open")
        << "#!/bin/sh\nprintf '[%s]\\n' \"$@\" >> '" << (root_ / "opened").string() << "'\n";
    fs::permissions(root_ / "bin/xdg-open", fs::perms::owner_all);
    ::setenv("WINEPREFIX", prefix().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("PATH", ((root_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    ensure_core_application();
    log_ = new platform::fake::CapturedLog();
    harness_ = new BridgeHarness();
  }
  static void TearDownTestSuite() {
    delete harness_;
    delete log_;
    (void)run("env WINEPREFIX='" + prefix().string() + "' wineserver -k >/dev/null 2>&1");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static fs::path prefix() { return root_ / "prefix"; }
  // What the handler was given, one argument a line (it writes Windows
  // line ends).
  static std::string launched() {
    std::string text = read_all(prefix() / "drive_c/launched.txt");
    std::erase(text, '\r');
    return text;
  }
  static std::string opened() { return read_all(root_ / "opened"); }
  static bool logged(const std::string& line) {
    const auto lines = log_->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static HarnessAnswer launch(const std::string& provider, const std::string& id) {
    return harness_->send_json("providers_launch", R"({"request":{"providerId":")" + provider +
                                                       R"(","providerGameId":")" + id + R"("}})");
  }

  static inline fs::path root_;
  static inline platform::fake::CapturedLog* log_ = nullptr;
  static inline BridgeHarness* harness_ = nullptr;
};

TEST_F(LaunchWithWine, TheHandlerInThePrefixStartsThroughWineAndItsEndIsLogged) {
  const auto answer = launch("steam", "480");
  ASSERT_EQ(answer.kind, "ok") << answer.value;
  EXPECT_TRUE(answer.value.starts_with(R"({"pid":null,"startedAt":)")) << answer.value;
  EXPECT_TRUE(eventually([] { return launched() == "[steam://run/480]\n"; }, 60s)) << launched();
  EXPECT_TRUE(eventually(
      [] {
        return logged("[provider_runtime] wine start steam://run/480 (WINEPREFIX=" + prefix().string() +
                      ") ended with exit code 0");
      },
      30s));
  EXPECT_EQ(opened(), "") << "the desktop got nothing";
  // The side said which prefix it reads, once, when first used.
  EXPECT_TRUE(logged("[winside] Wine prefix: " + prefix().string() + " (WINEPREFIX)"));
}

TEST_F(LaunchWithWine, OtherUrlsAndSteamForLinuxsGamesGoToTheDesktop) {
  const std::string cave = "0b6f3c2e-5a4d-4c3b-9a8f-7e6d5c4b3a21";
  ASSERT_EQ(launch("itch", cave).kind, "ok");
  ASSERT_EQ(launch("steam", "1145360").kind, "ok");
  EXPECT_TRUE(eventually(
      [&cave] { return opened() == "[itch://caves/" + cave + "/launch]\n[steam://run/1145360]\n"; }, 30s))
      << opened();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(launched().find("1145360"), std::string::npos)
      << "the prefix's handler never got it: " << launched();
}

TEST(PrefixLog, NamesThePrefixAndSaysWhenItIsMissingOrNoPrefix) {
  const fs::path missing = fs::temp_directory_path() / "quorlane-no-such-prefix";
  {
    const ScopedEnv prefix("WINEPREFIX", missing.c_str());
    EXPECT_EQ(
        main_app::prefix_log_lines(),
        (std::vector<std::string>{"[winside] Wine prefix: " + missing.string() + " (WINEPREFIX)",
                                  "[winside] the Wine prefix " + missing.string() +
                                      " does not exist: no launcher, registry or game of Windows is read"}));
  }
  std::string pattern = (fs::temp_directory_path() / "quorlane-home-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  fs::create_directories(home / ".wine/drive_c");
  {
    const ScopedEnv prefix("WINEPREFIX", nullptr);
    const ScopedEnv user("HOME", home.c_str());
    EXPECT_EQ(main_app::prefix_log_lines(),
              (std::vector<std::string>{"[winside] Wine prefix: " + (home / ".wine").string() +
                                            " (the default, WINEPREFIX is not set)",
                                        "[winside] the Wine prefix " + (home / ".wine").string() +
                                            " has no system.reg: its machine registry reads as empty"}));
    std::ofstream(home / ".wine/system.reg") << "WINE REGISTRY Version 2\n";
    EXPECT_EQ(main_app::prefix_log_lines().size(), 1u);
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace quorlane::testing
