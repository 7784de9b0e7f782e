#include "detection/launchers/heroic.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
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

TEST(HeroicScan, TheLaunchersConfigFoldersAndInstalledListThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string heroic = kHeroic;
  prefix.write(heroic + R"(\GamesConfig\Fortnite.json)", kGameSettings);
  prefix.write(heroic + R"(\GamesConfig\Some_Game-2.json)",
               R"({"install_path": "D:\\Games\\Some Game\\", "executable": "bin\\Some.exe"})");
  prefix.write(heroic + R"(\GamesConfig\notes.txt)", "{}");
  prefix.write(heroic + R"(\store_cache\Some_Game-2.json)", R"({"installPath": "E:\\Other"})");
  prefix.write(heroic + R"(\store_cache\Caf)"
                        "\xC3\xA9"
                        R"(.json)",
               R"({"installPath": "C:/Caf/"})");
  prefix.write(heroic + R"(\legendaryConfig\legendary\installed.json)",
               installed_list(R"(C:\\Games\\Heroic\\Fortnite)", R"(D:\\Heroic\\Caf\u00e9)"));

  const auto games = ql::scan_heroic({prefix.side()});
  ASSERT_EQ(ids_of(games),
            (Names{"heroic:fortnite", "heroic:some-game-2", "heroic:caf", "heroic:caf---racer"}))
      << "the installed list's Fortnite repeats the config file's id; the first record stands";

  const qp::KnownGame& settings = games[0];
  EXPECT_EQ(settings.name, "Fortnite");
  EXPECT_FALSE(settings.install_dir || settings.executable_path);
  EXPECT_TRUE(settings.process_names.empty());
  EXPECT_EQ(settings.external_ids, (std::map<std::string, std::string>{{"heroicSlug", "Fortnite"}}));
  EXPECT_FLOAT_EQ(settings.confidence, 0.9F);
  EXPECT_EQ(settings.source, "heroic");
  EXPECT_EQ(settings.icon_color, qp::icon_color_for("heroic:fortnite"));

  const qp::KnownGame& some = games[1];
  EXPECT_EQ(some.name, "Some Game 2");
  EXPECT_EQ(some.install_dir, R"(D:\Games\Some Game)") << "the JSON escapes decoded";
  EXPECT_EQ(some.process_names, Names{R"(bin\Some.exe)"});
  EXPECT_EQ(some.executable_path, R"(D:\Games\Some Game\bin\Some.exe)");

  EXPECT_EQ(games[2].name, "Caf\xC3\xA9");
  EXPECT_EQ(games[2].install_dir, R"(C:\Caf)");

  const qp::KnownGame& sugar = games[3];
  EXPECT_EQ(sugar.name, "Caf\xC3\xA9 \"Racer\"") << "an escaped quote does not end the value";
  EXPECT_EQ(sugar.install_dir, "D:\\Heroic\\Caf\xC3\xA9");
  EXPECT_TRUE(sugar.process_names.empty() && sugar.external_ids.empty());
  EXPECT_FLOAT_EQ(sugar.confidence, 0.9F);
  EXPECT_FALSE(sugar.launch_command || sugar.executable_path);

  EXPECT_EQ(ql::heroic_data_paths(prefix.side()),
            (Names{heroic + "/GamesConfig", heroic + "/store_cache",
                   heroic + "/legendaryConfig/legendary/installed.json"}));
}

TEST(HeroicScan, HeroicOnLinuxByItsWindowsPathsThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string linux_games = (prefix.linux_home() / "Games" / "Heroic").string();
  const std::string in_prefix = (prefix.root() / "drive_c" / "Games" / "Celeste").string();
  prefix.linux_write(".config/heroic/legendaryConfig/legendary/installed.json",
                     installed_list(linux_games + "/Fortnite", in_prefix));
  prefix.linux_write(".config/heroic/GamesConfig/Hades.json",
                     R"({"install_path": ")" + linux_games + R"(/Hades", "executable": "Hades.exe"})");
  prefix.linux_write(".var/app/com.heroicgameslauncher.hgl/config/heroic/GamesConfig/Flat.json",
                     R"({"install_path": "relative/Flat"})");
  prefix.write(std::string(kHeroic) + R"(\GamesConfig\Hades.json)", R"({"install_path": "C:\\Hades"})");

  EXPECT_EQ(ids_of(ql::scan_heroic({prefix.side()})), Names{"heroic:hades"})
      << "a side without the Linux user";

  const auto side = prefix.side_with_linux_user();
  const auto games = ql::scan_heroic({side});
  ASSERT_EQ(ids_of(games), (Names{"heroic:hades", "heroic:fortnite", "heroic:caf---racer", "heroic:flat"}));
  EXPECT_EQ(games[0].install_dir, R"(C:\Hades)") << "the prefix's Heroic comes first";
  const std::string home = prefix.linux_home_windows();
  EXPECT_EQ(games[1].install_dir, home + R"(\Games\Heroic\Fortnite)") << "a Linux path through Z:";
  EXPECT_EQ(games[2].install_dir, R"(C:\Games\Celeste)") << "a Linux path inside the prefix's drive C:";
  EXPECT_EQ(games[3].install_dir, R"(relative\Flat)") << "no Linux path: named as written";

  const std::string config = home + R"(\.config\heroic)";
  EXPECT_EQ(ql::heroic_data_paths(side),
            (Names{std::string(kHeroic) + "/GamesConfig", config + R"(\GamesConfig)",
                   config + R"(\legendaryConfig/legendary/installed.json)",
                   home + R"(\.var\app\com.heroicgameslauncher.hgl\config\heroic\GamesConfig)"}));
  const auto sources = ql::heroic_sources(side);
  EXPECT_FALSE(sources[0].linux_native);
  EXPECT_TRUE(sources[1].linux_native);
}

TEST(HeroicText, FieldsAreJsonStringsFoundByTheirKey) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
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

TEST(HeroicText, ConfigRecordsFromStemAndText) {
  struct Case {
    const char* stem;
    const char* text;
    const char* id;
    const char* name;
    std::optional<std::string> install_dir;
    std::optional<std::string> executable_path;
  };
  const Case cases[] = {
      {"Some_Game-2", "{}", "heroic:some-game-2", "Some Game 2", std::nullopt, std::nullopt},
      {"Caf\xC3\xA9", "{}", "heroic:caf", "Caf\xC3\xA9", std::nullopt, std::nullopt},
      {"-_", "{}", "heroic:", "  ", std::nullopt, std::nullopt},
      {"a.b", "{}", "heroic:a-b", "a.b", std::nullopt, std::nullopt},
      {"x", R"({"installPath": "C:/G/", "executable": "g.exe"})", "heroic:x", "x", "C:/G/", R"(C:/G/\g.exe)"},
      {"y", R"({"install_path": "C:\\G\\\\", "installPath": "D:\\", "executable": "g.exe"})", "heroic:y", "y",
       R"(C:\G\\)", R"(C:\G\g.exe)"},
      {"z", R"({"executable": "g.exe"})", "heroic:z", "z", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const qp::KnownGame game = ql::heroic_config_record(c.stem, c.text);
    EXPECT_EQ(game.id, c.id) << c.stem;
    EXPECT_EQ(game.name, c.name) << c.stem;
    EXPECT_EQ(game.install_dir, c.install_dir) << c.stem;
    EXPECT_EQ(game.executable_path, c.executable_path) << c.stem;
    EXPECT_EQ(game.external_ids.at("heroicSlug"), c.stem);
  }
}

TEST(HeroicText, InstalledListPieces) {
  struct Case {
    const char* text;
    Names dirs;
    Names names;
  };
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
    for (const qp::KnownGame& game : ql::heroic_installed_records(c.text)) {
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
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\Foo Bar.json)", "{}");
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\foo_bar.json)", R"({"install_path": "C:\\Second"})");
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\bad.json)", "{\"install_path\": \"\xFF\"}");
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\X.JSON)", "{}");
  fake.files->add_directory(R"(C:\R\heroic\GamesConfig\folder.json)");
  fake.files->add_file(R"(C:\R\heroic\legendaryConfig\legendary\installed.json)",
                       "{\"a\": {\"install_path\": \"C:\\\\A\", \"title\": \"\xFF\"}}");
  const auto games = ql::scan_heroic({fake.side()});
  EXPECT_EQ(ids_of(games), Names{"heroic:foo-bar"});
  EXPECT_FALSE(games[0].install_dir) << "the listing's first of the two slugs stands";
  fake.environment->unset("APPDATA");
  EXPECT_TRUE(ql::scan_heroic({fake.side()}).empty());
  EXPECT_TRUE(ql::heroic_data_paths(fake.side()).empty());
}

TEST(HeroicScan, ARecordWithAnInstallPathPastItsLimitIsLeftOutAlone) {
  qw::FakeWindowsSide fake;
  fake.environment->set("APPDATA", R"(C:\R)");
  const std::string huge(qp::kPathTextLimit + 1, 'p');
  // Two records of one title: the first too long, the second kept; and a
  // config file whose path is too long beside one that is not.
  fake.files->add_file(R"(C:\R\heroic\legendaryConfig\legendary\installed.json)",
                       "{\"a\": {\"install_path\": \"C:\\\\" + huge +
                           "\", \"title\": \"Same\"},"
                           " \"b\": {\"install_path\": \"C:\\\\Same\", \"title\": \"Same\"}}");
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\Long.json)", "{\"install_path\": \"" + huge + "\"}");
  fake.files->add_file(R"(C:\R\heroic\GamesConfig\Short.json)", R"({"install_path": "C:\\Short"})");
  const auto games = ql::scan_heroic({fake.side()});
  EXPECT_EQ(ids_of(games), (Names{"heroic:short", "heroic:same"}));
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[1].install_dir, R"(C:\Same)");
}

}  // namespace
