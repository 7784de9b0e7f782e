/*
 * Checks that the rockstar row returns the same records, in the same order, as the uninstall scan
 * of that name, differing in confidence alone. The prefix is filled first and both scans then read
 * one side() of it, so a difference cannot come from the files.
 */
#include "detection/launchers/rockstar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/launchers/uninstall_registry.hpp"

namespace ql = quorlane::detection::launchers;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

TEST(RockstarScan, TheFilteredUninstallEntriesAtTheProvidersConfidence) {
  quorlane::testing::LauncherPrefix prefix;
  prefix.exe(R"(D:\Games\GTA5\GTA5.exe)");
  prefix.exe(R"(C:\Program Files\Rockstar Games\Max Racer\MaxRacer.exe)");
  const auto side = prefix.side();

  const auto games = quorlane::testing::row_scan("rockstar", {side});
  EXPECT_EQ(ids_of(games), (Names{"rockstar:grand-racer-v", "rockstar:max-racer", "rockstar:grand-racer-v"}))
      << "the same entry of HKLM and HKCU twice, nothing dropped";
  auto plain = quorlane::testing::uninstall_scan("rockstar", side);
  ASSERT_EQ(plain.size(), games.size());
  for (std::size_t i = 0; i < games.size(); ++i) {
    EXPECT_FLOAT_EQ(games[i].confidence, 0.95F) << i;
    // The confidence is copied over so that the whole-record comparison below can fail on other
    // fields alone. The size check before the loop keeps plain[i] in range.
    plain[i].confidence = games[i].confidence;
    EXPECT_EQ(games[i], plain[i]) << "nothing but the confidence changes";
  }
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("legacy", side)), (Names{"launcher:max-racer"}))
      << "under \\Rockstar Games\\ the registry fallback finds the game as well";

  EXPECT_TRUE(
      quorlane::testing::row_scan("rockstar", {quorlane::testing::LauncherPrefix(false).side()}).empty());
}

}  // namespace
