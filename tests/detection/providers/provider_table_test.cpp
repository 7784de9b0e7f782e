/*
 * Checks the provider table, the fingerprint and watch paths its rows yield, and the built-in list
 * of well-known games, with a fake Windows side in place of real folders, registry and
 * environment. The table tests pin the row order, the completeness check and the lookups. The path
 * tests fill the fake first, then take a side from it and compare the returned strings exactly,
 * separators included. Fingerprint paths are in turn the input of the manifest targets, so a
 * change in the first shows in both. The hook for the local scan outlives a single table, so the
 * test that installs it also removes it.
 */
#include "detection/providers/provider_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "detection/launchers/playnite.hpp"
#include "detection/providers/wellknown.hpp"
#include "platform/fake/fake_windows_side.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;

namespace {

using Paths = std::vector<std::string>;

// Positions matter here: index 14 is local, 15 legacy and 16 wellknown, so a row inserted before
// them shifts the checks below that read the table by number.
TEST(ProviderTable, SeventeenRowsInScanOrder) {
  const auto table = qp::provider_table();
  std::vector<std::string> ids;
  for (const auto& row : table) ids.emplace_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"steam", "epic", "xbox", "ea", "ubisoft", "battlenet", "riot",
                                           "gog", "minecraft", "itch", "amazon", "playnite", "heroic",
                                           "rockstar", "local", "legacy", "wellknown"}));
  EXPECT_EQ(table[15].display_name, "Registry Fallback (Bethesda/Amazon)");
  EXPECT_EQ(table[16].method, "Running process \xE2\x86\x92 known game alias");
  EXPECT_EQ(table[0].method, "Steam library manifests (appmanifest_*.acf) + libraryfolders.vdf");
  // Every row scans; the local scan comes in through its hook.
  for (const auto& row : table) EXPECT_EQ(static_cast<bool>(row.scan), row.id != "local") << row.id;
  // The table is asked for again after the hook is set, as the one fetched above was made without
  // it. The stub returns one record, so a size of 1 shows that row 14 calls the installed
  // function.
  qp::install_local_scan([](const qp::ScanContext&) { return std::vector<qp::KnownGame>(1); });
  EXPECT_EQ(qp::provider_table()[14].scan(qp::ScanContext{}).size(), 1U);
  // An empty function takes the hook away. Left in place it would still be there for tests that
  // run later in the same process, and the loop above expects local to have no scan.
  qp::install_local_scan({});
  EXPECT_FALSE(qp::provider_table()[14].scan);
}

// The program's rows state every fact, and the check says what a row
// leaves out or states wrongly.
TEST(ProviderTable, EveryRowStatesEveryFact) {
  EXPECT_EQ(qp::provider_row_gaps(qp::provider_rows()), std::vector<std::string>{});
  EXPECT_EQ(qp::provider_rows().size(), 17U);

  // The ea row is a fitting sample because it has both a launch URL and folders to probe: taking
  // away one half of either pair must give a gap.
  const qp::ProviderDescriptor& ea = *qp::find_provider("ea");
  struct Case {
    const char* what;
    std::function<void(qp::ProviderDescriptor&)> change;
    const char* gap;
  };
  // Each case spoils one fact of a good row and names the gap that must follow. The confidence
  // range excludes 0 and includes 1, so 0.0 and 1.5 give the same message.
  const Case cases[] = {
      {"no confidence", [](auto& row) { row.default_confidence = 0.0F; },
       "ea: no default confidence in (0, 1]"},
      {"too high", [](auto& row) { row.default_confidence = 1.5F; }, "ea: no default confidence in (0, 1]"},
      {"no reason", [](auto& row) { row.empty_reason = {}; }, "ea: no empty reason"},
      {"no presence", [](auto& row) { row.presence = qp::Presence::unstated; }, "ea: no presence rule"},
      {"no counter", [](auto& row) { row.counter = qp::ReportCounter::unstated; }, "ea: no report counter"},
      {"no pass", [](auto& row) { row.pass = qp::BuildPass::unstated; }, "ea: no build pass"},
      {"no source", [](auto& row) { row.source = {}; }, "ea: no source"},
      {"no scan", [](auto& row) { row.scan = {}; }, "ea: no scan function"},
      {"no launch", [](auto& row) { row.launch = {}; }, "ea: no launch rule"},
      {"a URL without a rule", [](auto& row) { row.launch.ids = qp::LaunchIds::no_launch; },
       "ea: a launch rule without its URL, or a URL without its rule"},
      {"no status", [](auto& row) { row.status = {}; }, "ea: no status rule"},
      {"probed, nowhere", [](auto& row) { row.probe.folders.clear(); },
       "ea: probed without folders to probe"},
      {"no list", [](auto& row) { row.list.listed_under = {}; }, "ea: no list it is listed under"},
      {"a title rule without a word", [](auto& row) { row.list.titles = qp::ListRule::Titles::without_word; },
       "ea: a title rule without its word"},
      {"an id in capitals", [](auto& row) { row.id = "EA"; }, "EA: the id is not lower-case ASCII letters"},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one change from carrying over into the next.
    qp::ProviderDescriptor row = ea;
    c.change(row);
    const std::vector<std::string> gaps = qp::provider_row_gaps(std::span(&row, 1));
    // The gap has to be among those found, not the only one, since one change can cause two: an
    // empty listed_under is no list and, as the bare row below shows, also a provider the table
    // does not hold.
    EXPECT_NE(std::find(gaps.begin(), gaps.end(), c.gap), gaps.end())
        << c.what << ": " << testing::PrintToString(gaps);
  }

  // Between rows: what two rows share, and a list no row holds.
  std::vector<qp::ProviderDescriptor> twice(qp::provider_rows().begin(), qp::provider_rows().end());
  // The table now has 18 rows, the last a second ea. It shares its id, source and status place
  // with the first, and its list name matches no id, which gives four gaps in this exact order.
  twice.push_back(ea);
  twice.back().list.listed_under = "nowhere";
  EXPECT_EQ(qp::provider_row_gaps(twice),
            (std::vector<std::string>{"ea: the id is given twice", "ea: the source is given twice",
                                      "ea: the status place is given twice",
                                      "ea: listed under a provider the table does not hold"}));

  // A row made with the five first facts alone states none of the others.
  const qp::ProviderDescriptor bare{"bare", "Bare", ea.scan, qp::no_fingerprint_paths, "m"};
  // The scan is one of the five given facts, so no gap names it. An unstated presence does not ask
  // for probe folders, and with neither a URL nor a rule the two cannot disagree, which leaves
  // these ten gaps.
  EXPECT_EQ(qp::provider_row_gaps(std::span(&bare, 1)),
            (std::vector<std::string>{"bare: no source", "bare: no default confidence in (0, 1]",
                                      "bare: no presence rule", "bare: no report counter",
                                      "bare: no build pass", "bare: no empty reason", "bare: no status rule",
                                      "bare: no list it is listed under", "bare: no launch rule",
                                      "bare: listed under a provider the table does not hold"}));
}

// Lookups by id and by source are exact; the statuses follow their places.
TEST(ProviderTable, RowsByIdAndBySource) {
  ASSERT_NE(qp::find_provider("legacy"), nullptr);
  // Id and source differ for this row, so it can tell the two lookups apart: launcher finds it by
  // source, while legacy is an id and finds nothing there.
  EXPECT_EQ(qp::find_provider("legacy")->source, "launcher");
  EXPECT_EQ(qp::find_provider_by_source("launcher"), qp::find_provider("legacy"));
  EXPECT_EQ(qp::find_provider_by_source("legacy"), nullptr);
  // Wrong case, no text, a trailing blank and an unknown name: neither lookup folds case or trims.
  for (const char* unknown : {"Steam", "", "steam ", "unknown"}) {
    EXPECT_EQ(qp::find_provider(unknown), nullptr) << unknown;
    EXPECT_EQ(qp::find_provider_by_source(unknown), nullptr) << unknown;
  }
  // Status places have an order of their own: itch comes before minecraft here but after it in the
  // table. The legacy and wellknown rows have no place, which leaves 15 of the 17.
  const auto ids = qp::status_provider_ids();
  EXPECT_EQ(
      std::vector<std::string>(ids.begin(), ids.end()),
      (std::vector<std::string>{"steam", "epic", "xbox", "ea", "ubisoft", "battlenet", "riot", "gog", "itch",
                                "minecraft", "amazon", "playnite", "heroic", "rockstar", "local"}));
}

class FingerprintPaths : public ::testing::Test {
 protected:
  // The parents of an added folder exist as well; the manifest test relies on this when it adds
  // only the deepest folders.
  void folder(std::string_view path) { fake_.files->add_directory(path); }
  // Taken once the fake is filled. Tests that change the fake between two checks call this again.
  [[nodiscard]] qw::WindowsSide side() const { return fake_.side(); }
  qw::FakeWindowsSide fake_;
};

TEST_F(FingerprintPaths, EachProviderListsItsExistingFoldersUnderItsVariable) {
  fake_.environment->set("ProgramData", R"(C:\ProgramData)");
  fake_.environment->set("LOCALAPPDATA", R"(C:\Users\u\AppData\Local)");
  fake_.environment->set("APPDATA", R"(C:\Users\u\AppData\Roaming)");
  // Folders are added with backslashes although some expected paths below contain forward slashes,
  // so these checks also need the fake to treat both as the same separator.
  for (const char* path :
       {R"(C:\Program Files (x86)\Steam\steamapps)",
        R"(C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests)", R"(C:\ProgramData\EA Desktop)",
        R"(C:\ProgramData\Electronic Arts\EA Desktop)", R"(C:\Users\u\AppData\Local\Ubisoft Game Launcher)",
        R"(C:\ProgramData\Battle.net)", R"(C:\ProgramData\Riot Games)", R"(C:\ProgramData\GOG.com\Galaxy)",
        R"(C:\Users\u\AppData\Roaming\itch\apps)", R"(D:\Amazon Games\Library)", R"(F:\Amazon Games\Library)",
        R"(C:\Users\u\AppData\Roaming\heroic\GamesConfig)"}) {
    folder(path);
  }
  // A file, not a folder: heroic's list takes both, each only if it exists.
  fake_.files->add_file(R"(C:\Users\u\AppData\Roaming\heroic\legendaryConfig\legendary\installed.json)",
                        "{}");
  const auto side = this->side();
  EXPECT_EQ(qp::steam_fingerprint_paths(side), Paths{R"(C:\Program Files (x86)\Steam\steamapps)"});
  // The variable's value and one backslash are followed by the provider's relative path with its
  // forward slashes kept. The comparison is by text, so the same place spelled with backslashes
  // alone would fail.
  EXPECT_EQ(qp::epic_fingerprint_paths(side),
            Paths{R"(C:\ProgramData\Epic/EpicGamesLauncher/Data/Manifests)"});
  EXPECT_EQ(qp::ea_fingerprint_paths(side),
            (Paths{R"(C:\ProgramData\EA Desktop)", R"(C:\ProgramData\Electronic Arts/EA Desktop)"}));
  EXPECT_EQ(qp::ubisoft_fingerprint_paths(side), Paths{R"(C:\Users\u\AppData\Local\Ubisoft Game Launcher)"});
  EXPECT_EQ(qp::battlenet_fingerprint_paths(side), Paths{R"(C:\ProgramData\Battle.net)"});
  EXPECT_EQ(qp::riot_fingerprint_paths(side), Paths{R"(C:\ProgramData\Riot Games)"});
  EXPECT_EQ(qp::gog_fingerprint_paths(side), Paths{R"(C:\ProgramData\GOG.com/Galaxy)"});
  EXPECT_EQ(qp::itch_fingerprint_paths(side), Paths{R"(C:\Users\u\AppData\Roaming\itch/apps)"});
  // No variable leads to these. The library folder is looked for on several drives, and the two
  // that have it come out in drive order.
  EXPECT_EQ(qp::amazon_fingerprint_paths(side),
            (Paths{R"(D:\Amazon Games\Library)", R"(F:\Amazon Games\Library)"}));
  EXPECT_EQ(qp::heroic_fingerprint_paths(side),
            (Paths{R"(C:\Users\u\AppData\Roaming\heroic/GamesConfig)",
                   R"(C:\Users\u\AppData\Roaming\heroic/legendaryConfig/legendary/installed.json)"}));
  // The side is full of launcher folders by now, and this function still lists none of them.
  EXPECT_EQ(qp::no_fingerprint_paths(side), Paths{});
}

TEST_F(FingerprintPaths, VariablesThatAreUnsetOrNotUnicodeListNothing) {
  // The Riot and Ubisoft folders exist on purpose, so that their empty lists below come from the
  // variables and not from missing folders. ProgramData stays unset at first, and nothing falls
  // back to its usual place.
  for (const char* path : {R"(C:\ProgramData\Riot Games)", R"(C:\Local\Ubisoft Game Launcher)",
                           R"(C:\Program Files (x86)\Steam\steamapps)"}) {
    folder(path);
  }
  // The variable is set, but a value that is not Unicode counts like an unset one, even though the
  // folder it would lead to is there.
  fake_.environment->set_not_unicode("LOCALAPPDATA", R"(C:\Local)");
  EXPECT_EQ(qp::ubisoft_fingerprint_paths(side()), Paths{});
  EXPECT_EQ(qp::riot_fingerprint_paths(side()), Paths{});
  EXPECT_EQ(qp::epic_fingerprint_paths(side()), Paths{});
  EXPECT_EQ(qp::ea_fingerprint_paths(side()), Paths{});
  EXPECT_EQ(qp::steam_fingerprint_paths(side()).size(), 1U) << "steam reads no variable";
  // Now the Riot folder is found, which shows that the variable was what was missing. The value
  // ends in a backslash on purpose, to try the joining of the two parts.
  fake_.environment->set("ProgramData", R"(C:\ProgramData\)");
  EXPECT_EQ(qp::riot_fingerprint_paths(side()), Paths{R"(C:\ProgramData\Riot Games)"})
      << "no second separator";
}

TEST_F(FingerprintPaths, PlayniteListsEachLibraryFolderOnce) {
  // With APPDATA at the drive root, its Playnite folder and the one at the root of C: are the same
  // place. It is listed once, in the APPDATA spelling with the forward slash, so the four folders
  // below give four paths and not five.
  fake_.environment->set("APPDATA", "C:/");
  for (const char* path : {R"(C:\Playnite\library\games)", R"(C:\Program Files\Playnite\library\games)",
                           R"(E:\Playnite\library\games)", R"(Z:\Program Files\Playnite\library\games)"}) {
    folder(path);
  }
  EXPECT_EQ(quorlane::detection::launchers::playnite_library_roots(side()),
            (Paths{R"(C:/Playnite\library\games)", R"(C:\Program Files\Playnite\library\games)",
                   R"(E:\Playnite\library\games)", R"(Z:\Program Files\Playnite\library\games)"}));
  // The fingerprint paths are the library roots themselves, in the same order, so a change to the
  // search for libraries changes what is watched too.
  EXPECT_EQ(qp::playnite_fingerprint_paths(side()),
            quorlane::detection::launchers::playnite_library_roots(side()));
}

TEST_F(FingerprintPaths, WatchPathsPairEveryPathWithItsProvider) {
  folder(R"(C:\Shared)");
  folder(R"(C:\Only)");
  // Makes a fingerprint function that ignores the side and returns a fixed list, so the rows below
  // test the pairing alone.
  const auto paths = [](Paths list) { return [list](const qw::WindowsSide&) { return list; }; };
  const std::vector<qp::ProviderDescriptor> rows = {
      {"a", "A", {}, paths({R"(C:\Shared)", R"(C:\Only)"}), ""},
      {"b", "B", {}, paths({}), ""},
      {"c", "C", {}, paths({R"(C:\Shared)"}), ""},
  };
  // The shared folder appears twice because it is kept for each provider that names it. Row b
  // lists nothing and yields no pair, and the rest keep the order of the rows and of the paths
  // within a row.
  EXPECT_EQ(qp::collect_watch_paths(side(), rows),
            (std::vector<qp::WatchPath>{{"a", R"(C:\Shared)"}, {"a", R"(C:\Only)"}, {"c", R"(C:\Shared)"}}));
  // Without rows as an argument the program's own table is used, and neither of the two folders
  // above means anything to it.
  EXPECT_TRUE(qp::collect_watch_paths(side()).empty()) << "nothing of any launcher on this side";
  folder(R"(C:\Program Files (x86)\Steam\steamapps)");
  EXPECT_EQ(qp::collect_watch_paths(side()),
            (std::vector<qp::WatchPath>{{"steam", R"(C:\Program Files (x86)\Steam\steamapps)"}}));
}

// Where a launcher keeps games in several libraries, each one its scanner
// reads is a fingerprint path, after the launcher's usual folders, each
// place once.
TEST_F(FingerprintPaths, EveryLibraryOfALauncherIsAFingerprintPath) {
  // This value leads the search to D:, where the libraryfolders.vdf added below names the other
  // libraries.
  fake_.registry->set_string(qw::RegistryHive::current_user, R"(Software\Valve\Steam)", "SteamPath",
                             "D:/Steam");
  fake_.environment->set("ProgramData", R"(C:\ProgramData)");
  fake_.environment->set("APPDATA", R"(C:\Users\u\AppData\Roaming)");
  fake_.environment->set("USERPROFILE", R"(C:\Users\u)");
  for (const char* path :
       {R"(C:\Program Files (x86)\Steam\steamapps)", R"(D:\Steam\steamapps)", R"(E:\SteamLibrary\steamapps)",
        R"(C:\ProgramData\EA Desktop)", R"(C:\ProgramData\Origin\LocalContent)",
        R"(C:\Users\u\AppData\Roaming\itch\apps)", R"(C:\Users\u\itch\apps)", R"(D:\Amazon Games\Library)",
        R"(E:\Games\Amazon Games\Library)"}) {
    folder(path);
  }
  // The prefix's Steam lives on D: and lists the default folder too.
  fake_.files->add_file(R"(D:\Steam\steamapps\libraryfolders.vdf)",
                        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"D:/Steam\"\n\t}\n"
                        "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"E:/SteamLibrary\"\n\t}\n"
                        "\t\"2\"\n\t{\n\t\t\"path\"\t\t\"C:/Program Files (x86)/Steam\"\n\t}\n"
                        "\t\"3\"\n\t{\n\t\t\"path\"\t\t\"F:/Unplugged\"\n\t}\n}\n");
  const auto side = this->side();
  // Four libraries are listed in the file and three come out. The default folder stands first and
  // is not repeated for entry 2, and the one on F: is left out because its folder does not exist.
  // The forward slashes of the file become backslashes.
  EXPECT_EQ(qp::steam_fingerprint_paths(side),
            (Paths{R"(C:\Program Files (x86)\Steam\steamapps)", R"(D:\Steam\steamapps)",
                   R"(E:\SteamLibrary\steamapps)"}))
      << "each library as the scan names it";
  // Origin's content folder counts as one of EA's places and comes after the usual EA Desktop
  // folder.
  EXPECT_EQ(qp::ea_fingerprint_paths(side),
            (Paths{R"(C:\ProgramData\EA Desktop)", R"(C:\ProgramData\Origin\LocalContent)"}));
  EXPECT_EQ(qp::itch_fingerprint_paths(side),
            (Paths{R"(C:\Users\u\AppData\Roaming\itch/apps)", R"(C:\Users\u\itch\apps)"}))
      << "APPDATA's apps folder once, in the usual spelling";
  // The second library lies in a Games folder and not at the root of its drive, so the search has
  // to cover both places.
  EXPECT_EQ(qp::amazon_fingerprint_paths(side),
            (Paths{R"(D:\Amazon Games\Library)", R"(E:\Games\Amazon Games\Library)"}));
}

// What is watched below the fingerprint paths: the manifest folders and
// files, never the games' own folders.
TEST_F(FingerprintPaths, ManifestTargetsAreTheManifestsAndNotTheInstallFolders) {
  using Kind = qp::WatchTarget::Kind;
  using Targets = std::vector<qp::WatchTarget>;
  fake_.environment->set("ProgramData", R"(C:\ProgramData)");
  fake_.environment->set("APPDATA", R"(C:\AppData)");
  // Some folders, such as Logs and the two named saves, are there only to show that they do not
  // turn up among the targets.
  for (const char* path :
       {R"(C:\ProgramData\Battle.net\Agent\Logs)", R"(C:\ProgramData\Riot Games\Metadata\valorant.live)",
        R"(C:\ProgramData\Electronic Arts\EA Services\Local Content\Game\sub)",
        R"(C:\AppData\itch\apps\one\.itch)", R"(C:\AppData\itch\apps\two\saves)",
        R"(D:\Amazon Games\Library\Racer\saves)"}) {
    folder(path);
  }
  // Only folders below apps count as games, so this file must not lead to a receipts target of its
  // own.
  fake_.files->add_file(R"(C:\AppData\itch\apps\two.txt)", "not a game folder");
  const auto side = this->side();
  // The database file is not in the fake, so the target is an entry, a name to wait for. The Logs
  // folder beside it gives no target.
  EXPECT_EQ(qp::battlenet_manifest_targets(side, qp::battlenet_fingerprint_paths(side)),
            (Targets{{R"(C:\ProgramData\Battle.net\Agent\product.db)", Kind::entry}}));
  // Metadata and the folder inside it are both targets, the parent first.
  EXPECT_EQ(qp::riot_manifest_targets(side, qp::riot_fingerprint_paths(side)),
            (Targets{{R"(C:\ProgramData\Riot Games\Metadata)", Kind::folder},
                     {R"(C:\ProgramData\Riot Games\Metadata\valorant.live)", Kind::folder}}));
  // The search goes down more than one level, to Game and then to sub. Local Content itself is not
  // in this list because it is a fingerprint path, which collect_watch_targets adds below.
  EXPECT_EQ(
      qp::ea_manifest_targets(side, qp::ea_fingerprint_paths(side)),
      (Targets{{R"(C:\ProgramData\Electronic Arts\EA Services\Local Content\Game)", Kind::folder},
               {R"(C:\ProgramData\Electronic Arts\EA Services\Local Content\Game\sub)", Kind::folder}}));
  // The forward slash comes from the fingerprint path passed in and is carried along; the parts
  // added to it use backslashes.
  EXPECT_EQ(qp::itch_manifest_targets(side, qp::itch_fingerprint_paths(side)),
            (Targets{{R"(C:\AppData\itch/apps\one\.itch)", Kind::folder},
                     {R"(C:\AppData\itch/apps\two\.itch)", Kind::entry}}))
      << "a receipts folder that is not there yet is watched for by its name";
  // The game's folder is known only by its name under the library: the target is its manifest,
  // although that file does not exist yet.
  EXPECT_EQ(qp::amazon_manifest_targets(side, qp::amazon_fingerprint_paths(side)),
            (Targets{{R"(D:\Amazon Games\Library\Racer\fuel.json)", Kind::entry}}));

  // The table's rows carry them, after every row's own folders.
  const auto table = qp::provider_table();
  const auto targets = qp::collect_watch_targets(side, table);
  // Five fingerprint paths, one each for ea, battlenet, riot, itch and amazon, and eight manifest
  // targets (ea 2, battlenet 1, riot 2, itch 2, amazon 1) make 13. A wrong count must stop the
  // test, since the fixed indexes below could read past the end of a shorter list.
  ASSERT_EQ(targets.size(), 13u);
  // The ea row leads because steam, epic and xbox, which come before it, have no folder on this
  // side.
  EXPECT_EQ(targets[0],
            (qp::ProviderWatchTarget{
                "ea", {R"(C:\ProgramData\Electronic Arts\EA Services\Local Content)", Kind::folder}, true}));
  EXPECT_EQ(targets[1].provider_id, "battlenet");
  // Index 5 is the first after the fingerprint paths, where the row order starts again with ea.
  EXPECT_EQ(
      targets[5],
      (qp::ProviderWatchTarget{
          "ea", {R"(C:\ProgramData\Electronic Arts\EA Services\Local Content\Game)", Kind::folder}, false}));
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(targets[i].fingerprint_path, i < 5) << i;
}

TEST(WellKnownGames, ThirtyTwoFreshRecordsEveryScan) {
  // The context carries only the source, and no folder or registry value is prepared: the records
  // need neither.
  const auto first = qp::scan_wellknown({.source = "wellknown"});
  const auto second = qp::scan_wellknown({.source = "wellknown"});
  ASSERT_EQ(first.size(), 32U);
  EXPECT_EQ(first, second);
  // Returns a copy. An unknown id is recorded as a failure and answered with a default record,
  // because the function must return something.
  const auto find = [&first](std::string_view id) {
    for (const auto& game : first) {
      if (game.id == id) return game;
    }
    ADD_FAILURE() << id;
    return qp::known_game_default();
  };
  EXPECT_EQ(find("wellknown:cod").process_names,
            (std::vector<std::string>{"cod.exe", "ModernWarfare.exe", "BlackOpsColdWar.exe"}));
  EXPECT_EQ(find("wellknown:league").icon_color, "#c89b3c");
  EXPECT_EQ(find("wellknown:fortnite").icon_color, find("wellknown:palworld").icon_color);
  EXPECT_EQ(find("wellknown:elden").process_names[1], "start_protected_game.exe");
  EXPECT_EQ(find("wellknown:ark-sa").process_names.size(), 2U);
  // These records say that a game is known, not that it is installed: no folder, no ids and no
  // evidence. Process names are what is left to recognise a game by, so a record without one would
  // be useless.
  for (const auto& game : first) {
    EXPECT_EQ(game.source, "wellknown");
    EXPECT_EQ(game.confidence, 0.6F);
    EXPECT_FALSE(game.install_dir.has_value());
    EXPECT_TRUE(game.external_ids.empty() && game.evidence.empty());
    EXPECT_FALSE(game.process_names.empty()) << game.id;
  }
  EXPECT_EQ(first.front().id, "wellknown:fortnite");
  EXPECT_EQ(first.back().id, "wellknown:arc");
}

TEST(WellKnownGames, ARowWithoutColourTakesTheColourOfItsId) {
  // The last field is the colour, left empty so that the builder has to choose one.
  const qp::WellKnownGame rows[] = {{"x", "X", {"x.exe"}, ""}};
  const auto records = qp::build_known_game_records(rows, "wellknown");
  ASSERT_EQ(records.size(), 1U);
  // The colour comes from the record's full id and not from the bare x of the row, so the source
  // passed to the builder has a part in it.
  EXPECT_EQ(records[0].icon_color, "#38bdf8") << "icon_color_for(\"wellknown:x\")";
}

}  // namespace
