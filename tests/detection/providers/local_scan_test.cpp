// The local file-system scan, over Wine prefixes laid out in temporary
// folders and read through the real Wine-side backend.
#include "detection/providers/local_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "detection/providers/scan_fixture.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/recording_sinks.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorlane::testing::put_exe;
using quorlane::testing::TestPrefix;

namespace {

using Texts = std::vector<std::string>;

// Sets an environment variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A prefix, its side over a hookable file system and a clock that moves
// only when the test moves it.
struct ScanSetup {
  TestPrefix prefix;
  std::shared_ptr<quorlane::testing::HookedFiles> files =
      std::make_shared<quorlane::testing::HookedFiles>(prefix.root());
  qw::WindowsSide side = quorlane::testing::side_over(prefix.root(), files);
  quorlane::platform::fake::FakeClock clock;
  qp::ScanContext context{side, &clock, "local"};

  // A further drive backed by a folder of the prefix; the side is read anew.
  void add_drive(char letter, const fs::path& host) {
    quorlane::testing::add_drive(prefix, letter, host);
    files = std::make_shared<quorlane::testing::HookedFiles>(prefix.root());
    side = quorlane::testing::side_over(prefix.root(), files);
    context.windows = side;
  }

  void dir(const fs::path& below_c) const { fs::create_directories(prefix.drive_c() / below_c); }
  void file(const fs::path& below_c, std::string_view content = {}) const {
    prefix.write(fs::path("drive_c") / below_c, content);
  }
  void exe(const fs::path& below_c, std::string_view fixture) const {
    put_exe(prefix, fs::path("drive_c") / below_c, fixture);
  }
  [[nodiscard]] qp::LocalScanRun run() const {
    return qp::LocalScanRun{context, clock.monotonic_now(), {}, {}};
  }
};

Texts ids_of(const std::vector<qp::KnownGame>& games) {
  Texts ids;
  for (const auto& g : games) ids.push_back(g.id);
  return ids;
}

Texts dirs_of(const std::vector<qp::KnownGame>& games) {
  Texts dirs;
  for (const auto& g : games) dirs.push_back(g.install_dir.value_or("-"));
  return dirs;
}

TEST(GatherScanRoots, InTheirOrderWithoutRepeats) {
  ScanSetup s;
  s.add_drive('D', s.prefix.root() / "d_drive");
  for (const char* folder :
       {"Games", "Epic Games", "users/root/Documents/Games", "Program Files (x86)/Steam/steamapps/common",
        "users/root/AppData/Roaming/Playnite/Library/Files",
        "ProgramData/Epic/EpicGamesLauncher/Data/Manifests"}) {
    s.dir(folder);
  }
  for (const char* folder : {"GOG Games", "SteamLibrary/steamapps/common", "EpicLib", "Extra"}) {
    fs::create_directories(s.prefix.root() / "d_drive" / folder);
  }
  // SteamPath (in the fixture hive) is c:/program files (x86)/steam.
  s.file("Program Files (x86)/Steam/steamapps/libraryfolders.vdf",
         "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"c:\\\\program files "
         "(x86)\\\\steam\"\r\n"
         "\t}\r\n\t\"1\" { \"PATH\"\t\"D:\\\\SteamLibrary\" }\n  \"paths\" \"D:\\\\Extra\"\n  \"path\"\n"
         "  \"path\" \"\"\n\"path\" \"D:\\\\EpicLib\"\n}\n");
  const fs::path manifests = "ProgramData/Epic/EpicGamesLauncher/Data/Manifests";
  s.file(manifests / "a.item", R"({"InstallLocation": "D:\\EpicLib\\Fir\\", "DisplayName": "Fir"})");
  s.file(manifests / "b.item", R"({"InstallLocation": "D:/EpicLib/Other"})");
  s.file(manifests / "c.ITEM", R"({"InstallLocation": "C:\\users\\root\\Games\\x"})");
  s.file(manifests / "d.item", R"({"InstallLocation": 5})");
  s.file(manifests / "e.item", R"({"InstallLocation": "D:\\"})");
  s.file(manifests / "f.json", R"({"InstallLocation": "C:\\users\\root\\Games\\x"})");
  s.file(manifests / "g.item", R"({"InstallLocation": "C:\\users\\root\\Games\\x")");
  const ScopedEnv extra("QUORLANE_EXTRA_SCAN_ROOTS", ";D:\\GOG Games;; D:\\Extra;d:/extra/;C:\\Nowhere");

  EXPECT_EQ(qp::gather_scan_roots(s.side), (Texts{
                                               R"(C:\Program Files)",
                                               R"(C:\Program Files (x86))",
                                               R"(C:\users\root\Documents\Games)",
                                               R"(C:\)",
                                               R"(C:\Games)",
                                               R"(C:\Epic Games)",
                                               R"(D:\)",
                                               R"(D:\SteamLibrary\steamapps\common)",
                                               R"(D:\GOG Games)",
                                               R"(C:\Program Files (x86)\Steam\steamapps\common)",
                                               R"(D:\EpicLib)",
                                               R"(C:\users\root\AppData\Roaming\Playnite\Library\Files)",
                                               "d:/extra/",
                                           }));
}

TEST(GatherScanRoots, ABrokenLibraryFileStillLeavesSteamsOwnLibrary) {
  ScanSetup s;
  s.dir("Program Files (x86)/Steam/steamapps/common");
  s.file("Program Files (x86)/Steam/steamapps/libraryfolders.vdf", "\"path\" \"C:\\\\Games\xff\"\n");
  s.dir("Games");
  const Texts roots = qp::gather_scan_roots(s.side);
  EXPECT_EQ(std::count(roots.begin(), roots.end(), R"(C:\Program Files (x86)\Steam\steamapps\common)"), 1);
  EXPECT_EQ(roots.size(), 5u)
      << "Program Files, Program Files (x86), C:\\, C:\\Games and Steam's own library";
}

// The game folders of one library, walked as a root.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Racer: the signed executable scores 0.75 by itself; the nested game
    // and the tools and uninstaller are never the pick.
    s.exe("Games/Racer/Racer.exe", "racer64_signed.exe");
    s.file("Games/Racer/steam_api64.dll");
    s.exe("Games/Racer/Tools/Editor.exe", "racer64_signed.exe");
    s.exe("Games/Racer/unins000.exe", "racer64_signed.exe");
    s.exe("Games/Racer/DLC/Extra/Extra.exe", "racer64.exe");
    s.file("Games/Racer/DLC/Extra/d3d11.dll");
    // Marked: no version resource; the name hint and the engine package.
    s.exe("Games/Marked/Binaries/Win64/Marked-Win64-Shipping.exe", "no_version64.exe");
    s.file("Games/Marked/Marked.pak");
    // Plain scores 0.55 alone and is walked into; below it a game folder.
    s.exe("Games/Plain/Plain.exe", "no_version64.exe");
    s.exe("Games/Plain/Sub/Inner/inner.exe", "no_version64.exe");
    s.file("Games/Plain/Sub/Inner/d3d11.dll");
    // Only set-ups, crash handlers and redistributables.
    for (const char* name : {"setup.exe", "UnityCrashHandler64.exe", "vc_redist.x64.exe"}) {
      s.exe(fs::path("Games/Setups") / name, "racer64_signed.exe");
    }
    s.file("Games/Setups/d3d11.dll");
    // Skipped folders, in any letter case.
    s.exe("Games/WINDOWS/Hidden/hidden.exe", "racer64_signed.exe");
    s.exe("Games/common files/Hidden/hidden.exe", "racer64_signed.exe");
    // Names without ASCII letters or digits: one id per folder.
    s.exe("Games/東方/東方.exe", "no_version64.exe");
    s.file("Games/東方/d3d11.dll");
    s.exe("Games/西方/西方.exe", "no_version64.exe");
    s.file("Games/西方/d3d11.dll");
    // A folder whose name is no valid Unicode; its executable is read.
    s.exe(fs::path("Games") /
              "\xff\xfe"
              "Classic" /
              "Classic.exe",
          "classic32.exe");
    s.file(fs::path("Games") /
           "\xff\xfe"
           "Classic" /
           "steam_api.dll");
  }

  ScanSetup s;
};

TEST_F(WalkTest, OneRecordPerGameFolderWithItsPickedExecutable) {
  qp::LocalScanRun run = s.run();
  qp::walk_scan_root(run, R"(C:\Games)", 4);

  const std::string bad_dir =
      "C:\\Games\\\xEF\xBF\xBD\xEF\xBF\xBD"
      "Classic";
  const std::string east = "C:\\Games\\\xE6\x9D\xB1\xE6\x96\xB9";
  const std::string west = "C:\\Games\\\xE8\xA5\xBF\xE6\x96\xB9";
  ASSERT_EQ(dirs_of(run.results),
            (Texts{R"(C:\Games\Marked)", R"(C:\Games\Plain\Sub)", R"(C:\Games\Racer)", east, west, bad_dir}))
      << "listing order: names without regard to case, other bytes after them";

  const qp::KnownGame& racer = run.results[2];
  qp::KnownGame expected = qp::known_game_default();
  expected.id = "local:racer-deluxe";
  expected.name = "Racer Deluxe";
  expected.process_names = {"Racer.exe"};
  expected.install_dir = R"(C:\Games\Racer)";
  expected.icon_color = qp::icon_color_for("local:racer-deluxe");
  expected.source = "local";
  expected.external_ids = {{"installDir", R"(C:\Games\Racer)"}, {"publisher", "Quorlane Test Games"}};
  expected.executable_path = R"(C:\Games\Racer\Racer.exe)";
  expected.version = "1.2.3.4";
  expected.launch_command = R"(C:\Games\Racer\Racer.exe)";
  EXPECT_EQ(racer, expected);

  const qp::KnownGame& marked = run.results[0];
  EXPECT_EQ(marked.id, "local:marked");
  EXPECT_EQ(marked.name, "Marked");
  EXPECT_EQ(marked.process_names, Texts{"Marked-Win64-Shipping.exe"});
  EXPECT_EQ(marked.executable_path, R"(C:\Games\Marked\Binaries\Win64\Marked-Win64-Shipping.exe)");
  EXPECT_EQ(marked.external_ids, (std::map<std::string, std::string>{{"installDir", R"(C:\Games\Marked)"}}));
  EXPECT_EQ(marked.version, std::nullopt);
  EXPECT_EQ(marked.confidence, 0.6f);

  EXPECT_EQ(run.results[1].executable_path, R"(C:\Games\Plain\Sub\Inner\inner.exe)");
  EXPECT_EQ(run.results[5].name, "Racer Classic");
  EXPECT_EQ(run.results[5].version, "2.0") << "the executable below a folder named in no Unicode is read";

  // Both Japanese names slug to nothing; their folders tell them apart.
  EXPECT_EQ(run.results[3].name, "\xE6\x9D\xB1\xE6\x96\xB9");
  EXPECT_TRUE(run.results[3].id.starts_with("local:dir-")) << run.results[3].id;
  EXPECT_TRUE(run.results[4].id.starts_with("local:dir-")) << run.results[4].id;
  EXPECT_NE(run.results[3].id, run.results[4].id);
  EXPECT_EQ(run.results[3].icon_color, qp::icon_color_for(run.results[3].id));

  // The same folders again, through a text that differs in letter case:
  // nothing is recorded twice.
  qp::walk_scan_root(run, R"(c:\GAMES)", 4);
  EXPECT_EQ(run.results.size(), 6u);
  // Ids stay the same from run to run.
  qp::LocalScanRun again = s.run();
  qp::walk_scan_root(again, R"(C:\Games)", 4);
  EXPECT_EQ(ids_of(again.results), ids_of(run.results));
}

TEST_F(WalkTest, DepthRootsAndSkippedFolders) {
  Texts listed;
  s.files->on_list([&](std::string_view path) { listed.emplace_back(path); });
  for (const char* root : {R"(C:\Nowhere)", R"(C:\Games\Racer\Racer.exe)"}) {
    qp::LocalScanRun run = s.run();
    qp::walk_scan_root(run, root, 4);
    EXPECT_TRUE(run.results.empty()) << root;
  }
  qp::LocalScanRun run = s.run();
  qp::walk_scan_root(run, R"(C:\Games)", 0);
  EXPECT_TRUE(run.results.empty());
  EXPECT_TRUE(listed.empty());

  // Depth 1: the root's own folders are tested, none is entered.
  qp::walk_scan_root(run, R"(C:\Games)", 1);
  EXPECT_EQ(dirs_of(run.results).size(), 5u) << "all but the game below Plain";

  // A root named like a skipped folder is walked; inside it such folders
  // are neither tested nor entered, "Windows Defender" with its blank is.
  s.exe("Games/WINDOWS/WindowsDefender/Scanner/scan.exe", "racer64_signed.exe");
  s.dir("Games/WINDOWS/Windows Defender/Platform");
  listed.clear();
  qp::LocalScanRun windows = s.run();
  qp::walk_scan_root(windows, R"(C:\Games\WINDOWS)", 4);
  EXPECT_EQ(dirs_of(windows.results), Texts{R"(C:\Games\WINDOWS\Hidden)"});
  EXPECT_GT(std::count(listed.begin(), listed.end(), R"(C:\Games\WINDOWS\Windows Defender\Platform)"), 0);
  for (const std::string& path : listed) EXPECT_EQ(path.find("WindowsDefender"), std::string::npos) << path;
}

TEST_F(WalkTest, EachFolderIsListedOnceForTheWalkTheMarkersAndThePicker) {
  std::map<std::string, int> listed;
  s.files->on_list([&](std::string_view path) { ++listed[std::string(path)]; });
  qp::LocalScanRun run = s.run();
  qp::walk_scan_root(run, R"(C:\Games)", 4);
  EXPECT_EQ(run.results.size(), 6u);
  EXPECT_EQ(listed[R"(C:\Games\Plain\Sub\Inner)"], 1) << "searched for markers, picked in and walked into";
  for (const auto& [path, times] : listed) EXPECT_EQ(times, 1) << path;
}

TEST_F(WalkTest, LinksAreFollowedAndCyclesEndAtTheDepth) {
  s.exe("Games/Target/bin/x64/game.exe", "racer64_signed.exe");
  const fs::path linked = s.prefix.drive_c() / "Games/Linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(s.prefix.drive_c() / "Games/Target", linked / "Game");
  fs::create_directory_symlink(linked, linked / "Loop");
  qp::LocalScanRun run = s.run();
  qp::walk_scan_root(run, R"(C:\Games\Linked)", 4);
  EXPECT_EQ(dirs_of(run.results),
            (Texts{R"(C:\Games\Linked\Game)", R"(C:\Games\Linked\Loop\Game)",
                   R"(C:\Games\Linked\Loop\Loop\Game)", R"(C:\Games\Linked\Loop\Loop\Loop\Game)"}))
      << "each text of the folder is recorded; the loop ends at the depth";
}

TEST(ScanDirectoryForGames, TheBestScoringExecutableWithinThreeLevels) {
  ScanSetup s;
  const auto pick = [&](std::string_view dir, bool markers) {
    std::optional<qp::ExeCandidate> best;
    qp::scan_directory_for_games(s.side.files(), dir, 3, best, markers);
    return best;
  };
  // 0.55 alone is not enough; with the marker bonus it is exactly 0.75.
  s.exe("Games/Low/low.exe", "no_version64.exe");
  EXPECT_FALSE(pick(R"(C:\Games\Low)", false));
  const auto low = pick(R"(C:\Games\Low)", true);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->score, 0.75f);
  EXPECT_EQ(low->display_name, "Low");

  // Three levels: a\b\Game.exe is found, a\b\c\Game.exe is not.
  s.exe("Games/Deep/a/b/c/Deep.exe", "racer64_signed.exe");
  EXPECT_FALSE(pick(R"(C:\Games\Deep)", true));
  s.exe("Games/Deep/a/b/Found.exe", "racer64_signed.exe");
  const auto deep = pick(R"(C:\Games\Deep)", true);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->relative_path, R"(a\b\Found.exe)");

  // Skipped folders and names; excluded executables whatever they score.
  for (const char* folder : {"Redist", "_CommonRedist", "TOOLS", "Docs", "Installers"}) {
    s.exe(fs::path("Games/Skips") / folder / "Game.exe", "racer64_signed.exe");
  }
  s.exe("Games/Skips/Crashpad.exe", "racer64_signed.exe");
  s.exe("Games/Skips/explorer.exe", "racer64_signed.exe");
  s.exe("Games/Skips/Game.EXE.txt", "racer64_signed.exe");
  EXPECT_FALSE(pick(R"(C:\Games\Skips)", true));

  // Equal scores: the one met first stays; a higher score replaces it.
  s.exe("Games/Ties/b.exe", "racer64.exe");
  s.exe("Games/Ties/A/a.exe", "racer64.exe");
  EXPECT_EQ(pick(R"(C:\Games\Ties)", true)->relative_path, R"(A\a.exe)");
  s.exe("Games/Ties/c.exe", "racer64_signed.exe");
  EXPECT_EQ(pick(R"(C:\Games\Ties)", true)->relative_path, "c.exe");
  s.exe("Games/Ties/d.exe", "racer64_signed.exe");
  EXPECT_EQ(pick(R"(C:\Games\Ties)", true)->relative_path, "c.exe") << "two capped scores: the first stays";
  EXPECT_FALSE(pick(R"(C:\Games\Nowhere)", true));
}

TEST(LocalGameRecord, PublisherAndIdsFromTheExecutable) {
  qp::ExeCandidate best{"Ace.exe", R"(bin\Ace.exe)", "Ace: Zero 2", "", std::nullopt, 0.8f};
  const qp::KnownGame ace = qp::local_game_record(R"(D:\Games\Ace\)", best, "local");
  EXPECT_EQ(ace.id, "local:ace--zero-2");
  EXPECT_EQ(ace.executable_path, R"(D:\Games\Ace\bin\Ace.exe)");
  EXPECT_EQ(ace.external_ids.at("publisher"), "") << "an empty company name is kept";
  EXPECT_EQ(ace.external_ids.at("installDir"), R"(D:\Games\Ace\)");
  best.display_name = "★ ★";
  EXPECT_EQ(qp::local_game_record(R"(D:\Games\Star)", best, "local").id,
            qp::local_game_record(R"(d:\games\STAR)", best, "local").id)
      << "the folder's id does not depend on its letter case";
  EXPECT_NE(qp::local_game_record(R"(D:\Games\Star)", best, "local").id,
            qp::local_game_record(R"(D:\Games\Moon)", best, "local").id);
}

// A whole run over a prefix: roots in order, then the budget. The games lie
// deep enough that no folder above them claims them: a tested folder's
// search looks three levels down, so C:\ would record C:\Games as a game
// whose executable sat two levels below it.
class LocalScanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.dir("Program Files/Studio");
    // One Steam game, reached through Program Files (x86) and through the
    // Steam library root, whose text differs in more than letter case.
    s.exe("Program Files (x86)/Steam/steamapps/common/Sky/Bin/Win32/Sky.exe", "untranslated32.exe");
    s.file("Program Files (x86)/Steam/steamapps/common/Sky/d3d12.dll");
    s.exe("Games/Racer/bin/x64/Racer.exe", "racer64_signed.exe");
  }

  // A root outside every drive that is scanned: a host folder through Z:.
  std::string host_root(const std::string& below_prefix) {
    const fs::path host = s.prefix.root() / below_prefix;
    fs::create_directories(host);
    std::string text = "Z:" + host.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }

  ScanSetup s;
  quorlane::platform::fake::CapturedLog log;
  const std::string sky = R"(C:\Program Files (x86)\Steam\steamapps\common\Sky)";
};

TEST_F(LocalScanRunTest, WithinTheBudget) {
  qp::local_scan_budget_hit.store(true);
  const auto games = qp::local_scan_roots(s.context);
  EXPECT_EQ(dirs_of(games), (Texts{sky, R"(C:\Games\Racer)"}))
      << "Steam's library, which SteamPath names in another case, is walked once";
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].id, "local:untranslated");
  EXPECT_EQ(games[0].executable_path, sky + R"(\Bin\Win32\Sky.exe)");
  EXPECT_FALSE(qp::local_scan_budget_hit.load()) << "a run within both limits clears the flag";
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalScanRunTest, TimeRunsOutWhileTheRootsAreGathered) {
  s.files->on_read([&](std::string_view path) {
    if (path.ends_with("libraryfolders.vdf")) s.clock.advance(120'001ms);
  });
  const auto games = qp::local_scan_roots(s.context);
  EXPECT_TRUE(games.empty());
  EXPECT_TRUE(qp::local_scan_budget_hit.load());
  EXPECT_EQ(log.lines(),
            Texts{"[local-scanner] wall-clock budget hit \xE2\x80\x94 returning 0 partial result(s)"});
}

TEST_F(LocalScanRunTest, TimeRunsOutBetweenRootsAndInsideTheLast) {
  // Exactly 120,000 ms still walks; one more millisecond while Sky's
  // executable is looked for lets that folder complete, then ends the run
  // with what was found before the next root.
  s.files->on_list([&](std::string_view path) {
    if (path == R"(C:\Program Files)") s.clock.advance(120'000ms);
    if (path == sky + R"(\Bin\Win32)") s.clock.advance(1ms);
  });
  auto games = qp::local_scan_roots(s.context);
  EXPECT_EQ(dirs_of(games), Texts{sky});
  EXPECT_TRUE(qp::local_scan_budget_hit.load());
  EXPECT_EQ(log.lines(),
            Texts{"[local-scanner] wall-clock budget hit \xE2\x80\x94 returning 1 partial result(s)"});

  // Time runs out inside the last root: the flag, and no line.
  log.clear();
  const std::string extra = host_root("host/Games");
  const ScopedEnv roots("QUORLANE_EXTRA_SCAN_ROOTS", extra.c_str());
  put_exe(s.prefix, "host/Games/One/one.exe", "racer64_signed.exe");
  put_exe(s.prefix, "host/Games/Two/two.exe", "racer64_signed.exe");
  s.files->on_list([&](std::string_view path) {
    if (path == extra + R"(\One)") s.clock.advance(120'001ms);
  });
  games = qp::local_scan_roots(s.context);
  EXPECT_EQ(dirs_of(games), (Texts{sky, R"(C:\Games\Racer)", extra + R"(\One)"}))
      << "the folder under way completes, the next is not looked at";
  EXPECT_TRUE(qp::local_scan_budget_hit.load());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalScanRunTest, FiveHundredRecordsEndTheRun) {
  const std::string racer = quorlane::testing::winside_fixture("pe/racer64_signed.exe");
  s.file("Games/G000/bin/x64/g.exe", racer);
  for (int i = 1; i < 501; ++i) {
    const fs::path folder = s.prefix.drive_c() / "Games" / fmt::format("G{:03}", i) / "bin/x64";
    fs::create_directories(folder);
    fs::create_hard_link(s.prefix.drive_c() / "Games/G000/bin/x64/g.exe", folder / "g.exe");
  }
  std::vector<std::string> listed;
  s.files->on_list([&](std::string_view path) { listed.emplace_back(path); });
  const auto games = qp::local_scan_roots(s.context);
  ASSERT_EQ(games.size(), 500u);
  EXPECT_EQ(games.front().install_dir, sky);
  EXPECT_EQ(games[1].install_dir, R"(C:\Games\G000)");
  EXPECT_EQ(games.back().install_dir, R"(C:\Games\G498)") << "all through the drive root C:\\";
  EXPECT_TRUE(qp::local_scan_budget_hit.load());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), R"(c:/program files (x86)/steam\steamapps\common)"), 0)
      << "the roots after the cap are never walked";
}

TEST(LocalScan, AnEmptyWindowsSideFindsNothingQuietly) {
  quorlane::platform::fake::CapturedLog log;
  quorlane::platform::fake::FakeClock clock;
  const qp::ScanContext context{qw::WindowsSide::empty(), &clock, "local"};
  qp::local_scan_budget_hit.store(true);
  EXPECT_TRUE(qp::local_scan_roots(context).empty());
  EXPECT_FALSE(qp::local_scan_budget_hit.load());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
