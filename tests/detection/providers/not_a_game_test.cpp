// What is never a game, one case per row of the table and of the provider
// rows' own entries: the launchers' own entries (their products, their
// uninstall entries and folders), their programs and services while they
// run, the programs never scored as unknown games, and the helpers beside a
// game; then the games beside them, which stay games, and the filter the
// catalogue runs over every scan, on a prefix whose hives real Wine wrote.
#include "detection/scan/not_a_game.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "detection/providers/classifier.hpp"
#include "detection/providers/launcher_probe.hpp"
#include "detection/providers/provider_table.hpp"
#include "platform/winside/test_prefix.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;

namespace {

// Builds an entry with just the fields the rules are tested on. An executable becomes the only
// process name, and it gets a full path only when a folder is given too: riot:keystone has a
// process name but no path.
qp::KnownGame entry(std::string id, std::optional<std::string> install_dir,
                    std::optional<std::string> executable = std::nullopt) {
  qp::KnownGame game = qp::known_game_default();
  game.id = std::move(id);
  game.install_dir = std::move(install_dir);
  if (executable) {
    game.process_names = {*executable};
    if (game.install_dir) game.executable_path = *game.install_dir + "\\" + *executable;
  }
  return game;
}

// The launcher folders a caller hands in: one, as the probes build it.
const std::vector<std::string> kLauncherFolders = {R"(c:\program files (x86)\battle.net)"};

// One expected hit. When game is set, the entry is looked up and name and path are ignored;
// otherwise name and path describe a running process, and an absent path means that only the name
// is known.
struct Case {
  const char* row;  // the row's text it must hit ("" for the launcher-folder row)
  qp::NotAGameRow::Match match;
  std::optional<qp::KnownGame> game;  // an entry, else a process:
  const char* name = "";
  std::optional<std::string> path = std::nullopt;
};

using Match = qp::NotAGameRow::Match;

// Each case must hit exactly the row it names, and each row hit is collected by address. At the
// end the number of different rows must equal the size of the shared table plus the launchers' own
// rows, so a new row without a case here fails the test, and so does a case that lands on a
// neighbouring row.
TEST(NotAGame, EveryRowHasItsCase) {
  // Several cases could match more than one row and so pin down which row wins. Battle.net in the
  // handed-in folder hits the launcher-folder row, though its folder name would fit as well; on D:
  // only the name is left. EpicWebHelper.exe hits its program row before the general webhelper
  // word, and steamwebhelper.exe hits that word before the helper.exe ending. Agent.exe appears
  // twice: below Battle.net\Agent it is the launcher's program, elsewhere it is merely unscored.
  const Case cases[] = {
      // Products of the launchers' databases.
      {"battlenet:agent", Match::entry_id, entry("battlenet:agent", R"(C:\ProgramData\Battle.net\Agent)")},
      {"battlenet:battle.net", Match::entry_id, entry("battlenet:battle.net", std::nullopt)},
      {"riot:riot_client", Match::entry_id,
       entry("riot:riot_client", R"(C:\Riot Games\Riot Client)", "RiotClientServices.exe")},
      {"riot:keystone", Match::entry_id, entry("riot:keystone", std::nullopt, "RiotClientServices.exe")},
      // Uninstall entries and folders of the launchers (the first in one of
      // the folders the probes look for, the others elsewhere).
      {"", Match::launcher_folder,
       entry("battlenet:battle-net", R"(C:/Program Files (x86)/Battle.net/)", "Battle.net Launcher.exe")},
      {"battle.net", Match::folder_name, entry("battlenet:battle-net", R"(D:\Games\Battle.net)", "x.exe")},
      {"riot vanguard", Match::folder_name,
       entry("riot:riot-vanguard", R"(C:\Program Files\Riot Vanguard)", "vgc.exe")},
      {"riot client", Match::folder_name,
       entry("riot:riot-client", R"(C:\Riot Games\Riot Client\)", "a.exe")},
      {"ubisoft game launcher", Match::folder_name,
       entry("ubisoft:ubisoft-connect", R"(D:\Ubisoft\Ubisoft Game Launcher\)", "upc.exe")},
      {"gog galaxy", Match::folder_name,
       entry("gog:gog-galaxy", R"(D:\GOG Galaxy)", "GalaxyClient Helper.exe")},
      {"ea desktop", Match::folder_name, entry("ea:ea-app", R"(D:\Electronic Arts\EA Desktop)", "x.exe")},
      // The launchers' programs, agents and services.
      {"battle.net.exe", Match::program, std::nullopt, "Battle.net.exe"},
      {"battle.net launcher.exe", Match::program, std::nullopt, "Battle.net Launcher.exe"},
      {"agent.exe", Match::program_in_folder, std::nullopt, "Agent.exe",
       R"(C:\ProgramData\Battle.net\Agent\Agent.9004\Agent.exe)"},
      {"riotclientservices.exe", Match::program, std::nullopt, "RiotClientServices.exe"},
      {"riotclientux.exe", Match::program, std::nullopt, "RiotClientUx.exe"},
      {"riotclientuxrender.exe", Match::program, std::nullopt, "RiotClientUxRender.exe"},
      {"vgc.exe", Match::program, std::nullopt, "vgc.exe", R"(C:\Program Files\Riot Vanguard\vgc.exe)"},
      {"vgtray.exe", Match::program, std::nullopt, "vgtray.exe"},
      {"upc.exe", Match::program, std::nullopt, "upc.exe"},
      {"ubisoftconnect.exe", Match::program, std::nullopt, "UbisoftConnect.exe"},
      {"uplaywebcore.exe", Match::program, std::nullopt, "UplayWebCore.exe"},
      {"galaxyclient.exe", Match::program, std::nullopt, "GalaxyClient.exe"},
      {"galaxyclient helper.exe", Match::program, std::nullopt, "GalaxyClient Helper.exe"},
      {"galaxycommunication.exe", Match::program, std::nullopt, "GalaxyCommunication.exe"},
      {"eadesktop.exe", Match::program, std::nullopt, "EADesktop.exe"},
      {"eabackgroundservice.exe", Match::program, std::nullopt, "EABackgroundService.exe"},
      {"origin.exe", Match::program, std::nullopt, "Origin.exe"},
      {"epicgameslauncher.exe", Match::program, std::nullopt, "EpicGamesLauncher.exe"},
      {"epicwebhelper.exe", Match::program, std::nullopt, "EpicWebHelper.exe"},
      {"epiconlineserviceshost.exe", Match::program, std::nullopt, "EpicOnlineServicesHost.exe",
       R"(C:\Program Files (x86)\Epic Games\Epic Online Services\service\EpicOnlineServicesHost.exe)"},
      {"epiconlineservices.exe", Match::program, std::nullopt, "EpicOnlineServices.exe"},
      {"epic online services", Match::folder_name,
       entry("epic:epic-online-services", R"(C:\Program Files (x86)\Epic Games\Epic Online Services)",
             "x.exe")},
      {"ealocalhostsvc.exe", Match::program, std::nullopt, "EALocalHostSvc.exe"},
      {"activationui.exe", Match::program, std::nullopt, "ActivationUI.exe",
       R"(C:\Program Files\EA Games\Red Alert 2\Core\ActivationUI.exe)"},
      {"uplayservice.exe", Match::program, std::nullopt, "UplayService.exe"},
      {"riot client.exe", Match::program, std::nullopt, "Riot Client.exe",
       R"(C:\Riot Games\Riot Client\RiotClientElectron\Riot Client.exe)"},
      {"riotclientelectron", Match::folder_name,
       entry("riot:riot-client-electron", R"(C:\Riot Games\Riot Client\RiotClientElectron)", "x.exe")},
      {"launcher.exe", Match::program_in_folder, std::nullopt, "Launcher.exe",
       R"(C:\Program Files\Rockstar Games\Launcher\Launcher.exe)"},
      {"steam:228980", Match::entry_id,
       entry("steam:228980", R"(C:\Program Files (x86)\Steam\steamapps\common\Steamworks Shared)")},
      {"steam:1007", Match::entry_id,
       entry("steam:1007", R"(D:\SteamLibrary\steamapps\common\Steamworks SDK Redist)")},
      {"steam.exe", Match::program, std::nullopt, "steam.exe"},
      {"steamservice.exe", Match::program, std::nullopt, "SteamService.exe"},
      {"amazon games.exe", Match::program, std::nullopt, "Amazon Games.exe"},
      {"amazon games ui.exe", Match::program, std::nullopt, "Amazon Games UI.exe"},
      {"itch.exe", Match::program, std::nullopt, "itch.exe"},
      {"playnite.desktopapp.exe", Match::program, std::nullopt, "Playnite.DesktopApp.exe"},
      {"playnite.fullscreenapp.exe", Match::program, std::nullopt, "Playnite.FullscreenApp.exe"},
      {"heroic.exe", Match::program, std::nullopt, "heroic.exe"},
      {"rockstarservice.exe", Match::program, std::nullopt, "RockstarService.exe"},
      // Never scored as unknown games, though a catalogue game may have them.
      {"xboxappservices.exe", Match::unscored_program, std::nullopt, "XboxAppServices.exe"},
      {"gamingservices.exe", Match::unscored_program, std::nullopt, "GamingServices.exe"},
      {"gameinputsvc.exe", Match::unscored_program, std::nullopt, "GameInputSvc.exe"},
      {"eaapp.exe", Match::unscored_program, std::nullopt, "EAapp.exe"},
      {"easteamproxy.exe", Match::unscored_program, std::nullopt, "EASteamProxy.exe"},
      {"uplay.exe", Match::unscored_program, std::nullopt, "Uplay.exe"},
      {"ubisoft game launcher.exe", Match::unscored_program, std::nullopt, "Ubisoft Game Launcher.exe"},
      {"agent.exe", Match::unscored_program, std::nullopt, "Agent.exe", R"(D:\Games\X\Agent.exe)"},
      {"goggalaxy.exe", Match::unscored_program, std::nullopt, "GOGGalaxy.exe"},
      {"goggalaxynotifications.exe", Match::unscored_program, std::nullopt, "GOGGalaxyNotifications.exe"},
      {"goggalaxyclient.exe", Match::unscored_program, std::nullopt, "GOGGalaxyClient.exe"},
      {"rockstargameslauncher.exe", Match::unscored_program, std::nullopt, "RockstarGamesLauncher.exe"},
      // Beside a game or a launcher: anti-cheat services and their
      // launchers.
      {"anticheat", Match::helper_word, std::nullopt, "EasyAntiCheat_launcher.exe"},
      {"battleye", Match::helper_word, std::nullopt, "BattlEyeLauncher.exe"},
      {"beservice", Match::helper_prefix, std::nullopt, "BEService_x64.exe"},
      {"_be.exe", Match::helper_suffix, std::nullopt, "FortniteClient-Win64-Shipping_BE.exe"},
      {"start_protected_game", Match::helper_prefix, std::nullopt, "start_protected_game.exe"},
      {"pnkbstr", Match::helper_prefix, std::nullopt, "PnkBstrA.exe"},
      // Crash and error reporters.
      {"crashhandler", Match::helper_word, std::nullopt, "UnityCrashHandler64.exe"},
      {"crash_handler", Match::helper_word, std::nullopt, "crash_handler.exe"},
      {"crashreport", Match::helper_word, std::nullopt, "CrashReportClient.exe"},
      {"crashpad", Match::helper_word, std::nullopt, "crashpad_handler.exe"},
      {"crashsender", Match::helper_word, std::nullopt, "CrashSender1403.exe"},
      {"crash_report", Match::helper_word, std::nullopt, "crash_reporter.exe"},
      {"crashupload", Match::helper_word, std::nullopt, "CrashUploader.Publish.exe"},
      {"errorreport", Match::helper_word, std::nullopt, "ErrorReporter.exe"},
      {"errorhandler", Match::helper_word, std::nullopt, "GameErrorHandler.exe"},
      {"bugsplat", Match::helper_word, std::nullopt, "BugSplatHD64.exe"},
      {"bssndrpt", Match::helper_prefix, std::nullopt, "BsSndRpt64.exe"},
      {"blizzarderror", Match::helper_prefix, std::nullopt, "BlizzardError.exe"},
      {"werfault.exe", Match::helper_name, std::nullopt, "WerFault.exe"},
      // Web helpers and helper processes, overlays.
      {"webhelper", Match::helper_word, std::nullopt, "steamwebhelper.exe"},
      {"cefsubprocess", Match::helper_word, std::nullopt, "UnrealCEFSubProcess.exe"},
      {"helper.exe", Match::helper_suffix, std::nullopt, "EpicOnlineServicesUserHelper.exe"},
      {" helper (", Match::helper_word, std::nullopt, "Riot Client Helper (GPU).exe"},
      {"overlay", Match::helper_word, std::nullopt, "EOSOverlayRenderer-Win64-Shipping.exe"},
      // Updaters, patchers, uninstallers.
      {"updater.exe", Match::helper_suffix, std::nullopt, "GameUpdater.exe"},
      {"update.exe", Match::helper_name, std::nullopt, "Update.exe"},
      {"patcher.exe", Match::helper_suffix, std::nullopt, "LauncherPatcher.exe"},
      {"unins", Match::helper_prefix, std::nullopt, "unins000.exe"},
      {"uninstall", Match::helper_word, std::nullopt, "GameUninstaller.exe"},
  };
  // Fetched once and used for both loops, because rows are compared and counted by address, and
  // the final count needs the same list that was searched.
  const auto launchers = qp::launcher_not_a_game_rows();
  // A set, so a row hit by several cases counts once. Without that, a double hit could hide a row
  // that was never reached.
  std::set<const qp::NotAGameRow*> hit;
  for (const Case& c : cases) {
    const qp::NotAGameRow* row = nullptr;
    if (c.game) {
      // Entries are judged with the caller's launcher folders as well, which processes are not.
      row = qp::launcher_entry_row(*c.game, kLauncherFolders, launchers);
    } else {
      // Only a view of the text in the table, which outlives the loop. An absent path stays absent
      // and does not turn into an empty string.
      std::optional<std::string_view> path;
      if (c.path) path = *c.path;
      // Two questions about one process: may it be matched against the catalogue, and may it be
      // scored as an unknown game? The second lookup covers every row of the first and adds the
      // unscored programs.
      const qp::NotAGameRow* process = qp::not_a_game_process(c.name, path, launchers);
      row = qp::never_unknown_game(c.name, path, launchers);
      if (c.match == Match::unscored_program) {
        // A catalogue game may own such a program, so the stricter lookup has to let it through.
        // For the other kinds both lookups must return the very same row, not just two rows with
        // equal text.
        EXPECT_EQ(process, nullptr) << "still matched against the catalogue: " << c.name;
      } else {
        EXPECT_EQ(process, row) << c.name;
      }
      // The version details given here speak of a game, and the score must still be zero: the
      // table outranks whatever the file says about itself.
      EXPECT_EQ(qp::score_unknown_candidate(c.name, path,
                                            qp::ExeVersionInfo{"Game", "Unreal game", "Studio", "1", true}),
                (qp::CandidateScore{true, 0.0f}))
          << "never scored: " << c.name;
    }
    const std::string what = c.game ? c.game->id : std::string(c.name);
    // Stops the test instead of going on, since the checks below read through the pointer.
    ASSERT_NE(row, nullptr) << what;
    EXPECT_EQ(row->text, c.row) << what;
    // The text alone does not identify a row: agent.exe stands in the table under two kinds of
    // match, and the empty text is used for two kinds as well.
    EXPECT_EQ(row->match, c.match) << what;
    EXPECT_FALSE(row->what.empty());
    hit.insert(row);
  }

  // The folders that hold games rather than being one.
  struct FolderCase {
    const char* row;
    Match match;
    const char* folder;
    // Given only where the folder is to be recognised by the name of the program's maker.
    std::optional<std::string> company = std::nullopt;
  };
  // The first group holds folders people or Windows keep games in, the second the libraries of the
  // stores. The row with empty text has no fixed name and compares the folder with the company
  // instead: "Supergiant Games, LLC" matches the folder Supergiant Games, so the legal ending must
  // not get in the way. Names such as common, apps and library are given with the parent folder
  // that makes them a library.
  const FolderCase folders[] = {
      {"games", Match::games_folder, R"(C:\Games)"},
      {"my games", Match::games_folder, R"(C:\users\p\Documents\My Games)"},
      {"gamelibrary", Match::games_folder, R"(D:\GameLibrary)"},
      {"gameslibrary", Match::games_folder, R"(D:\GamesLibrary)"},
      {"game library", Match::games_folder, R"(D:\Game Library)"},
      {"program files", Match::games_folder, R"(C:\Program Files)"},
      {"program files (x86)", Match::games_folder, R"(C:\Program Files (x86))"},
      {"", Match::games_folder, R"(C:\Program Files\Supergiant Games)", "Supergiant Games, LLC"},
      {"steamapps", Match::library_folder, R"(D:\SteamLibrary\steamapps)"},
      {"common", Match::library_folder, R"(D:\SteamLibrary\steamapps\common)"},
      {"steamlibrary", Match::library_folder, R"(D:\SteamLibrary)"},
      {"epic games", Match::library_folder, R"(C:\Program Files\Epic Games)"},
      {"xboxgames", Match::library_folder, R"(D:\XboxGames)"},
      {"ea games", Match::library_folder, R"(C:\Program Files\EA Games)"},
      {"origin games", Match::library_folder, R"(C:\Program Files (x86)\Origin Games)"},
      {"ubisoft", Match::library_folder, R"(C:\Program Files (x86)\Ubisoft)"},
      {"riot games", Match::library_folder, R"(C:\Riot Games)"},
      {"gog games", Match::library_folder, R"(C:\GOG Games)"},
      {"apps", Match::library_folder, R"(C:\users\p\AppData\Roaming\itch\apps)"},
      {"library", Match::library_folder, R"(D:\Amazon Games\Library)"},
      {"heroic", Match::library_folder, R"(Z:\home\p\Games\Heroic)"},
      {"rockstar games", Match::library_folder, R"(D:\Rockstar Games)"},
  };
  for (const FolderCase& c : folders) {
    // The company is passed even when absent, so the named rows are shown to work without it.
    const qp::NotAGameRow* row = qp::games_folder_row(c.folder, c.company, launchers);
    ASSERT_NE(row, nullptr) << c.folder;
    EXPECT_EQ(row->text, c.row) << c.folder;
    EXPECT_EQ(row->match, c.match) << c.folder;
    EXPECT_FALSE(row->what.empty());
    hit.insert(row);
  }
  // The folder rows live in the same table as the others, so the total is right only after both
  // loops have run.
  EXPECT_EQ(hit.size(), qp::not_a_game_rows().size() + launchers.size()) << "a row without its case";
}

// A game's own folder is none of them, also beside them or named like a
// library elsewhere.
TEST(NotAGame, AGamesOwnFolderHoldsNoGames) {
  // Near misses for the folder rows. A maker's name on the parent folder does not make Grand Theft
  // Auto V or Hades a collection. The names common, Library and Apps hit in the test above below
  // steamapps, Amazon Games and itch, but not under these other parents. The last two companies
  // are empty, or empty once the legal ending is gone, and must not match a folder by having
  // nothing to compare.
  const std::pair<const char*, std::optional<std::string>> folders[] = {
      {R"(C:\Games\Racer)", std::nullopt},
      {R"(C:\Program Files\Rockstar Games\Grand Theft Auto V)", "Rockstar Games, Inc."},
      {R"(D:\SteamLibrary\steamapps\common\Hades)", "Supergiant Games"},
      {R"(D:\Tools\common)", std::nullopt},
      {R"(D:\Library)", std::nullopt},
      {R"(C:\users\p\Games\Apps)", std::nullopt},
      {R"(C:\Program Files\Studio)", ""},
      {R"(C:\Program Files\Studio)", ", Inc."},
  };
  for (const auto& [folder, company] : folders)
    EXPECT_EQ(qp::games_folder_row(folder, company, qp::launcher_not_a_game_rows()), nullptr) << folder;
}

TEST(NotAGame, TheGamesBesideThemStayGames) {
  // Each entry lies close to a launcher row without being one. Far Cry 3 is installed below the
  // Ubisoft launcher's folder, so a launcher name higher up the path must not count. "Battle.net
  // Games" merely begins like Battle.net, so names are compared whole. The Agent.exe entry shows
  // that a game may own a program with a name that is unscored elsewhere, and steam:1 that an
  // entry with neither folder nor program is kept.
  const qp::KnownGame games[] = {
      entry("battlenet:prometheus", R"(C:\Program Files (x86)\Overwatch)", "Overwatch.exe"),
      entry("ubisoft:46", R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\Far Cry 3)",
            "farcry3.exe"),
      entry("riot:league_of_legends", R"(C:\Riot Games\League of Legends)", "LeagueClient.exe"),
      entry("minecraft:java", R"(C:\users\p\AppData\Roaming\.minecraft)", "MinecraftLauncher.exe"),
      entry("battlenet:overwatch", R"(C:\Program Files (x86)\Battle.net Games\Overwatch)", "Overwatch.exe"),
      entry("local:agent", R"(D:\Games\Agent)", "Agent.exe"),
      entry("steam:1", std::nullopt),
      [] {
        // A Riot product the client's table does not name: the client is its
        // executable, and the client starts it.
        qp::KnownGame lion = entry("riot:lion", R"(C:\Riot Games\2XKO)", "RiotClientServices.exe");
        // The entry's program and its launch command both point to the client, and that must not
        // drop the game. In the table above the same executable belongs to riot:riot_client, which
        // is caught by its id.
        lion.launch_command =
            R"("C:\Riot Games\Riot Client\RiotClientServices.exe" --launch-product=lion --launch-patchline=live)";
        return lion;
      }(),
  };
  for (const qp::KnownGame& game : games)
    EXPECT_EQ(qp::launcher_entry_row(game, kLauncherFolders, qp::launcher_not_a_game_rows()), nullptr)
        << game.id;
  // Names that come near a helper rule and must miss it. CrashBandicoot has "crash" but none of
  // the longer crash words, UpdateRacer only begins like update.exe, which has to be the whole
  // name, Uniscape stops short of "unins", and Helper Quest neither ends in helper.exe nor
  // contains " helper (". Loosening a rule, say from "crashreport" to "crash", would fail here.
  for (const char* name :
       {"r5apex.exe", "CrashBandicoot.exe", "Overwatch.exe", "RocketLeague.exe", "Agent.exe",
        "UpdateRacer.exe", "Uniscape.exe", "MinecraftLauncher.exe", "Beat Saber.exe", "Launcher.exe",
        "Helper Quest.exe", "eldenring.exe", "Errors Of Light.exe"}) {
    // The path lies outside the launchers' folders, which is what keeps Agent.exe and Launcher.exe
    // clear of the rows that ask for a folder as well as a name.
    EXPECT_EQ(
        qp::not_a_game_process(name, std::string_view(R"(D:\Games\X\)"), qp::launcher_not_a_game_rows()),
        nullptr)
        << name;
  }
}

// The catalogue leaves the launchers out of every scan: their folders as
// the probes build them from the prefix's environment.
TEST(NotAGame, TheCatalogueLeavesOutTheLaunchersEntriesOfARealPrefix) {
  const quorlane::testing::TestPrefix prefix;
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  const auto folders = qp::launcher_own_folders(side);
  // Written as folder keys, in lower case and without a trailing separator. The list is searched,
  // not compared as a whole, so further folders may be present.
  for (const char* folder : {R"(c:\program files (x86)\battle.net)", R"(c:\program files (x86)\gog galaxy)",
                             R"(c:\program files (x86)\ubisoft\ubisoft game launcher)",
                             R"(c:\program files\electronic arts\ea desktop)",
                             R"(c:\program files (x86)\riot vanguard)", R"(c:\programdata\riot games)"}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder;
  }
  // Three launcher entries between two games. Far Cry 3 sits inside one of the folders just
  // checked, so this also shows that lying below a launcher's own folder is not enough to be
  // removed.
  std::vector<qp::KnownGame> games = {
      entry("battlenet:battle-net", R"(C:\Program Files (x86)\Battle.net)", "Battle.net Launcher.exe"),
      entry("battlenet:prometheus", R"(C:\Program Files (x86)\Overwatch)", "Overwatch.exe"),
      entry("gog:gog-galaxy", R"(C:\Program Files (x86)\GOG Galaxy\)", "GalaxyClient Helper.exe"),
      entry("launcher:amazon-games", R"(C:\users\root\AppData\Local\Amazon Games\App)", "Amazon Games.exe"),
      entry("ubisoft:46", R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\Far Cry 3)",
            "farcry3.exe"),
  };
  // A kept game's names that are a launcher's program or a helper go.
  games[1].process_names = {"Overwatch.exe", "BlizzardError.exe", "Battle.net.exe", "Overwatch Launcher.exe",
                            "Agent.exe"};
  // Works on the list in place, dropping whole entries and then unwanted process names from those
  // that stay. Overwatch therefore moves from index 1 to index 0, which is where its names are
  // checked below.
  qp::remove_launcher_entries(side, games);
  std::vector<std::string> ids;
  for (const auto& game : games) ids.push_back(game.id);
  // The order is part of the check: the survivors keep the sequence in which they were listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"battlenet:prometheus", "ubisoft:46"}));
  EXPECT_EQ(games[0].process_names,
            (std::vector<std::string>{"Overwatch.exe", "Overwatch Launcher.exe", "Agent.exe"}))
      << "an unscored program and one that is the launcher's only in its folder stay";
}

}  // namespace
