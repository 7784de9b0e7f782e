/*
 * Scans the "gog" row and checks the records built from registry keys. No test writes those keys:
 * a default LauncherPrefix brings them, and one made with false has none. Games of the Galaxy keys
 * come first, then the uninstall entries.
 */
#include "detection/launchers/gog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

TEST(GogScan, TheGalaxyKeysThenTheUninstallEntriesThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  // The only program written here. Hollow's launch command names hollow.exe all the same, as it is
  // taken from the keys.
  prefix.exe(R"(C:\GOG Games\Sky\bin\sky.exe)");

  const auto games = quorlane::testing::row_scan("gog", {prefix.side()});
  EXPECT_EQ(ids_of(games), (Names{"gog:1207658924", "gog:123", "gog:789", "gog:sky-game"}))
      << "456 names no folder, 555 is in the 64-bit view only; install folders are not looked at";

  const qp::KnownGame& sky = games[0];
  EXPECT_EQ(sky.name, "Sky Game");
  EXPECT_EQ(sky.install_dir, R"(C:\GOG Games\Sky)");
  EXPECT_EQ(sky.process_names, (Names{"sky.exe"}));
  EXPECT_EQ(sky.executable_path, R"(C:\GOG Games\Sky\bin\sky.exe)");
  EXPECT_EQ(sky.version, "1.0.2") << "an empty ver gives way to installedBaseVersion";
  EXPECT_EQ(sky.launch_command, "goggalaxy://openGameView/1207658924");
  EXPECT_EQ(sky.uninstall_command, R"("C:\GOG Games\Sky\unins000.exe")");
  EXPECT_EQ(sky.icon_color, qp::icon_color_for("gog:1207658924"));
  EXPECT_EQ(sky.source, "gog");

  const qp::KnownGame& bare = games[1];
  // Without a name of its own the game is called "GOG " and its id.
  EXPECT_EQ(bare.name, "GOG 123");
  EXPECT_EQ(bare.install_dir, R"(C:\GOG Games\Nothing)");
  EXPECT_TRUE(bare.process_names.empty());
  EXPECT_FALSE(bare.executable_path || bare.version || bare.uninstall_command || bare.last_played_at);
  EXPECT_EQ(bare.launch_command, "goggalaxy://openGameView/123");
  EXPECT_EQ(bare.external_ids, (std::map<std::string, std::string>{{"gogId", "123"}}));

  const qp::KnownGame& hollow = games[2];
  EXPECT_EQ(hollow.install_dir, R"(C:\GOG Games\Hollow)") << "installationPath when there is no path";
  // This command stands in place of the goggalaxy address that the other two Galaxy games get.
  EXPECT_EQ(hollow.launch_command, R"("C:\GOG Games\Hollow\hollow.exe" -galaxy)");
  EXPECT_EQ(hollow.version, "2.1");

  // The same program as games[0]: both records stay, since their ids differ and equal paths do not
  // merge them.
  EXPECT_EQ(games[3].executable_path, R"(C:\GOG Games\Sky\bin\sky.exe)");
  EXPECT_EQ(games[3].external_ids.at("publisher"), "GOG.com");
}

TEST(GogScan, NothingWithoutTheKeys) {
  const quorlane::testing::LauncherPrefix bare(false);
  EXPECT_TRUE(quorlane::testing::row_scan("gog", {bare.side()}).empty());
}

}  // namespace
