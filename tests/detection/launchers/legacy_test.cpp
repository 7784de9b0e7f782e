/*
 * Checks the "legacy" row, which finds games of older launchers through the uninstall entries of
 * the registry. The entries come from the hives that LauncherPrefix copies into the Wine prefix;
 * the test adds the executables in the folders they point to, then scans and compares the records
 * in registry order. A folder created here without a matching entry would change nothing.
 */
#include "detection/launchers/legacy.hpp"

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

TEST(LegacyScan, RockstarBethesdaAndAmazonFoldersOfTheUninstallRegistryThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string fallout = R"(C:\Program Files (x86)\Bethesda.net Launcher\games\Fallout Racer)";
  prefix.exe(fallout + R"(\bin\Fallout.exe)");
  // With bin\Fallout.exe this makes nine executables in one game, more than a record keeps: the
  // process list is expected to stop at six, with 0.exe at its head.
  for (int i = 0; i < 8; ++i) prefix.exe(fallout + "\\" + std::to_string(i) + ".exe");
  prefix.exe(R"(C:\Program Files (x86)\Bethesda.net Launcher\games\Launcher\BethesdaNetLauncher.exe)");
  prefix.exe(R"(D:\Amazon Games\Library\Amazon Racer\AmazonRacer.exe)");
  prefix.exe(R"(D:\Amazon Games\Library\Msi Racer\Msi.exe)");
  prefix.exe(R"(C:\Program Files\Rockstar Games\Max Racer\unins000.exe)");
  // The game itself lies in a folder called Setup, so that folder name must not shut it out, while
  // unins000.exe beside it is dropped by its file name.
  prefix.exe(R"(C:\Program Files\Rockstar Games\Max Racer\Setup\MaxRacer.exe)");
  prefix.exe(R"(C:\Program Files\Rockstar Games\Launcher.exe)");

  const auto games = quorlane::testing::row_scan("legacy", {prefix.side()});
  EXPECT_EQ(ids_of(games), (Names{"launcher:max-racer", "launcher:fallout-racer", "launcher:amazon-racer"}))
      << "HKLM 64-bit, 32-bit, then HKCU; the launcher's own entry, an installer-owned one and a bare "
         "Rockstar Games folder are left out";

  const qp::KnownGame& max = games[0];
  EXPECT_EQ(max.process_names, Names{"MaxRacer.exe"}) << "the uninstaller is no game";
  EXPECT_EQ(max.executable_path, R"(C:\Program Files\Rockstar Games\Max Racer\Setup\MaxRacer.exe)");

  const qp::KnownGame& racer = games[1];
  EXPECT_EQ(racer.name, "Fallout Racer");
  EXPECT_EQ(racer.source, "launcher");
  EXPECT_EQ(racer.process_names.size(), 6U);
  EXPECT_EQ(racer.process_names.front(), "0.exe");
  EXPECT_EQ(racer.install_dir, fallout);
  EXPECT_EQ(racer.external_ids, (std::map<std::string, std::string>{{"publisher", "Bethesda Softworks"},
                                                                    {"installDir", fallout}}));
  EXPECT_EQ(racer.icon_color, qp::icon_color_for("launcher:fallout-racer"));
  EXPECT_FLOAT_EQ(racer.confidence, 0.6F);
  EXPECT_FALSE(racer.launch_command || racer.uninstall_command || racer.version);
  // The publisher is the registry's text, by which the entry is told to belong to one of these
  // launchers.
  EXPECT_EQ(games[2].external_ids.at("publisher"), "Amazon Game Studios");
}

}  // namespace
