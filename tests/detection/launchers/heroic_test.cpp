/*
 * Checks how Heroic's files are put together into games. The installed lists of the Epic, GOG and
 * Amazon backends decide which games exist; the store's caches add a title and the GamesConfig
 * files a program where a list has none. The id is made from the title, and a later record with
 * the same id is dropped. Scans run over a Wine prefix, with or without its Linux user, or over a
 * fake side, while the HeroicText tests pass JSON text straight to the field and record readers.
 */
#include "detection/launchers/heroic.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "detection/scan/read_limits.hpp"
#include "platform/fake/fake_windows_side.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

constexpr const char* kHeroic = R"(C:\users\root\AppData\Roaming\heroic)";

// The installed-games list of Heroic's Epic backend as it writes it:
// sorted keys, two-space indent, paths and titles as JSON strings.
std::string installed_list(std::string_view first_path, std::string_view second_path) {
  // The paths are placed between the quotes unescaped, so a Windows path must come with doubled
  // backslashes; a Linux path needs no change. The second game's title has an escaped letter and
  // escaped quotes, which tests both the reading of the text and the making of the id.
  return R"({
  "Fortnite": {
    "app_name": "Fortnite",
    "base_urls": [
      "https://cdn.example.invalid/Builds/Fortnite"
    ],
    "can_run_offline": false,
    "egl_guid": "",
    "executable": "FortniteGame/Binaries/Win64/FortniteLauncher.exe",
    "install_path": ")" +
         std::string(first_path) + R"(",
    "install_size": 98765432100,
    "install_tags": [],
    "is_dlc": false,
    "launch_parameters": "",
    "manifest_path": null,
    "needs_verification": false,
    "platform": "Windows",
    "prereq_info": null,
    "requires_ot": false,
    "save_path": null,
    "title": "Fortnite",
    "version": "++Fortnite+Release-28.01-CL-27424790-Windows"
  },
  "Sugar": {
    "app_name": "Sugar",
    "executable": "Cafe.exe",
    "install_path": ")" +
         std::string(second_path) + R"(",
    "is_dlc": false,
    "platform": "Windows",
    "title": "Caf\u00e9 \"Racer\"",
    "version": "1.0"
  }
})";
}

// A game's settings file of GamesConfig as Heroic writes it: none of the
// keys the scanner reads.
constexpr const char* kGameSettings = R"({
  "Fortnite": {
    "autoInstallDxvk": true,
    "enableEsync": true,
    "language": "",
    "launcherArgs": "",
    "nvidiaPrime": false,
    "winePrefix": "/home/player/Games/Heroic/Prefixes/Fortnite",
    "wineVersion": {
      "bin": "/usr/bin/wine",
      "name": "Wine Default",
      "type": "wine"
    }
  },
  "version": "v0",
  "explicit": true
})";

// The store's caches as Heroic writes them: whole libraries, installed or
// not.
constexpr const char* kLegendaryLibrary = R"({
  "library": [
    {"app_name": "Fortnite", "title": "Fortnite", "runner": "legendary", "is_installed": true,
     "art_cover": "https://cdn.example.invalid/fortnite.jpg", "install": {"platform": "Windows"}},
    {"app_name": "Sugar", "title": "Rocket League", "runner": "legendary", "is_installed": true},
    {"app_name": "Fig", "title": "Unowned Racer", "runner": "legendary", "is_installed": false}
  ],
  "__timestamp": {"library": 1700000000000}
})";
// The games stand under "games" here, not under "library" as in the other two caches. The second
// one is in no installed list and must not appear.
constexpr const char* kGogLibrary = R"({"games": [
  {"app_name": "1207658924", "title": "The Witcher: Enhanced Edition", "runner": "gog", "is_installed": true},
  {"app_name": "1440164514", "title": "Not Installed", "runner": "gog"}
], "totalGames": 2})";
// The only place where the Amazon game's title is found.
constexpr const char* kNileLibrary = R"({"library": [
  {"app_name": "amzn1.adg.product.8f1c", "title": "Sky Racer", "runner": "nile"}
]})";
// The GOG and Amazon backends' installed lists.
std::string gog_installed(std::string_view path) {
  // The app name's key is appName here, not app_name. The list has no title and an empty
  // executable, so both must come from other files.
  return R"({"installed": [{"platform": "windows", "executable": "", "install_path": ")" + std::string(path) +
         R"(", "install_size": "2.51 GiB", "is_dlc": false, "version": "1.5", "appName": "1207658924",)"
         R"( "installedWith": "gog", "language": "English"}]})";
}
// A bare array with the keys id and path, holding neither a title nor a program.
std::string nile_installed(std::string_view path) {
  return R"([{"id": "amzn1.adg.product.8f1c", "version": "b7d2", "path": ")" + std::string(path) +
         R"(", "size": 1234567}])";
}

// Only the installed lists say what is installed: the store's caches and
// the settings of GamesConfig are no games; a settings file counts only
// for a game that is installed.
TEST(HeroicScan, OnlyTheInstalledListsSayWhatIsInstalledThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string heroic = kHeroic;
  prefix.write(heroic + R"(\store_cache\legendary_library.json)", kLegendaryLibrary);
  prefix.write(heroic + R"(\store_cache\gog_library.json)", kGogLibrary);
  prefix.write(heroic + R"(\store_cache\nile_library.json)", kNileLibrary);
  prefix.write(heroic + R"(\GamesConfig\Fortnite.json)", kGameSettings);
  // The executable stands beside the game's own object, not inside it. It is relative, and is
  // joined with the install path from the GOG list to C:\GOG Games\Witcher\System\witcher.exe.
  prefix.write(
      heroic + R"(\GamesConfig\1207658924.json)",
      R"({"1207658924": {"winePrefix": "C:\\Prefixes\\Witcher"}, "executable": "System\\witcher.exe"})");
  // This file and the next have an install_path, but no installed list names their games, so
  // neither may show up.
  prefix.write(heroic + R"(\GamesConfig\Fig.json)", R"({"Fig": {}, "install_path": "C:\\Fig"})");
  prefix.write(heroic + R"(\GamesConfig\Some_Game-2.json)", R"({"install_path": "D:\\Games\\Some Game\\"})");
  // Sugar is "Rocket League" in the library cache; the title in the installed list goes first, so
  // the cache's is not used.
  prefix.write(heroic + R"(\legendaryConfig\legendary\installed.json)",
               installed_list(R"(C:\\Games\\Heroic\\Fortnite)", R"(D:\\Heroic\\Caf\u00e9)"));
  prefix.write(heroic + R"(\gog_store\installed.json)", gog_installed(R"(C:\\GOG Games\\Witcher\\)"));
  prefix.write(heroic + R"(\nile_config\nile\installed.json)", nile_installed(R"(D:\\Amazon\\Sky Racer)"));
  prefix.exe(R"(C:\Games\Heroic\Fortnite\FortniteGame\Binaries\Win64\FortniteLauncher.exe)");
  prefix.exe("D:\\Heroic\\Caf\xC3\xA9\\Cafe.exe");
  prefix.exe(R"(C:\GOG Games\Witcher\System\witcher.exe)");

  struct Expected {
    const char* id;
    const char* name;
    const char* app;
    const char* install_dir;
    // nullopt also stands for an empty list of process names: no file names a program for Sky
    // Racer.
    std::optional<std::string> executable;
  };
  // For the id each character of the title that is no ASCII letter or digit becomes one '-', runs
  // are not shortened, and hyphens at the end are cut. In the second row the accented letter, the
  // space and the quote give "caf---racer", so the letter counts once although it takes two bytes,
  // and the closing quote leaves nothing.
  const Expected expected[] = {
      {"heroic:fortnite", "Fortnite", "Fortnite", R"(C:\Games\Heroic\Fortnite)",
       R"(C:\Games\Heroic\Fortnite\FortniteGame\Binaries\Win64\FortniteLauncher.exe)"},
      {"heroic:caf---racer", "Caf\xC3\xA9 \"Racer\"", "Sugar", "D:\\Heroic\\Caf\xC3\xA9",
       "D:\\Heroic\\Caf\xC3\xA9\\Cafe.exe"},
      {"heroic:the-witcher--enhanced-edition", "The Witcher: Enhanced Edition", "1207658924",
       R"(C:\GOG Games\Witcher)", R"(C:\GOG Games\Witcher\System\witcher.exe)"},
      {"heroic:sky-racer", "Sky Racer", "amzn1.adg.product.8f1c", R"(D:\Amazon\Sky Racer)", std::nullopt},
  };
  const auto games = quorlane::testing::row_scan("heroic", {prefix.side()});
  // Stops the test on a wrong count, since the loop indexes games by the length of expected.
  ASSERT_EQ(games.size(), std::size(expected)) << ::testing::PrintToString(ids_of(games));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const qp::KnownGame& game = games[i];
    EXPECT_EQ(game.id, e.id);
    EXPECT_EQ(game.name, e.name) << e.id;
    EXPECT_EQ(game.external_ids, (std::map<std::string, std::string>{{"heroicAppName", e.app}})) << e.id;
    EXPECT_EQ(game.install_dir, e.install_dir) << e.id;
    EXPECT_EQ(game.executable_path, e.executable) << e.id;
    EXPECT_EQ(game.process_names.size(), e.executable ? 1U : 0U) << e.id;
    EXPECT_FLOAT_EQ(game.confidence, 0.9F);
    EXPECT_EQ(game.source, "heroic");
    EXPECT_EQ(game.icon_color, qp::icon_color_for(e.id));
    EXPECT_FALSE(game.launch_command) << "the provider's launch takes the app name";
  }
  EXPECT_EQ(games[0].process_names, Names{"FortniteLauncher.exe"});
  EXPECT_EQ(games[2].process_names, Names{"witcher.exe"}) << "from its settings: its list names none";

  // The folder is followed by forward slashes, as joined. Only what exists is listed: in the Linux
  // test, where the caches and settings are not written, just the installed lists remain.
  EXPECT_EQ(ql::heroic_data_paths(prefix.side()),
            (Names{heroic + "/GamesConfig", heroic + "/store_cache",
                   heroic + "/legendaryConfig/legendary/installed.json", heroic + "/gog_store/installed.json",
                   heroic + "/nile_config/nile/installed.json"}));
}

TEST(HeroicScan, HeroicOnLinuxByItsWindowsPathsThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string linux_games = (prefix.linux_home() / "Games" / "Heroic").string();
  // A Linux path that leads into the prefix's own drive C:, so it has to come out as
  // C:\Games\Celeste and not as a path on Z:.
  const std::string in_prefix = (prefix.root() / "drive_c" / "Games" / "Celeste").string();
  prefix.linux_write(".config/heroic/legendaryConfig/legendary/installed.json",
                     installed_list(linux_games + "/Fortnite", in_prefix));
  prefix.linux_write("Games/Heroic/Fortnite/FortniteGame/Binaries/Win64/FortniteLauncher.exe", "MZ");
  // A second Linux location, with an install path that is not absolute. There is no folder to map
  // it from, so only its slashes change.
  prefix.linux_write(
      ".var/app/com.heroicgameslauncher.hgl/config/heroic/legendaryConfig/legendary/installed.json",
      R"({"Flat": {"app_name": "Flat", "install_path": "relative/Flat", "title": "Flat"}})");
  // The app name differs from the title on purpose: the id heroic:hades shows that the title is
  // used.
  prefix.write(std::string(kHeroic) + R"(\legendaryConfig\legendary\installed.json)",
               R"({"Hades": {"app_name": "Min", "install_path": "C:\\Hades", "title": "Hades"}})");

  // Run on the same files as the scan below, so the three further games there come from the side's
  // Linux user alone.
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("heroic", {prefix.side()})), Names{"heroic:hades"})
      << "a side without the Linux user";

  const auto side = prefix.side_with_linux_user();
  const auto games = quorlane::testing::row_scan("heroic", {side});
  ASSERT_EQ(ids_of(games), (Names{"heroic:hades", "heroic:fortnite", "heroic:caf---racer", "heroic:flat"}));
  EXPECT_EQ(games[0].install_dir, R"(C:\Hades)") << "the prefix's Heroic comes first";
  const std::string home = prefix.linux_home_windows();
  EXPECT_EQ(games[1].install_dir, home + R"(\Games\Heroic\Fortnite)") << "a Linux path through Z:";
  EXPECT_EQ(games[1].executable_path,
            home + R"(\Games\Heroic\Fortnite\FortniteGame\Binaries\Win64\FortniteLauncher.exe)")
      << "a Linux folder joined with the list's executable, in one form";
  EXPECT_EQ(games[2].install_dir, R"(C:\Games\Celeste)") << "a Linux path inside the prefix's drive C:";
  EXPECT_EQ(games[3].install_dir, R"(relative\Flat)") << "no Linux path: named as written";

  const std::string config = home + R"(\.config\heroic)";
  // The order is the prefix's Heroic, then .config, then .var. The Linux folders are given in
  // Windows form and the tail is appended with forward slashes, so a path can hold both kinds.
  EXPECT_EQ(
      ql::heroic_data_paths(side),
      (Names{
          std::string(kHeroic) + "/legendaryConfig/legendary/installed.json",
          config + R"(\legendaryConfig/legendary/installed.json)",
          home +
              R"(\.var\app\com.heroicgameslauncher.hgl\config\heroic\legendaryConfig/legendary/installed.json)"}));
  // The sources keep the order of the data paths. The flag sets the list of the Linux Heroic,
  // whose install paths are Linux paths, apart from the prefix's own.
  const auto sources = ql::heroic_sources(side);
  EXPECT_FALSE(sources[0].linux_native);
  EXPECT_TRUE(sources[1].linux_native);
  EXPECT_EQ(sources[1].kind, ql::HeroicSource::Kind::epic_installed);
}

TEST(HeroicText, FieldsAreJsonStringsFoundByTheirKey) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  // The reader searches the text and does not parse it: it finds the quoted key, then the next
  // ':', then the next quoted string. For "install_path": 5 that string is the following key, so
  // "executable" is returned. A missing colon or closing quote gives nullopt, while an empty
  // string is a value. A surrogate pair becomes one four-byte character, a lone half becomes
  // U+FFFD, and an unknown escape such as \q keeps its backslash.
  const Case cases[] = {
      {R"({"install_path": "C:\\Games\\A"})", "install_path", R"(C:\Games\A)"},
      {R"({"title": "a\"b\\c\/d\u00e9\ud83c\udfae\n"})", "title", "a\"b\\c/d\xC3\xA9\xF0\x9F\x8E\xAE\n"},
      {R"({"title": "\ud83c x \q"})", "title", "\xEF\xBF\xBD x \\q"},
      {R"({"title":"x"})", "title", "x"},
      {R"({"title" junk : junk "x"})", "title", "x"},
      {R"({"install_path": 5, "executable": "e.exe"})", "install_path", "executable"},
      {R"({"name": "title", "x": "y", "title": "z"})", "title", "y"},  // a value can be the first marker
      {R"({"title": "open)", "title", std::nullopt},
      {R"({"title" "x"})", "title", std::nullopt},
      {R"({"title": 5})", "title", std::nullopt},
      {R"({"other": 1})", "title", std::nullopt},
      {R"({"title": ""})", "title", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ql::heroic_json_field(c.text, c.key), c.value) << c.text;
}

TEST(HeroicText, TheAppNameAndExecutableOfAnInstall) {
  struct Case {
    const char* text;
    std::optional<std::string> app;
    Names processes;
  };
  // app_name goes before the key of the game's object, which serves when there is no app_name; an
  // object in an array has no key, so no app name is set. The last row shows that a record needs
  // only an install_path, not a surrounding object. An empty executable gives no process name.
  const Case cases[] = {
      {R"({"Sugar": {"app_name": "Sugar", "executable": "Binaries/Win64/RocketLeague.exe", "install_path": "C:\R"}})",
       "Sugar",
       {"RocketLeague.exe"}},
      {R"({"Sugar" : {"install_path": "C:\R", "executable": ""}})", "Sugar", {}},
      {R"({"Sugar": {"app_name": "Other", "install_path": "C:\R"}})", "Other", {}},
      {R"([{"install_path": "C:\R"}])", std::nullopt, {}},
      {R"("install_path": "C:\R")", std::nullopt, {}},
  };
  // The exact count is asserted because games[0] is read right after it.
  for (const Case& c : cases) {
    const auto games = ql::heroic_installed_records(c.text, "heroic");
    ASSERT_EQ(games.size(), 1U) << c.text;
    const auto app = games[0].external_ids.find("heroicAppName");
    EXPECT_EQ(app == games[0].external_ids.end() ? std::nullopt : std::optional(app->second), c.app)
        << c.text;
    EXPECT_EQ(games[0].process_names, c.processes) << c.text;
  }
}

TEST(HeroicText, InstalledListPieces) {
  struct Case {
    const char* text;
    Names dirs;
    Names names;
  };
  // An empty install_path makes no record. In the second row the title "B" belongs to the next
  // object, so the first game must get the default name instead of borrowing it. The title may
  // stand before or after the path within its own object. A path with no closing quote runs to the
  // end of the text here, whereas heroic_json_field gives nullopt for such a string.
  const Case cases[] = {
      {"{}", {}, {}},
      {R"({"a": {"install_path": "C:\\A"}, "b": {"install_path": "", "title": "B"}})",
       {R"(C:\A)"},
       {"Heroic Game"}},
      {R"({"a": {"title": "First", "install_path": "C:\\A"}})", {R"(C:\A)"}, {"First"}},
      {R"({"a": {"install_path": "C:\\open)", {R"(C:\open)"}, {"Heroic Game"}},
      {R"("install_path")", {}, {}},
      {R"({"a": {"install_path": "C:\\A", "title": "A"}, "b": {"title": "B", "install_path": "C:\\B"}})",
       {R"(C:\A)", R"(C:\B)"},
       {"A", "B"}},
  };
  for (const Case& c : cases) {
    Names dirs;
    Names names;
    for (const qp::KnownGame& game : ql::heroic_installed_records(c.text, "heroic")) {
      // Read without a check: a record is made only from an install_path, so the folder is set.
      dirs.push_back(*game.install_dir);
      names.push_back(game.name);
    }
    EXPECT_EQ(dirs, c.dirs) << c.text;
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(HeroicScan, FilesThatAreNoUtf8AndTheDuplicateFilter) {
  qw::FakeWindowsSide fake;
  fake.environment->set("APPDATA", R"(C:\R)");
  // "Foo Bar" and "foo_bar" both become foo-bar, as the space and the underscore each turn into
  // '-'. The two records thus share one id though their folders differ.
  fake.files->add_file(R"(C:\R\heroic\legendaryConfig\legendary\installed.json)",
                       R"({"a": {"install_path": "C:\\First", "title": "Foo Bar"},)"
                       R"( "b": {"install_path": "C:\\Second", "title": "foo_bar"}})");
  fake.files->add_file(R"(C:\R\heroic\gog_store\installed.json)",
                       "{\"installed\": [{\"appName\": \"1\", \"install_path\": \"C:\\\\G\\xFF\"}]}");
  // None of the three entries gives a game: an empty path, a number in place of an object, and an
  // object without a path.
  fake.files->add_file(R"(C:\R\heroic\nile_config\nile\installed.json)",
                       R"([{"id": "n", "path": ""}, 5, {"id": 7}])");
  // The byte FF never occurs in UTF-8. These are the settings of the installed game "a", which
  // must keep its record even though they cannot be read as text.
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\a.json)", "{\"install_path\": \"\xFF\"}");
  const auto games = quorlane::testing::row_scan("heroic", {fake.side()});
  EXPECT_EQ(ids_of(games), Names{"heroic:foo-bar"});
  EXPECT_EQ(games[0].install_dir, R"(C:\First)") << "the list's first of the two slugs stands";
  // APPDATA is what leads to the Heroic folder. Without it the files, though still there, give
  // neither games nor data paths.
  fake.environment->unset("APPDATA");
  EXPECT_TRUE(quorlane::testing::row_scan("heroic", {fake.side()}).empty());
  EXPECT_TRUE(ql::heroic_data_paths(fake.side()).empty());
}

TEST(HeroicScan, ARecordWithAnInstallPathPastItsLimitIsLeftOutAlone) {
  qw::FakeWindowsSide fake;
  fake.environment->set("APPDATA", R"(C:\R)");
  // With "C:\" in front, the path that is read is four characters past the limit.
  const std::string huge(qp::kPathTextLimit + 1, 'p');
  // Two records of one title: the first too long, the second kept.
  fake.files->add_file(R"(C:\R\heroic\legendaryConfig\legendary\installed.json)",
                       "{\"a\": {\"install_path\": \"C:\\\\" + huge +
                           "\", \"title\": \"Same\"},"
                           " \"b\": {\"install_path\": \"C:\\\\Same\", \"title\": \"Same\"}}");
  const auto games = quorlane::testing::row_scan("heroic", {fake.side()});
  // Both records would have the id heroic:same. The long one must be dropped before the duplicate
  // filter sees it, or it would take the id and the second game would be lost.
  EXPECT_EQ(ids_of(games), (Names{"heroic:same"}));
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].install_dir, R"(C:\Same)");
}

}  // namespace
