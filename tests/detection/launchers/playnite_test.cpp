/*
 * Checks how Playnite's library folders become known games, in three stages: finding the library
 * roots, reading each game file, and turning a game into a record. The first test runs the whole
 * path through the provider row on files in a Wine prefix; the other two call single stages with
 * short texts or a fake Windows side. A file that fails to read, or a game without a usable
 * action, gives no record and leaves the others untouched. Expected lists are compared in order.
 */
#include "detection/launchers/playnite.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_windows_side.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

// Ends in a separator because the tests append a file name straight to it.
constexpr const char* kLibrary = R"(C:\users\root\AppData\Roaming\Playnite\library\games\)";

// A game file of the library as Playnite writes it.
constexpr const char* kSkyGame = R"({
  "Id": "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11",
  "GameId": "1207658924",
  "PluginId": "aebe8b7c-6dc3-4a66-af31-e7375c6b5e9e",
  "Name": "Sky Game",
  "InstallDirectory": "D:\\Games\\Sky",
  "IsInstalled": true,
  "Icon": "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11\\icon.png",
  "CoverImage": "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11\\cover.jpg",
  "Version": "1.0.2",
  "GameActions": [
    {"Type": 0, "Path": "launcher.exe", "IsPlayAction": false, "Name": "Launcher"},
    {"Type": 0, "Path": "{InstallDir}\\bin\\Game.exe", "Arguments": "", "WorkingDir": "{InstallDir}",
     "IsPlayAction": true, "Name": "Play"}
  ],
  "Playtime": 3600,
  "Added": "2024-01-02T10:00:00+01:00",
  "Tags": null
})";

TEST(PlayniteScan, TheInstalledGamesOfTheLibraryThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string library = kLibrary;
  prefix.write(library + "0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11.json", kSkyGame);
  prefix.exe(R"(D:\Games\Sky\bin\Game.exe)");
  // The next four texts describe installed games with a path, so only their names keep them out:
  // the extension must be .json in lower case, at the very end, with a name before it.
  prefix.write(library + "b.JSON",
               R"({"Name": "Upper", "IsInstalled": true, "GameActions": [{"Path": "u.exe"}]})");
  prefix.write(library + ".json",
               R"({"Name": "Dot", "IsInstalled": true, "GameActions": [{"Path": "d.exe"}]})");
  prefix.write(library + "c.json.bak",
               R"({"Name": "Bak", "IsInstalled": true, "GameActions": [{"Path": "b.exe"}]})");
  prefix.write(library + "d.txt",
               R"({"Name": "Text", "IsInstalled": true, "GameActions": [{"Path": "t.exe"}]})");
  prefix.folder(library + "e.json");
  prefix.write(library + "f.json",
               R"({"Name": "Off", "IsInstalled": false, "GameActions": [{"Path": "o.exe"}]})");
  // Without an Id the name takes its place, both in the id and in the launch command.
  prefix.write(library + "g.json",
               R"({"Name": "My Game", "IsInstalled": true, "GameActions": [{"Path": "games/foo/Foo.exe"}]})");
  prefix.write(library + "h.json", R"({"Name": "Repeat", "Name": "Again", "IsInstalled": true})");
  // Version must be a text: the number 2 fails the read, so the file drops out despite its usable
  // action.
  prefix.write(library + "i.json",
               R"({"IsInstalled": true, "Version": 2, "GameActions": [{"Path": "v.exe"}]})");
  // A second library, on another drive. Its empty Id still counts as an Id, so nothing replaces it
  // and the game's id is the bare prefix "playnite:".
  prefix.write(
      R"(D:\Playnite\library\games\j.json)",
      R"({"Id": "", "IsInstalled": true, "GameActions": [{"Path": "C:\\Games\\Foo\\"}], "PluginId": ""})");

  const auto games = quorlane::testing::row_scan("playnite", {prefix.side()});
  // Stops on a mismatch, since the indexes below rely on this list. The roaming folder's library
  // comes before the one on D:.
  ASSERT_EQ(ids_of(games),
            (Names{"playnite:0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11", "playnite:My Game", "playnite:"}));

  const qp::KnownGame& sky = games[0];
  EXPECT_EQ(sky.name, "Sky Game");
  EXPECT_EQ(sky.process_names, Names{"Game.exe"});
  EXPECT_EQ(sky.executable_path, R"(D:\Games\Sky\bin\Game.exe)") << "{InstallDir} is the install folder";
  EXPECT_EQ(sky.install_dir, R"(D:\Games\Sky)");
  EXPECT_EQ(sky.icon_url, R"(0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11\icon.png)");
  EXPECT_EQ(sky.cover_url, R"(0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11\cover.jpg)");
  EXPECT_EQ(sky.version, "1.0.2");
  EXPECT_EQ(
      sky.external_ids,
      (std::map<std::string, std::string>{{"playnitePluginId", "aebe8b7c-6dc3-4a66-af31-e7375c6b5e9e"}}));
  EXPECT_EQ(sky.launch_command, "playnite://playnite/start/0c3b5c2e-6f1d-4f6e-9d56-0e8f8c4a7a11");
  EXPECT_EQ(sky.icon_color, qp::icon_color_for(sky.id));
  EXPECT_EQ(sky.source, "playnite");

  EXPECT_EQ(games[1].process_names, Names{"Foo.exe"});
  EXPECT_EQ(games[1].launch_command, "playnite://playnite/start/My Game");
  // A missing PluginId adds no entry, while the empty one of the third game does.
  EXPECT_TRUE(games[1].external_ids.empty());
  EXPECT_EQ(games[2].name, "Playnite Game");
  EXPECT_EQ(games[2].process_names, Names{"Foo"}) << "a trailing separator is passed over";
  EXPECT_EQ(games[2].launch_command, "playnite://playnite/start/");
  EXPECT_EQ(games[2].external_ids.at("playnitePluginId"), "");
}

TEST(PlayniteGameFile, ThePlayActionDecides) {
  // Each text must parse, so an empty result in the table comes from the record step and not from
  // a failed read.
  const auto record = [](std::string_view json) {
    const auto game = ql::deserialize_playnite_game(json);
    EXPECT_TRUE(game) << json;
    return ql::playnite_game_record(*game, "playnite");
  };
  struct Case {
    const char* json;
    std::optional<std::string> process;
  };
  // The first action flagged as play wins (b.exe over a.exe and c.exe); with none flagged, the
  // first action counts. That choice is final: a flagged action without a path gives no record,
  // although b.exe follows it. IsInstalled must be true, so null or absent drops the game. A path
  // that ends in no file name, such as C: or games\.., serves whole as the process name.
  const Case cases[] = {
      {R"({"IsInstalled": true, "GameActions": [{"Path": "a.exe"}, {"Path": "b.exe", "IsPlayAction": true},
          {"Path": "c.exe", "IsPlayAction": true}]})",
       "b.exe"},
      {R"({"IsInstalled": true, "GameActions": [{"Path": "a.exe"}, {"Path": "b.exe"}]})", "a.exe"},
      {R"({"IsInstalled": true, "GameActions": [{"IsPlayAction": true}, {"Path": "b.exe"}]})", std::nullopt},
      {R"({"IsInstalled": true, "GameActions": [{"Path": ""}]})", std::nullopt},
      {R"({"IsInstalled": true, "GameActions": []})", std::nullopt},
      {R"({"IsInstalled": true})", std::nullopt},
      {R"({"IsInstalled": null, "GameActions": [{"Path": "a.exe"}]})", std::nullopt},
      {R"({"GameActions": [{"Path": "a.exe"}]})", std::nullopt},
      {R"({"IsInstalled": true, "GameActions": [{"Path": "C:"}]})", "C:"},
      {R"({"IsInstalled": true, "GameActions": [{"Path": "games\\.."}]})", R"(games\..)"},
  };
  for (const Case& c : cases) {
    const auto game = record(c.json);
    // Must hold before c.process is read below, which is empty where no record is expected.
    ASSERT_EQ(game.has_value(), c.process.has_value()) << c.json;
    if (game) {
      EXPECT_EQ(game->process_names, Names{*c.process}) << c.json;
    }
  }
  const auto named = record(R"({"Name": "N", "IsInstalled": true, "GameActions": [{"Path": "a.exe"}]})");
  EXPECT_EQ(named->id, "playnite:N");
  EXPECT_EQ(named->icon_color, qp::icon_color_for("playnite:N"));
}

TEST(PlayniteRoots, TheRoamingFolderThenEachDriveOnce) {
  qw::FakeWindowsSide fake;
  // Leads to c:\Playnite\library\games, the same folder as the C: drive's own root, so it is
  // listed once, in the spelling found first.
  fake.environment->set("APPDATA", "c:\\");
  for (const char* path : {R"(C:\Playnite\library\games)", R"(C:\Program Files\Playnite\library\games)",
                           R"(E:\Playnite\library\games)", R"(A:\Playnite\library\games)"}) {
    fake.files->add_directory(path);
  }
  EXPECT_EQ(ql::playnite_library_roots(fake.side()),
            (Names{R"(c:\Playnite\library\games)", R"(C:\Program Files\Playnite\library\games)",
                   R"(E:\Playnite\library\games)"}))
      << "the drive letter's case does not count; A: is never tried";
  // The roaming root now differs from the Program Files one in letter case alone, and both stay:
  // one roaming root and three drive roots make 4.
  fake.environment->set("APPDATA", R"(C:\program files)");
  EXPECT_EQ(ql::playnite_library_roots(fake.side()).size(), 4U)
      << "a folder's letter case makes another path";
}

}  // namespace
