/*
 * Tests the searches that go through a game folder for programs, helpers, the main program, native
 * ELF programs and engine marker files. The fixture tests build real files and links below the
 * prefix's drive_c and pass C:\Games paths, which the file system resolves through the prefix's
 * drive map. The table test of the chooser works on hand-made lists, and the last two tests use
 * the fake file system to set a budget or a failing step exactly. Lists are compared as whole
 * vectors, so the order of a walk is checked too.
 */
#include "detection/scan/walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_files.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/wine_files.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

// A Wine prefix whose C:\Games folder the test fills with real files,
// folders and links.
class WalkTest : public ::testing::Test {
 protected:
  WalkTest() : files_(qw::DriveMap::from_prefix(prefix_.root())) {}

  // One byte of content is enough where a search goes by name, and it is no ELF header, as the
  // native program test needs for fake.x86_64.
  void file(const std::string& relative) const { prefix_.write(fs::path("drive_c/Games") / relative, "x"); }
  void folder(const std::string& relative) const {
    fs::create_directories(prefix_.drive_c() / "Games" / relative);
  }
  // The folder that holds the link must exist already, since create_directory_symlink makes no
  // parents. The target is a host path and need not exist.
  void link(const std::string& relative, const fs::path& target) const {
    fs::create_directory_symlink(target, prefix_.drive_c() / "Games" / relative);
  }
  // The list starts with one name that is removed afterwards, so the collector has to append. If
  // it replaced the list, the first found name would be lost and the comparison would fail.
  [[nodiscard]] std::vector<std::string> executables(const std::string& game, unsigned depth) const {
    std::vector<std::string> names{"kept.exe"};
    qp::collect_game_executables(files_, R"(C:\Games\)" + game, depth, names);
    names.erase(names.begin());
    return names;
  }
  [[nodiscard]] bool markers(const std::string& game, unsigned depth = 2) const {
    return qp::has_game_engine_markers(files_, R"(C:\Games\)" + game, depth);
  }

  // Declared before files_, because members are built in this order and files_ needs
  // prefix_.root().
  quorlane::testing::TestPrefix prefix_{false};
  qw::WineFileSystem files_;
};

TEST_F(WalkTest, ExecutablesAreCollectedDepthFirstWithinTheDepth) {
  for (const char* name : {"Racer/Game.EXE", "Racer/unins000.exe", "Racer/CrashReporter.exe",
                           "Racer/GameSetup.exe", "Racer/Setup.exe", "Racer/readme.txt", "Racer/.exe",
                           "Racer/Bin/racer_x64.exe", "Racer/Bin/Deep/deeper.exe", "Racer/TOOLS/editor.exe",
                           "Racer/Redist/vc.exe", "Racer/support/help.exe", "Racer/_CommonRedist/dx.exe",
                           "Racer/Launcher.exe/inner.exe", "Racer/Zeta.exe"}) {
    file(name);
  }
  // Depth counts the folders on the way down, the game folder being the first: 0 lists nothing, 1
  // lists Racer, 2 also Racer\Bin, 3 also Racer\Bin\Deep.
  EXPECT_EQ(executables("Racer", 0), std::vector<std::string>{});
  EXPECT_EQ(executables("Racer", 1), (std::vector<std::string>{".exe", "Game.EXE", "Zeta.exe"}));
  // Entries come in name order, and a folder is entered where its name falls: .exe, then Bin with
  // racer_x64.exe, then Game.EXE, then the folder Launcher.exe with inner.exe, then Zeta.exe.
  EXPECT_EQ(executables("Racer", 2),
            (std::vector<std::string>{".exe", "racer_x64.exe", "Game.EXE", "inner.exe", "Zeta.exe"}));
  EXPECT_EQ(executables("Racer", 3), (std::vector<std::string>{".exe", "deeper.exe", "racer_x64.exe",
                                                               "Game.EXE", "inner.exe", "Zeta.exe"}));
  EXPECT_EQ(executables("Missing", 2), std::vector<std::string>{});
  EXPECT_EQ(executables(R"(Racer\Game.EXE)", 2), std::vector<std::string>{}) << "a file is no folder";
}

// A game's helpers (anti-cheat services and launchers, crash reporters,
// updaters) are marked by the finder and never named, also in a folder
// that holds nothing else.
TEST_F(WalkTest, HelpersAreMarkedAndNeverNamed) {
  for (const char* name : {"Apex/EasyAntiCheat_launcher.exe", "Apex/r5apex.exe", "Apex/Bin/GameUpdater.exe",
                           "Tool/Updater.exe", "Tool/start_protected_game.exe", "Tool/x/BEService_x64.exe"}) {
    file(name);
  }
  EXPECT_EQ(executables("Apex", 3), std::vector<std::string>{"r5apex.exe"});
  EXPECT_EQ(executables("Tool", 3), std::vector<std::string>{});
  // This search keeps the helpers and flags them. The level is the number of folders between the
  // game folder and the file, so Bin\GameUpdater.exe has 1.
  EXPECT_EQ(
      qp::find_executable_files(files_, R"(C:\Games\Apex)", 3, qp::ExeSearchRules{}),
      (std::vector<qp::FoundExecutable>{{"GameUpdater.exe", R"(Bin\GameUpdater.exe)", 1, true},
                                        {"EasyAntiCheat_launcher.exe", "EasyAntiCheat_launcher.exe", 0, true},
                                        {"r5apex.exe", "r5apex.exe", 0, false}}));
  std::vector<std::string> names;
  // Both helpers come before r5apex.exe in the walk, so with a limit of 1 counting either of them
  // would leave the list empty.
  qp::find_executables(files_, R"(C:\Games\Apex)", 3, qp::ExeSearchRules{}, names, 1);
  EXPECT_EQ(names, std::vector<std::string>{"r5apex.exe"}) << "a helper does not count towards the limit";
}

// The main program alone, as the chooser gives it over the whole walk:
// the folder's own program named like the game settles it, anything else
// is looked for below.
TEST_F(WalkTest, TheMainProgramAloneIsTheChoosersOverTheWholeWalk) {
  for (const char* name :
       {"Racer/Racer.exe", "Racer/bin/Racer.exe", "Racer/bin/racer_x64.exe", "Quest/QuestLauncher.exe",
        "Quest/bin/Quest.exe", "Sky/UnityCrashHandler64.exe", "Sky/Data/Sky.exe", "Mix/Other.exe",
        "Mix/Data/Mix.exe", "Plain/a.exe", "Plain/b/c.exe", "Tie/tie.exe", "Tie/TIE.EXE", "Tie/x/tie.exe",
        "Helpers/CrashReporter.exe", "Helpers/x/Updater.exe", "Empty/readme.txt"}) {
    file(name);
  }
  // Paths are relative to the game folder. Lying in that folder is not enough to win: Other.exe
  // loses to Data\Mix.exe, which is named like the game. In Plain no name fits, and a.exe wins
  // over b\c.exe.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Racer", "Racer.exe"},     {"Quest", R"(bin\Quest.exe)"},
      {"Sky", R"(Data\Sky.exe)"}, {"Mix", R"(Data\Mix.exe)"},
      {"Plain", "a.exe"},         {"Tie", std::nullopt},
      {"Helpers", std::nullopt},  {"Empty", std::nullopt},
      {"Missing", std::nullopt},
  };
  for (const auto& [game, expected] : cases) {
    const std::string folder = std::string(R"(C:\Games\)") + game;
    // The long way: list the programs down to depth 3, then choose. find_main_executable has to
    // arrive at the same program with the same depth and rules.
    const auto whole = qp::choose_game_executables(
        qp::find_executable_files(files_, folder, 3, qp::kGameExeRules), game, game, 6);
    const auto main = qp::find_main_executable(files_, folder, 3, qp::kGameExeRules, game, game);
    EXPECT_EQ(main, whole.main) << game;
    // For Tie only the agreement of the two ways is checked; the nullopt in the table is not
    // compared.
    if (game != std::string("Tie")) {
      EXPECT_EQ(main, expected) << game;
    }
  }
  EXPECT_EQ(qp::find_main_executable(files_, R"(C:\Games\Quest)", 1, qp::kGameExeRules, "Quest", "Quest"),
            "QuestLauncher.exe")
      << "within the depth only";
  EXPECT_EQ(qp::find_main_executable(files_, R"(C:\Games\Racer)", 0, qp::kGameExeRules, "Racer", "Racer"),
            std::nullopt);
}

// The main program and the process names of real layouts.
TEST(ChooseGameExecutables, TheMainProgramBeforeToolsLaunchersAndHelpers) {
  using Found = std::vector<qp::FoundExecutable>;
  using Names = std::vector<std::string>;
  // The name is the part after the last backslash, so bin\vbsp.exe gives vbsp.exe. It is copied
  // out before relative is moved into the result.
  const auto at = [](std::string relative, unsigned level, bool helper = false) {
    const std::size_t cut = relative.rfind('\\');
    std::string name = cut == std::string::npos ? relative : relative.substr(cut + 1);
    return qp::FoundExecutable{std::move(name), std::move(relative), level, helper};
  };
  struct Case {
    const char* title;
    const char* folder;
    Found found;
    std::optional<std::string> main;
    Names names;
  };
  // main is a path, names are bare file names with the main program first. In the Red Alert case
  // Game.exe at level 0 then comes before ActivationUI.exe at level 1, although it was found
  // later. The World of Warcraft launcher carries the full title and still loses to Wow.exe one
  // folder down. racer.exe and x64\Racer.EXE differ only in case, so the name is listed once.
  const Case cases[] = {
      {"Team Fortress 2",
       "Team Fortress 2",
       {at(R"(bin\bspzip.exe)", 1), at(R"(bin\vbsp.exe)", 1), at("hl2.exe", 0), at(R"(bin\hammer.exe)", 1)},
       "hl2.exe",
       {"hl2.exe", "bspzip.exe", "hammer.exe", "vbsp.exe"}},
      {"Command & Conquer Red Alert 2",
       "Command and Conquer Red Alert II",
       {at(R"(Core\ActivationUI.exe)", 1), at("Game.exe", 0), at("RA2.exe", 0)},
       "RA2.exe",
       {"RA2.exe", "Game.exe", "ActivationUI.exe"}},
      {"ELDEN RING",
       "ELDEN RING",
       {at(R"(Game\start_protected_game.exe)", 1, true), at(R"(Game\eldenring.exe)", 1)},
       R"(Game\eldenring.exe)",
       {"eldenring.exe"}},
      {"World of Warcraft",
       "World of Warcraft",
       {at(R"(_retail_\BlizzardError.exe)", 1, true), at(R"(_retail_\Wow.exe)", 1),
        at("World of Warcraft Launcher.exe", 0)},
       R"(_retail_\Wow.exe)",
       {"Wow.exe", "World of Warcraft Launcher.exe"}},
      {"Night Racer",
       "Night Racer",
       {at(R"(Night\Binaries\Win64\NightRacer-Win64-Shipping.exe)", 3), at("Config.exe", 0),
        at("ServerLauncher.exe", 0)},
       R"(Night\Binaries\Win64\NightRacer-Win64-Shipping.exe)",
       {"NightRacer-Win64-Shipping.exe", "Config.exe", "ServerLauncher.exe"}},
      {"Racer", "Racer", {at("racer.exe", 0), at(R"(x64\Racer.EXE)", 1)}, "racer.exe", {"racer.exe"}},
      {"Helpers Only",
       "Helpers",
       {at("CrashReporter.exe", 0, true), at("unins000.exe", 0, true)},
       std::nullopt,
       {}},
      {"Nothing", "Nothing", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const qp::GameExecutables chosen = qp::choose_game_executables(c.found, c.title, c.folder, 6);
    EXPECT_EQ(chosen.main, c.main) << c.title;
    EXPECT_EQ(chosen.names, c.names) << c.title;
  }
  Found many;
  for (int i = 0; i < 9; ++i) many.push_back(at("G" + std::to_string(i) + ".exe", 0));
  EXPECT_EQ(qp::choose_game_executables(many, "G", "G", 3).names, (Names{"G0.exe", "G1.exe", "G2.exe"}));
}

// A native Linux game's programs: ELF programs by their header, the usual
// start scripts only where the folder itself holds no program.
TEST_F(WalkTest, NativeProgramsByTheirElfHeader) {
  // The search reads the file header, so a real program is copied; the machine that runs the test
  // needs an ELF file at /bin/true. copy_file makes no folders, hence the step before it.
  const auto elf = [this](const std::string& relative) {
    const fs::path target = prefix_.drive_c() / "Games" / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file("/bin/true", target);
  };
  // lib\helper shows that a program needs no extension, libsteam_api.so that an ELF header alone
  // is not enough, and fake.x86_64 that a fitting name without the header is not enough either.
  elf("Quest/NativeQuest.x86_64");
  elf("Quest/lib/libsteam_api.so");
  elf("Quest/lib/helper");
  file("Quest/start.sh");
  file("Quest/README");
  file("Quest/fake.x86_64");
  elf("Scripted/bin/scripted");
  file("Scripted/run.sh");
  file("Scripted/data/setup.sh");
  const auto programs = [this](const std::string& game) {
    std::vector<std::string> paths;
    for (const qp::FoundExecutable& found :
         qp::find_native_programs(files_, R"(C:\Games\)" + game, 3, qp::kGameExeRules))
      paths.push_back(found.relative_path);
    return paths;
  };
  // lib comes before NativeQuest although a capital N has the lower byte value, so the order does
  // not depend on letter case.
  EXPECT_EQ(programs("Quest"), (std::vector<std::string>{R"(lib\helper)", "NativeQuest.x86_64"}))
      << "no script while the folder holds a program, no library, no file that is no ELF";
  EXPECT_EQ(programs("Scripted"), (std::vector<std::string>{R"(bin\scripted)", "run.sh"}));
  const qp::GameExecutables quest =
      qp::choose_game_executables(qp::find_native_programs(files_, R"(C:\Games\Quest)", 3, qp::kGameExeRules),
                                  "Native Quest", "Native Quest", 6);
  EXPECT_EQ(quest.main, "NativeQuest.x86_64");
  const qp::GameExecutables scripted = qp::choose_game_executables(
      qp::find_native_programs(files_, R"(C:\Games\Scripted)", 3, qp::kGameExeRules), "Scripted", "Scripted",
      6);
  EXPECT_EQ(scripted.main, R"(bin\scripted)") << "the program before the script that starts it";
  EXPECT_EQ(scripted.names, (std::vector<std::string>{"scripted", "run.sh"}));
}

// Bin leads to a folder and is walked like one. Broken.exe leads nowhere, so it cannot be entered
// and is taken as a file by its name.
TEST_F(WalkTest, LinkedFoldersAreWalkedAndBrokenLinksAreFiles) {
  file("Shared/Linked.exe");
  folder("Game");
  link("Game/Bin", prefix_.drive_c() / "Games" / "Shared");
  link("Game/Broken.exe", prefix_.drive_c() / "Games" / "nowhere");
  EXPECT_EQ(executables("Game", 2), (std::vector<std::string>{"Linked.exe", "Broken.exe"}));
}

TEST_F(WalkTest, EngineMarkersWithinTheDepthAndAlongContentFolders) {
  struct Case {
    const char* layout;  // one file below C:\Games\<game>
    unsigned depth;
    bool expected;
  };
  // Ordinary folders are searched within the depth: Bin/steam_api64.dll needs 2. Content folders
  // are followed beyond it: Game/Content/Paks is three folders down, yet depth 2 finds x.pak
  // there, and Data/Engine/Content/Paks is reached with depth 1. Deep is no such folder, so the
  // search stops before it.
  const Case cases[] = {
      {"UnityPlayer.DLL", 2, true},
      {"GameAssembly.dll", 1, true},
      {"pakchunk0-WindowsNoEditor.pak", 2, true},
      {"Level.UASSET", 2, true},
      {"data.pak/readme.txt", 2, true},  // a folder named like a marker
      {"d3d11.dll/readme.txt", 2, true},
      {"Bin/steam_api64.dll", 2, true},
      {"Bin/steam_api64.dll", 1, false},
      {"a/b/d3d11.dll", 2, false},
      {"Game/Content/Paks/x.pak", 2, true},
      {"Game/Content/Paks/Deep/x.pak", 2, false},
      {"Data/Engine/Content/Paks/x.uexp", 1, true},
      {"UnityPlayer.dll", 0, false},
      {"readme.txt", 2, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each layout gets a game folder of its own, so a marker from one case cannot answer for
    // another.
    const std::string game = "G" + std::to_string(index++);
    file(game + "/" + c.layout);
    EXPECT_EQ(markers(game, c.depth), c.expected) << c.layout << " depth " << c.depth;
  }
  EXPECT_FALSE(markers("Missing"));
  EXPECT_FALSE(markers(R"(G0\UnityPlayer.DLL)")) << "a file is no folder";
}

TEST_F(WalkTest, ALinkBackIntoAContentFolderEndsTheSearch) {
  const fs::path games = prefix_.drive_c() / "Games";
  folder("Loop/Content/Data");
  // The depth cannot end this search, since content folders are followed beyond it: Paks leads to
  // Content, which holds Data, which holds Paks again. The search has to notice where it has been.
  link("Loop/Content/Data/Paks", games / "Loop" / "Content");
  link("Loop/Content/Data/Engine", games / "Loop");
  file("Loop/Content/Data/readme.txt");
  EXPECT_FALSE(markers("Loop"));
  // The guard against going round must not skip Data on the first visit, so a marker there is
  // still found.
  file("Loop/Content/Data/z.pak");
  EXPECT_TRUE(markers("Loop"));

  // Two content folders that lead into each other.
  folder("Pair/Data");
  folder("Pair/Other/Content");
  // Data\Content\Data\Content goes on without end, yet neither link points to a folder above
  // itself, so checking a link against its own parents would not be enough.
  link("Pair/Data/Content", games / "Pair" / "Other" / "Content");
  link("Pair/Other/Content/Data", games / "Pair" / "Data");
  EXPECT_FALSE(markers("Pair"));
  EXPECT_FALSE(markers("Pair", 5));
}

TEST(ListedFolder, AWalkListsNoMoreEntriesThanItsBudget) {
  qw::FakeFileSystem files;
  // A (2 entries) holds a.exe and B (3); B holds two files and C (1).
  files.add_file(R"(C:\A\a.exe)");
  files.add_file(R"(C:\A\B\b1.exe)");
  files.add_file(R"(C:\A\B\b2.exe)");
  files.add_file(R"(C:\A\B\C\c.exe)");
  struct Case {
    std::size_t budget;
    std::vector<std::string> found;
  };
  const std::vector<std::string> all = {"a.exe", "b1.exe", "b2.exe", "c.exe"};
  // Each listed entry costs one, folders too. A takes 2, B 3 and C 1, so 6 is just enough. With 5
  // nothing is left for C; with 4, B gives its two files but not C; with 3, only b1.exe. With 1, A
  // gives a.exe and B is not seen.
  for (const Case& c : {Case{100, all}, Case{6, all}, Case{5, {"a.exe", "b1.exe", "b2.exe"}},
                        Case{4, {"a.exe", "b1.exe", "b2.exe"}}, Case{3, {"a.exe", "b1.exe"}},
                        Case{2, {"a.exe"}}, Case{1, {"a.exe"}}, Case{0, {}}}) {
    SCOPED_TRACE(c.budget);
    const auto root = qp::ListedFolder::open(files, R"(C:\A)", c.budget);
    ASSERT_NE(root, nullptr);
    std::vector<std::string> found;
    const std::function<void(qp::ListedFolder&)> walk = [&](qp::ListedFolder& folder) {
      for (std::size_t i = 0; i < folder.entries().size(); ++i) {
        if (folder.entries()[i].directory) {
          if (qp::ListedFolder* child = folder.child(i)) walk(*child);
        } else {
          found.push_back(folder.entries()[i].name);
        }
      }
    };
    walk(*root);
    EXPECT_EQ(found, c.found);
  }
}

TEST(NextDirEntry, AFailedStepEndsTheListingAndTheEntriesBeforeItStand) {
  qw::FakeFileSystem files;
  for (const char* name : {"a.exe", "b.exe", "c.exe", "d.exe"})
    files.add_file(std::string(R"(C:\G\)") + name);
  // The listing gives a.exe and b.exe and fails on the third step, so c.exe and d.exe must not
  // show up.
  files.fail_listing_after(R"(C:\G)", 2, "Access is denied. (os error 5)");
  auto listing = files.list_directory(R"(C:\G)");
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  while (const auto entry = qp::next_dir_entry(**listing)) names.push_back(entry->path);
  EXPECT_EQ(names, (std::vector<std::string>{R"(C:\G\a.exe)", R"(C:\G\b.exe)"}));
  EXPECT_EQ(qp::next_dir_entry(**listing), std::nullopt) << "an ended listing stays ended";

  std::vector<std::string> collected;
  qp::collect_game_executables(files, R"(C:\G)", 1, collected);
  EXPECT_EQ(collected, (std::vector<std::string>{"a.exe", "b.exe"}));
}

}  // namespace
