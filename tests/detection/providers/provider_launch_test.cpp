// providers_launch end to end: the real xdg-open hands each launcher URL
// to a recording handler registered for the launchers' schemes in private
// XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "detection/providers/provider_commands.hpp"
#include "platform/clock.hpp"
#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/support.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "platform/time.hpp"

namespace qp = quorlane::detection::providers;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSchemes[] = {
    "steam", "com.epicgames.launcher", "ms-xbl-launch", "origin2", "uplay",    "battlenet", "riotclient",
    "itch",  "amazon-games",           "rockstar",      "heroic",  "playnite", "minecraft"};

class ProvidersLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path home = dir_.path();
    record_ = home / "record";
    // One line per argument, each between brackets, so that blanks show.
    quorlane::platform::testing::write_text(
        home / "bin" / "launcher",
        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" + record_.string() + "'\n", true);
    std::string types;
    std::string defaults = "[Default Applications]\n";
    for (const char* scheme : kSchemes) {
      types += std::string("x-scheme-handler/") + scheme + ";";
      defaults += std::string("x-scheme-handler/") + scheme + "=quorlane-launcher.desktop\n";
    }
    const fs::path apps = home / "data" / "applications";
    quorlane::platform::testing::write_text(
        apps / "quorlane-launcher.desktop",
        "[Desktop Entry]\nType=Application\nName=Launcher\nExec=" + (home / "bin" / "launcher").string() +
            " %u\nMimeType=" + types + "\n");
    quorlane::platform::testing::write_text(apps / "mimeapps.list", defaults);
    quorlane::platform::testing::isolate_xdg_desktop(home);
  }

  // The handler received exactly these arguments, one launch after another.
  bool received(const std::string& lines) {
    return quorlane::platform::testing::wait_until(
        [&] { return quorlane::platform::testing::read_text(record_) == lines; }, 10s);
  }

  quorlane::platform::testing::TempDir dir_;
  fs::path record_;
  quorlane::platform::linux_backend::PosixChildRunner runner_;
  // Patient enough for xdg-open's failures on a loaded machine.
  quorlane::platform::linux_backend::XdgOpener opener_{runner_, std::chrono::seconds(30)};
  // No prefix: every URL goes to the desktop.
  const quorlane::platform::winside::WindowsSide side_ = quorlane::platform::winside::WindowsSide::empty();
  const qp::LaunchServices services_{side_, opener_, runner_, quorlane::platform::system_clock()};
};

TEST_F(ProvidersLaunchTest, TheLauncherGetsTheUrlUnchanged) {
  qp::KnownGame blizzard = qp::known_game_default();
  blizzard.id = "battlenet: s2";
  blizzard.source = "battlenet";
  blizzard.external_ids = {{"battlenetUid", " s2"}};
  const std::vector<qp::KnownGame> catalog = {blizzard};

  // (EA's origin2:// is left out: xdg-open outside a full desktop takes a
  // scheme with a digit in it for a file name.)
  const std::pair<qp::LaunchRequest, const char*> launches[] = {
      {{"steam", "570"}, "steam://run/570"},
      {{"epic", "4fe75bbc5a674f4f9b356b5c90567da5"},
       "com.epicgames.launcher://apps/4fe75bbc5a674f4f9b356b5c90567da5?action=launch&silent=true"},
      {{"ubisoft", "635"}, "uplay://launch/635/0"},
      {{"minecraft", "ignored; $(id)"}, "minecraft://"},
      {{"battlenet", " s2"}, "battlenet:// s2"},
  };
  std::string expected;
  const std::int64_t before = quorlane::platform::millis_since_epoch(std::chrono::system_clock::now());
  for (const auto& [request, url] : launches) {
    const auto launched = qp::providers_launch(request, catalog, services_);
    ASSERT_TRUE(launched) << url << ": " << launched.error();
    EXPECT_EQ(launched->pid, std::nullopt);
    EXPECT_GE(launched->started_at, before) << "milliseconds since the epoch";
    expected += std::string("[") + url + "]\n";
    ASSERT_TRUE(received(expected)) << quorlane::platform::testing::read_text(record_);
  }
}

TEST_F(ProvidersLaunchTest, CraftedIdsNeverReachALauncher) {
  const qp::LaunchRequest crafted[] = {
      {"steam", "570 -applaunch 440"},
      {"epic", "x?action=uninstall"},
      {"uplay", "635"},
      {"ubisoft", "635/../uninstall/635"},
      {"itch", ".."},
      {"xbox", "pfn\" --x"},
      {"riot", "valorant&product=x"},
      {"heroic", "a\nb"},
      {"gog", "1207658924"},
  };
  for (const auto& request : crafted) {
    EXPECT_FALSE(qp::providers_launch(request, {}, services_))
        << request.provider_id << " " << request.provider_game_id;
  }
  // A valid launch after them shows the handler works and got nothing else.
  ASSERT_TRUE(qp::providers_launch({"rockstar", "gta5"}, {}, services_));
  EXPECT_TRUE(received("[rockstar://launch/gta5]\n")) << quorlane::platform::testing::read_text(record_);
}

TEST_F(ProvidersLaunchTest, ASchemeWithoutHandlerIsTheOpenersError) {
  fs::remove(dir_.path() / "data" / "applications" / "mimeapps.list");
  fs::remove(dir_.path() / "data" / "applications" / "quorlane-launcher.desktop");
  const auto launched = qp::providers_launch({"steam", "570"}, {}, services_);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "no application is set to open steam://run/570");
}

}  // namespace
