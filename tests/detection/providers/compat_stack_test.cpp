// The compatibility stack's table, one case per row, and what the scorer
// makes of it: the stack is never a game, the games beside it still are.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "detection/providers/classifier.hpp"
#include "detection/scan/compat_stack.hpp"

namespace qp = quorlane::detection::providers;

namespace {

// A Linux Steam library as a Windows program sees it through drive Z:. The closing separator lets
// a case append its folder directly.
constexpr const char* kCommon = R"(Z:\home\p\.local\share\Steam\steamapps\common\)";

// The rest may use either slash, so some cases get a path that mixes both, as a lookup has to cope
// with.
std::string common(const std::string& rest) { return kCommon + rest; }

// Without a path the name alone has to hit the row.
struct Case {
  const char* row;  // the row's text it must hit
  const char* name;
  std::optional<std::string> path;
};

// Checks the table both ways: each case must hit the row it names, and no row may be left without
// a hit.
TEST(CompatStack, EveryRowHasItsCase) {
  // Several texts overlap, so these cases also pin which row wins. "Proton - Experimental" begins
  // with "proton " too, yet must hit "proton - ", and "Proton Hotfix" must hit its own row. Names
  // such as wineserver2 and wine64-helper differ from the plain Wine names on purpose, so that
  // only the folder can match.
  const Case cases[] = {
      {"wine", "wine", "/usr/bin/wine"},
      {"wine64", "wine64", "/usr/lib/wine/wine64"},
      {"wine-preloader", "wine-preloader", common("Proton 8.0/dist/bin/wine-preloader")},
      {"wine64-preloader", "wine64-preloader", "/opt/wine-staging/bin/wine64-preloader"},
      {"wineserver", "wineserver", "/usr/bin/wineserver"},
      {"x86_64-windows", "notepad.exe", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/notepad.exe"},
      {"i386-windows", "winhlp32.exe", R"(Z:\usr\lib\wine\i386-windows\winhlp32.exe)"},
      {"aarch64-windows", "cmd2.exe", "/usr/lib/wine/aarch64-windows/cmd2.exe"},
      {"x86_64-unix", "tool", "/usr/lib/wine/x86_64-unix/tool"},
      {"i386-unix", "tool", "/usr/lib/wine/i386-unix/tool"},
      {"aarch64-unix", "tool", "/usr/lib/wine/aarch64-unix/tool"},
      {"compatibilitytools.d", "proton-helper",
       R"(Z:\home\p\.steam\root\compatibilitytools.d\GE-Proton9-1\files\bin\proton-helper)"},
      {"windows", "regedit.exe", R"(C:\windows\regedit.exe)"},
      {"windows", "Iexplore.exe", "/home/p/.wine/drive_c/Windows/iexplore.exe"},
      {"winedevice.exe", "winedevice.exe", std::nullopt},
      {"plugplay.exe", "PlugPlay.exe", std::nullopt},
      {"rpcss.exe", "rpcss.exe", std::nullopt},
      {"start.exe", "start.exe", std::nullopt},
      {"wineboot.exe", "wineboot.exe", std::nullopt},
      {"winecfg.exe", "winecfg.exe", std::nullopt},
      {"wineconsole.exe", "wineconsole.exe", std::nullopt},
      {"winedbg.exe", "winedbg.exe", std::nullopt},
      {"winebrowser.exe", "winebrowser.exe", std::nullopt},
      {"winemenubuilder.exe", "winemenubuilder.exe", std::nullopt},
      {"rundll32.exe", "rundll32.exe", std::nullopt},
      {"regsvr32.exe", "regsvr32.exe", std::nullopt},
      {"msiexec.exe", "msiexec.exe", std::nullopt},
      {"tabtip.exe", "tabtip.exe", std::nullopt},
      {"xalia.exe", "xalia.exe", std::nullopt},
      {"pressure-vessel", "pv-adverb", common("SteamLinuxRuntime_sniper/pressure-vessel/bin/pv-adverb")},
      {"pressure-vessel", "pv-bwrap", "/run/pressure-vessel/pv-from-host/bin/pv-bwrap"},
      {"steamlinuxruntime", "_v2-entry-point", common("SteamLinuxRuntime_soldier/_v2-entry-point")},
      {"steam-runtime", "run.sh", "/home/p/.local/share/Steam/ubuntu12_32/steam-runtime/run.sh"},
      {"steam-runtime", "steam-runtime-launcher-service",
       "/usr/libexec/steam-runtime-tools-0/steam-runtime-launcher-service"},
      {"steam-runtime", "steam-runtime-supervisor", std::nullopt},
      {"srt-", "srt-logger", "/usr/libexec/srt-logger"},
      {"reaper", "reaper", std::nullopt},
      {"steamwebhelper", "steamwebhelper", std::nullopt},
      {"ubuntu12_32", "steam", "/home/p/.local/share/Steam/ubuntu12_32/steam"},
      {"ubuntu12_64", "fossilize_replay", R"(Z:\home\p\.local\share\Steam\ubuntu12_64\fossilize_replay)"},
      {"proton", "proton-tool", common(R"(Proton\proton-tool)")},
      {"proton - ", "wineserver2", common(R"(Proton - Experimental\files\bin\wineserver2)")},
      {"proton ", "wine64-helper", common(R"(Proton 9.0 (Beta)\files\bin\wine64-helper)")},
      {"proton hotfix", "x", common(R"(Proton Hotfix\files\bin\x)")},
      {"proton next", "x", common(R"(Proton Next\files\bin\x)")},
      {"proton easyanticheat runtime", "x", common(R"(Proton EasyAntiCheat Runtime\v2\lib64\x)")},
      {"proton battleye runtime", "x", common(R"(Proton BattlEye Runtime\v1\x)")},
      {"steamworks shared", "vc_redist.x64.exe",
       common(R"(Steamworks Shared\_CommonRedist\vcredist\2022\vc_redist.x64.exe)")},
      {"steamworks sdk redist", "steamservice.exe", common(R"(Steamworks SDK Redist\steamservice.exe)")},
  };
  // Holds the rows' addresses, not their texts: two rows with an equal text count as two, while
  // several cases that hit one row, as may happen for "steam-runtime", count once.
  std::set<const qp::StackRow*> hit;
  for (const Case& c : cases) {
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    const qp::StackRow* row = qp::compat_stack_row(c.name, path);
    // A null row has to end the test here, because the next check reads through the pointer.
    ASSERT_NE(row, nullptr) << c.name << " " << c.path.value_or("");
    EXPECT_EQ(row->text, c.row) << c.name << " " << c.path.value_or("");
    hit.insert(row);
    // The version data is filled in completely and signed, so a zero score can only come from the
    // exclusion and not from a lack of bonuses.
    EXPECT_EQ(qp::score_unknown_candidate(c.name, path,
                                          qp::ExeVersionInfo{"Game", "Unreal game", "Studio", "1", true}),
              (qp::CandidateScore{true, 0.0f}))
        << "never scored: " << c.name;
  }
  // Fails when a row is added to the table without a case here, and also when an earlier row hides
  // a later one so that it can never be hit.
  EXPECT_EQ(hit.size(), qp::compat_stack_rows().size()) << "a row without its case";
}

// The counterpart of the table above: names and folders that come close to a row without being
// part of the stack.
TEST(CompatStack, GamesBesideTheStackStayEligible) {
  struct Game {
    const char* what;
    const char* name;
    std::string path;
  };
  // Each path resembles one row but misses its rule. "Proton Pulse" starts like "Proton 9.0
  // (Beta)" but is no Proton release, a Windows folder inside a game is not the one at the drive's
  // top, and Reaper.exe is not the bare name "reaper". A match on loose substrings would lose
  // these games.
  const Game games[] = {
      {"a native game", "racer.x86_64", common("Racer/racer.x86_64")},
      {"a game whose folder begins with Proton", "ProtonPulse.exe",
       common(R"(Proton Pulse\ProtonPulse.exe)")},
      {"a game folder named like a runtime, but not below common", "game.exe",
       R"(D:\Games\Protonic\game.exe)"},
      {"a Windows build folder inside a game", "Game.exe", common(R"(Game\Windows\Game.exe)")},
      {"a game in a Proton prefix's Program Files", "Game.exe",
       R"(Z:\home\p\.local\share\Steam\steamapps\compatdata\1\pfx\drive_c\Games\Game\Game.exe)"},
      {"a Windows game named like a Linux helper", "Reaper.exe", common(R"(Reaper\Reaper.exe)")},
      {"a game with wine in its name", "winery.exe", R"(D:\Games\winery\winery.exe)"},
  };
  for (const Game& g : games) {
    // The lookup is checked before the score, so a failure shows whether the table or another
    // exclusion is to blame.
    EXPECT_EQ(qp::compat_stack_row(g.name, std::string_view(g.path)), nullptr) << g.what;
    const qp::CandidateScore scored =
        qp::score_unknown_candidate(g.name, std::string_view(g.path), std::nullopt);
    EXPECT_FALSE(scored.excluded) << g.what;
    // 0.55 is the root marker's bonus, which each of these paths earns through its Games or
    // steamapps\common folder. A lower bound is used because other bonuses may add to it.
    EXPECT_GE(scored.score, 0.55f) << g.what;
  }
}

}  // namespace
