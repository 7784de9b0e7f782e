// Paths between the host and the Windows side of a prefix.
#include <gtest/gtest.h>

#include <algorithm>

#include "detection/side_paths.hpp"
#include "platform/winside/test_prefix.hpp"

namespace quorlane::detection {
namespace {

// Checks path translation in both directions between a prefix's Windows drives and the host.
// Reported process paths go through windows_path over a temporary prefix, host_path is tried the
// other way, and a default-constructed SidePaths shows which rules hold without a prefix. The keys
// that compare Windows paths are tested last.
TEST(SidePaths, EveryFormOfAProcessPathBecomesOneWindowsText) {
  testing::TestPrefix prefix;
  const SidePaths paths = SidePaths::for_side(platform::winside::WindowsSide::from_prefix(prefix.root()));
  const std::string c = std::filesystem::canonical(prefix.drive_c()).string();
  // Z: stands for the host's root, so this names the same file as the C: path, and the C: form is
  // expected.
  std::string through_z = "Z:" + c + "/Games/Racer/Racer.exe";
  std::ranges::replace(through_z, '/', '\\');
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {R"(C:\Games\Racer\Racer.exe)", R"(C:\Games\Racer\Racer.exe)"},
      {R"(c:/Games//Racer/Racer.exe)", R"(C:\Games\Racer\Racer.exe)"},
      {through_z, R"(C:\Games\Racer\Racer.exe)"},
      {c + "/Games/Racer/../Racer/Racer.exe", R"(C:\Games\Racer\Racer.exe)"},
      {"/usr/games/racer", R"(Z:\usr\games\racer)"},
      {R"(C:\..\..\etc\passwd)", R"(C:\..\..\etc\passwd)"},  // no climbing out of a drive
      {R"(Q:\Games\x.exe)", R"(Q:\Games\x.exe)"},            // no such drive
      {R"(\\server\share\x.exe)", R"(\\server\share\x.exe)"},
      {"/usr/lib/wine/wine64", std::nullopt},
      {"/opt/wine-staging/bin/wine64-preloader", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [reported, windows] : cases) {
    EXPECT_EQ(paths.windows_path(reported), windows) << reported.value_or("(none)");
  }
  EXPECT_EQ(paths.host_path(R"(C:\Program Files (x86)\Steam\steamapps)"),
            std::filesystem::path(c) / "Program Files (x86)/Steam/steamapps");
  // An unknown drive has no host folder, while windows_path above keeps such a text as it is.
  EXPECT_EQ(paths.host_path(R"(Q:\Steam)"), std::nullopt);

  // With no drives nothing is translated, yet Wine's own loader still yields no path.
  const SidePaths none;
  EXPECT_EQ(none.windows_path("/usr/bin/bash"), "/usr/bin/bash");
  EXPECT_EQ(none.windows_path(R"(C:\Games\x.exe)"), R"(C:\Games\x.exe)");
  EXPECT_EQ(none.windows_path("/usr/lib/wine/wine64"), std::nullopt);
}

TEST(WindowsPathKey, ComparesAsWindowsDoes) {
  EXPECT_EQ(windows_path_key(R"(C:\Games\Racer\Racer.exe)"), windows_path_key("c:/games//RACER/racer.EXE/"));
  // Case is ignored beyond ASCII too: Æ equals æ.
  EXPECT_EQ(windows_path_key(R"(C:\Games\ÆON\a.exe)"), windows_path_key(R"(c:\games\æon\A.EXE)"));
  // One text begins with the other, so a prefix comparison would fail here.
  EXPECT_NE(windows_path_key(R"(C:\Games\Racer)"), windows_path_key(R"(C:\Games\Racer2)"));
  EXPECT_NE(windows_path_key(R"(C:\Games)"), windows_path_key(R"(D:\Games)"));
}

}  // namespace
}  // namespace quorlane::detection
