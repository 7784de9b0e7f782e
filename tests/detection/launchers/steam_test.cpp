/*
 * Follows the Steam scan from the Steam folder and its library list through the app manifests to
 * finished records, and also tests those steps singly. The scan tests write a Steam tree into a
 * prefix, run the steam row over a side of it and compare the ids in order before looking at
 * fields. The parser tests pass text straight to the functions. Order matters in the results: the
 * prefix's own Steam comes first, then Steam for Linux, and merge_catalog later joins an app found
 * in both. The manifest texts below are shared by several tests, so changing one changes what
 * those tests expect.
 */
#include "detection/launchers/steam.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/providers/merge.hpp"
#include "detection/scan/icon_color.hpp"
#include "detection/scan/read_limits.hpp"
#include "platform/fake/fake_files.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

// libraryfolders.vdf as the client writes it: its own library again (in
// the letter case of the folder, while SteamPath is lower case) and a
// second library on D:, paths with doubled backslashes, CRLF line ends.
constexpr const char* kLibraryFolders =
    "\"libraryfolders\"\r\n{\r\n"
    "\t\"0\"\r\n\t{\r\n"
    "\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\r\n"
    "\t\t\"label\"\t\t\"\"\r\n\t\t\"contentid\"\t\t\"4205441578298164391\"\r\n"
    "\t\t\"apps\"\r\n\t\t{\r\n\t\t\t\"570\"\t\t\"123456789\"\r\n\t\t}\r\n\t}\r\n"
    "\t\"1\"\r\n\t{\r\n"
    "\t\t\"Path\"\t\t\"D:\\\\SteamLibrary\"\r\n"
    "\t\t\"apps\"\r\n\t\t{\r\n\t\t\t\"1091500\"\t\t\"0\"\r\n\t\t}\r\n\t}\r\n"
    "\t\"2\"\r\n\t{\r\n\t\t\"path\"\t\t\"E:\\\\Gone\"\r\n\t}\r\n"
    "}\r\n";

// The nested blocks are here to be passed over: the depot's "size" of 456 is a different key from
// SizeOnDisk and must not replace 123456789. LastUpdated and LastPlayed differ by 100 seconds, so
// a mix-up of the two would show in last_played_at.
constexpr const char* kDotaManifest =
    "\"AppState\"\n{\n"
    "\t\"appid\"\t\t\"570\"\n"
    "\t\"Universe\"\t\t\"1\"\n"
    "\t\"name\"\t\t\"Dota Racer\"\n"
    "\t\"StateFlags\"\t\t\"4\"\n"
    "\t\"installdir\"\t\t\"dota racer\"\n"
    "\t\"LastUpdated\"\t\t\"1700000000\"\n"
    "\t\"LastPlayed\"\t\t\"1700000100\"\n"
    "\t\"SizeOnDisk\"\t\t\"123456789\"\n"
    "\t\"buildid\"\t\t\"13000000\"\n"
    "\t\"InstalledDepots\"\n\t{\n\t\t\"571\"\n\t\t{"
    "\n\t\t\t\"manifest\"\t\t\"77\"\n\t\t\t\"size\"\t\t\"456\"\n\t\t}"
    "\n\t}\n"
    "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n"
    "}\n";

// Has no size, build or last-played line, so a record made from it must leave those optional
// fields empty.
constexpr const char* kNightManifest =
    "\"AppState\"\n{\n\t\"appid\"\t\t\"1091500\"\n\t\"name\"\t\t\"Night Racer\"\n"
    "\t\"installdir\"\t\t\"Night Racer\"\n}\n";

TEST(SteamScan, TwoLibrariesOneOnASecondDriveThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string steamapps = R"(C:\Program Files (x86)\Steam\steamapps)";
  prefix.write(steamapps + R"(\libraryfolders.vdf)", kLibraryFolders);
  prefix.write(steamapps + R"(\appmanifest_570.acf)", kDotaManifest);
  // The byte 0xff makes this appid invalid text, and no record may come of it. The manifests
  // beside it must still be read.
  prefix.write(steamapps + R"(\appmanifest_3.acf)",
               "\"AppState\"\n{\n\t\"appid\"\t\"3\xff\"\n}\n");  // no UTF-8
  // This file and the .bak below hold a valid manifest under names that do not count as manifests.
  // If either were read, steam:1091500 would also turn up with an install folder on C:, and the id
  // list would have three entries.
  prefix.write(steamapps + R"(\AppManifest_4.acf)", kNightManifest);
  prefix.write(steamapps + R"(\appmanifest_5.acf.bak)", kNightManifest);
  prefix.exe(steamapps + R"(\common\dota racer\bin\dota2.exe)");
  // Lies within the search depth but is left out as a crash helper, so dota2.exe is the one
  // process name expected.
  prefix.exe(steamapps + R"(\common\dota racer\game\dota_crash.exe)");
  prefix.write(R"(D:\SteamLibrary\steamapps\appmanifest_1091500.acf)", kNightManifest);
  prefix.exe(R"(D:\SteamLibrary\steamapps\common\Night Racer\NightRacer.exe)");

  // The library list also names E:\Gone, which does not exist here. It adds no record and does not
  // stop the scan.
  const auto games = quorlane::testing::row_scan("steam", {prefix.side()});
  EXPECT_EQ(ids_of(games), (Names{"steam:570", "steam:1091500"}))
      << "the own library, listed again in another letter case, is scanned once";

  // SteamPath as Steam writes it (c:/program files (x86)/steam), in the
  // catalogue's one path form with the names spelled as they are on disk;
  // the executable keeps its folder below the install folder.
  const qp::KnownGame& dota = games[0];
  // The last part comes from installdir in the manifest, "dota racer", and not from the display
  // name "Dota Racer".
  const std::string install = R"(C:\Program Files (x86)\Steam\steamapps\common\dota racer)";
  EXPECT_EQ(dota.name, "Dota Racer");
  EXPECT_EQ(dota.install_dir, install);
  EXPECT_EQ(dota.process_names, (Names{"dota2.exe"}));
  EXPECT_EQ(dota.executable_path, install + R"(\bin\dota2.exe)");
  EXPECT_EQ(dota.install_size_bytes, 123456789U);
  EXPECT_EQ(dota.version, "13000000");
  // Steam stores seconds and the record holds milliseconds: 1700000100 times 1000.
  EXPECT_EQ(dota.last_played_at, 1700000100000);
  EXPECT_EQ(dota.launch_command, "steam://run/570");
  EXPECT_EQ(dota.uninstall_command, "steam://uninstall/570");
  EXPECT_EQ(dota.repair_command, "steam://validate/570");
  const std::string art = "https://" + std::string(ql::steam_artwork_host()) + "/steam/apps/570/";
  EXPECT_EQ(dota.icon_url, art + "capsule_184x69.jpg");
  EXPECT_EQ(dota.cover_url, art + "library_600x900.jpg");
  // The colour is derived from the record's id, prefix included, and not from the bare app id.
  EXPECT_EQ(dota.icon_color, qp::icon_color_for("steam:570"));
  EXPECT_EQ(dota.source, "steam");
  EXPECT_EQ(dota.external_ids, (std::map<std::string, std::string>{{"steamAppId", "570"}}));
  EXPECT_FLOAT_EQ(dota.confidence, 0.6F);

  // The library list's escapes decoded.
  ASSERT_EQ(games.size(), 2U);
  const qp::KnownGame& night = games[1];
  EXPECT_EQ(night.install_dir, R"(D:\SteamLibrary\steamapps\common\Night Racer)");
  EXPECT_EQ(night.executable_path, R"(D:\SteamLibrary\steamapps\common\Night Racer\NightRacer.exe)");
  // A missing line leaves its field without a value. A zero would count as a value and make this
  // fail.
  EXPECT_FALSE(night.install_size_bytes || night.version || night.last_played_at);
}

// Steam's files as the client writes them, through the hives real Wine
// wrote (SteamPath "c:/program files (x86)/steam"): the library list in
// today's form and in the one before 2021, their paths escaped.
TEST(SteamScan, TheLibraryListsAsSteamWritesThem) {
  struct Case {
    const char* what;
    std::string library_folders;
  };
  // Today's form gives each library a block with a path key, while the older one puts the path
  // right behind a numbered key. In the older text the two statistics lines have keys that are no
  // numbers, so their values are not taken for folders.
  const Case cases[] = {
      {"today's form",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n"
       "\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"-2134867322339958136\"\n\t\t\"totalsize\"\t\t\"0\"\n"
       "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"190520558\"\n\t\t}\n\t}\n"
       "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t\t\"label\"\t\t\"\"\n"
       "\t\t\"apps\"\n\t\t{\n\t\t\t\"243750\"\t\t\"4202942542\"\n\t\t}\n\t}\n}\n"},
      {"the form before 2021",
       "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1609459200\"\n"
       "\t\"ContentStatsID\"\t\t\"-2134867322339958136\"\n\t\"1\"\t\t\"D:\\\\SteamLibrary\"\n}\n"},
  };
  for (const Case& c : cases) {
    // A prefix for each case, so that a library found through one form of the list cannot help the
    // other.
    quorlane::testing::LauncherPrefix prefix;
    prefix.write(R"(C:\Program Files (x86)\Steam\steamapps\libraryfolders.vdf)", c.library_folders);
    prefix.write(R"(D:\SteamLibrary\steamapps\appmanifest_243750.acf)",
                 "\"AppState\"\n{\n\t\"appid\"\t\t\"243750\"\n\t\"Universe\"\t\t\"1\"\n"
                 "\t\"name\"\t\t\"Source SDK Base 2013 Multiplayer\"\n\t\"StateFlags\"\t\t\"4\"\n"
                 "\t\"installdir\"\t\t\"Source SDK Base 2013 Multiplayer\"\n}\n");
    prefix.exe(R"(D:\SteamLibrary\steamapps\common\Source SDK Base 2013 Multiplayer\hl2.exe)");
    // App 228980 stands in the "apps" block of today's form but has no manifest here. Records come
    // from manifest files, so it must not appear.
    const auto games = quorlane::testing::row_scan("steam", {prefix.side()});
    // Stops here on a mismatch, because the next checks index games[0].
    ASSERT_EQ(ids_of(games), (Names{"steam:243750"})) << c.what;
    EXPECT_EQ(games[0].install_dir, R"(D:\SteamLibrary\steamapps\common\Source SDK Base 2013 Multiplayer)")
        << c.what;
    EXPECT_EQ(games[0].executable_path,
              R"(D:\SteamLibrary\steamapps\common\Source SDK Base 2013 Multiplayer\hl2.exe)")
        << c.what;
  }
  // The old form's numbered keys hold folders right inside the top block
  // only: an app's size in today's "apps" block is no folder.
  EXPECT_EQ(ql::steam_library_folders(cases[0].library_folders),
            (Names{R"(C:\Program Files (x86)\Steam)", R"(D:\SteamLibrary)"}));
  // The older form does not list Steam's own folder. A scan has to add that folder itself, as it
  // does with the SteamPath of the registry.
  EXPECT_EQ(ql::steam_library_folders(cases[1].library_folders), (Names{R"(D:\SteamLibrary)"}));
}

TEST(SteamScan, TheFolderFromTheRegistryElseTheDefault) {
  const quorlane::testing::LauncherPrefix bare(false);
  EXPECT_TRUE(quorlane::testing::row_scan("steam", {bare.side()}).empty())
      << "no SteamPath and no default folder";
  // The file is named for app 10 but its text says 1091500, and the id follows the text. The
  // folder is found without a SteamPath, since it is the default one.
  bare.write(R"(C:\Program Files (x86)\Steam\steamapps\appmanifest_10.acf)", kNightManifest);
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("steam", {bare.side()})), (Names{"steam:1091500"}));

  // Here the registry names the Steam folder and the folder exists, but it has no steamapps
  // inside. That must end as an empty result and not as an error.
  const quorlane::testing::LauncherPrefix no_steamapps;
  no_steamapps.folder(R"(C:\Program Files (x86)\Steam)");
  EXPECT_TRUE(quorlane::testing::row_scan("steam", {no_steamapps.side()}).empty());
}

TEST(SteamLibraryFolders, LinesKeyedPathInAnyLetterCase) {
  // The function works on the text alone, so E:\Gone is returned although no such folder exists.
  // Leaving out missing folders is up to the scan.
  EXPECT_EQ(ql::steam_library_folders(kLibraryFolders),
            (Names{R"(C:\Program Files (x86)\Steam)", R"(D:\SteamLibrary)", R"(E:\Gone)"}));
  // A line is split at its quotes and blank pieces are dropped; the first piece left is the key
  // and the second the value. So "path" "  " "D:\\X" gives D:\X and "path""Y" gives Y, while
  // "PATH" alone on its line has no value and gives nothing.
  EXPECT_EQ(ql::steam_library_folders(
                "\"1\"\t\"D:\\\\Lib\"\n\"PATH\"\n  \"path\" \"  \" \"D:\\\\X\"  \n\"path\"\"Y\""),
            (Names{R"(D:\X)", "Y"}))
      << "a numbered key outside a block is no library line; blank pieces are dropped";
  EXPECT_EQ(ql::steam_library_folders(""), Names{});
  // The unquoted rest of the first line, a tab and the brace, is taken as the value, and the brace
  // still opens a block. Key 5 is therefore inside a block and counts, while key 7 comes after the
  // closing brace and does not.
  EXPECT_EQ(ql::steam_library_folders("\"path\"\t{\n\t\"5\"\t\"D:\\\\Deep\"\n}\n\"7\"\t\"D:\\\\Top\"\n"),
            (Names{"\t{", R"(D:\Deep)"}))
      << "the brace after a path key opens a block as any other does";
  // One character over the limit, the shortest text that has to be refused. The line after it
  // shows that reading goes on.
  const std::string huge(quorlane::detection::providers::kPathTextLimit + 1, 'x');
  EXPECT_EQ(ql::steam_library_folders("\"path\" \"" + huge + "\"\n\"path\" \"D:\\\\Kept\"\n"),
            Names{R"(D:\Kept)"})
      << "a library too long to be a path is left out alone";
}

TEST(SteamManifest, FieldsByTheLineRule) {
  // An id without a value means that no record may be made. The defaults let a case name just the
  // fields it is about, and an empty install_dir stands for the folder that head leads to.
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> id;
    std::string name = {};
    std::optional<std::uint64_t> size = {};
    std::optional<std::int64_t> played = {};
    std::string install_dir = {};
  };
  // The two keys a record cannot do without. The last cases take one away, empty it or move it
  // from the start of its line, and get no record.
  const std::string head = "\"appid\" \"10\"\n\"installdir\" \"Game\"\n";
  // A missing or empty name becomes "Steam App 10". Play times are multiplied by 1000, so 7 gives
  // 7000 and -5 gives -5000; zero stays a value, and 9223372036854775807 has no value because the
  // product would overflow. A number that cannot be read costs its own field and not the record.
  // The escape \q is unknown and keeps its backslash. A later name line replaces an earlier one
  // even from inside a nested block, and an absolute installdir is used without the library's
  // folder.
  const Case cases[] = {
      {"capital keys",
       "\"AppID\" \"10\"\n\"InstallDir\" \"Game\"\n\"LastPlayed\" \"7\"\n\"SizeOnDisk\" \"+12\"", "steam:10",
       "Steam App 10", 12U, 7000},
      {"empty name", head + "\"name\" \"\"", "steam:10", "Steam App 10"},
      {"escaped quote", head + R"("name" "Say \"Hi\"")", "steam:10", R"(Say "Hi")"},
      {"escapes", head + R"("name" "a\\b\tc\nd\qe")", "steam:10", "a\\b\tc\nd\\qe"},
      {"nested name replaces", head + "\"name\" \"Outer\"\n\"Block\"\n{\n\t\"name\" \"Inner\"\n}", "steam:10",
       "Inner"},
      {"played zero", head + "\"lastplayed\" \"0\"", "steam:10", "Steam App 10", {}, 0},
      {"played negative", head + "\"lastplayed\" \"-5\"", "steam:10", "Steam App 10", {}, -5000},
      {"played too large", head + "\"lastplayed\" \"9223372036854775807\"", "steam:10", "Steam App 10"},
      {"size negative", head + "\"sizeondisk\" \"-1\"", "steam:10", "Steam App 10"},
      {"size exponent", head + "\"sizeondisk\" \"1e3\"", "steam:10", "Steam App 10"},
      {"size too large", head + "\"sizeondisk\" \"18446744073709551616\"", "steam:10", "Steam App 10"},
      {"absolute installdir",
       "\"appid\" \"10\"\n\"installdir\" \"D:\\\\Games\\\\Abs\"",
       "steam:10",
       "Steam App 10",
       {},
       {},
       R"(D:\Games\Abs)"},
      {"key not first on its line", "x \"appid\" \"10\"\n\"installdir\" \"Game\"", std::nullopt},
      {"no installdir", "\"appid\" \"10\"", std::nullopt},
      {"empty appid", "\"appid\" \"\"\n\"installdir\" \"Game\"", std::nullopt},
  };
  // Left empty on purpose: no install folder exists in any case, so the records must come from the
  // manifest text alone.
  const qw::FakeFileSystem files;
  for (const Case& c : cases) {
    const auto game = ql::steam_manifest_record(files, R"(C:\Lib\steamapps\common)", c.text, "steam");
    ASSERT_EQ(game.has_value(), c.id.has_value()) << c.what;
    // The cases without an id end here. The ASSERT above has already made sure that game and c.id
    // agree, so *c.id can be read below.
    if (!game) continue;
    EXPECT_EQ(game->id, *c.id) << c.what;
    EXPECT_EQ(game->name, c.name) << c.what;
    EXPECT_EQ(game->install_size_bytes, c.size) << c.what;
    EXPECT_EQ(game->last_played_at, c.played) << c.what;
    EXPECT_EQ(game->install_dir, c.install_dir.empty() ? R"(C:\Lib\steamapps\common\Game)" : c.install_dir)
        << c.what;
    EXPECT_TRUE(game->process_names.empty() && !game->executable_path)
        << "a missing folder still gives a record";
  }
}

TEST(SteamExecutables, ItsOwnFoldersAndWordsAndTheFirstEight) {
  const quorlane::testing::LauncherPrefix prefix(false);
  // Binaries\Win64 is level three when C:\G is level one, so Shipping.exe is within the depth of 3
  // and is left out for another reason. Binaries2 is entered despite its likeness to Binaries.
  for (const char* exe : {R"(C:\G\Game.exe)", R"(C:\G\DXSETUP.exe)", R"(C:\G\vcredist_x64.exe)",
                          R"(C:\G\Binaries\Win64\Shipping.exe)", R"(C:\G\Binaries2\Kept.exe)",
                          R"(C:\G\Installer\i.exe)", R"(C:\G\DirectX\d.exe)"}) {
    prefix.exe(exe);
  }
  Names names;
  ql::find_steam_executables(prefix.side().files(), R"(C:\G)", 3, names);
  // Kept.exe comes first because its folder Binaries2 sorts before Game.exe and is walked where it
  // stands.
  EXPECT_EQ(names, (Names{"Kept.exe", "Game.exe"}));

  // Ten programs against a limit of eight: T8 and T9 are dropped, and T0, the first in walk order,
  // becomes the executable.
  for (int i = 0; i < 10; ++i)
    prefix.exe("C:\\Lib\\steamapps\\common\\Ten\\Bin\\T" + std::to_string(i) + ".exe");
  const auto game = ql::steam_manifest_record(prefix.side().files(), R"(C:\Lib\steamapps\common)",
                                              "\"appid\" \"1\"\n\"installdir\" \"Ten\"", "steam");
  ASSERT_TRUE(game);
  EXPECT_EQ(game->process_names,
            (Names{"T0.exe", "T1.exe", "T2.exe", "T3.exe", "T4.exe", "T5.exe", "T6.exe", "T7.exe"}));
  EXPECT_EQ(game->executable_path, R"(C:\Lib\steamapps\common\Ten\Bin\T0.exe)")
      << "the file where it is, its subfolder kept";
}

// An app manifest of Steam for Linux.
std::string linux_manifest(const std::string& id, const std::string& name, const std::string& folder) {
  // The values go in unescaped, so the arguments must not contain quotes or backslashes.
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + name +
         "\"\n\t\"installdir\"\t\t\"" + folder + "\"\n}\n";
}

// Steam for Linux beside the prefix's own Steam, as a player has it: its
// libraryfolders.vdf names its own folder and a second library by their
// Linux paths; ~/.steam/steam links to the folder; Steam has installed
// Proton, the Steam Linux Runtime and the Steamworks redistributables.
TEST(SteamScan, SteamForLinuxBesideThePrefixsOwnSteam) {
  const quorlane::testing::LauncherPrefix prefix;
  namespace fs = std::filesystem;
  prefix.write(R"(C:\Program Files (x86)\Steam\steamapps\appmanifest_570.acf)", kDotaManifest);
  const fs::path home = prefix.linux_home();
  const fs::path steam = home / ".local/share/Steam";
  const fs::path library = home / "Games/SteamLibrary";
  // The list names the same folder twice, directly as entry 0 and through the link as entry 1.
  // Linux paths have no backslashes, so they can go in without escaping.
  prefix.linux_write(".local/share/Steam/steamapps/libraryfolders.vdf",
                     "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                         "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + (home / ".steam/steam").string() +
                         "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() + "\"\n\t}\n}\n");
  // The parent folder has to exist first, since create_directory_symlink does not create it.
  fs::create_directories(home / ".steam");
  fs::create_directory_symlink(steam, home / ".steam/steam");
  // Writes a manifest below the home folder but no game folder. A record does not need the folder,
  // so just the apps whose programs or tool manifests matter get files of their own.
  const auto app = [&](const std::string& where, const std::string& id, const std::string& name,
                       const std::string& folder) {
    prefix.linux_write(where + "/steamapps/appmanifest_" + id + ".acf", linux_manifest(id, name, folder));
  };
  // The same app id as in the prefix's Steam, on purpose: the scan must report both, and the merge
  // further down must join them.
  app(".local/share/Steam", "570", "Dota Racer", "dota racer");
  app(".local/share/Steam", "1145360", "Hades", "Hades");
  prefix.linux_write(".local/share/Steam/steamapps/common/Hades/Hades.exe", "MZ");
  app(".local/share/Steam", "2348590", "Proton 8.0", "Proton 8.0");
  prefix.linux_write(".local/share/Steam/steamapps/common/Proton 8.0/toolmanifest.vdf", "\"manifest\"{}");
  // This tool and the redistributables below have no toolmanifest.vdf, unlike Proton above, so
  // they have to be recognised by other marks.
  app(".local/share/Steam", "1628350", "Steam Linux Runtime 3.0 (sniper)", "SteamLinuxRuntime_sniper");
  app(".local/share/Steam", "228980", "Steamworks Common Redistributables", "Steamworks Shared");
  app("Games/SteamLibrary", "620", "Portal Racer", "Portal Racer");
  // The Flatpak version of Steam keeps its data here. The library list does not mention this
  // folder, so the scan must know to look there.
  app(".var/app/com.valvesoftware.Steam/.local/share/Steam", "400", "Flat Racer", "Flat Racer");

  const auto games = quorlane::testing::row_scan("steam", {prefix.side_with_linux_user()});
  // The checks below rely on this order: index 1 is Hades, 3 the second library and 4 the Flatpak
  // folder. Index 2 is the Linux copy of app 570.
  EXPECT_EQ(ids_of(games), (Names{"steam:570", "steam:1145360", "steam:570", "steam:620", "steam:400"}))
      << "the prefix's Steam first; Steam's tools left out; the link to the folder read once";
  const std::string windows_home = prefix.linux_home_windows();
  EXPECT_EQ(games[1].install_dir, windows_home + R"(\.local\share\Steam\steamapps\common\Hades)");
  EXPECT_EQ(games[1].executable_path,
            windows_home + R"(\.local\share\Steam\steamapps\common\Hades\Hades.exe)");
  EXPECT_EQ(games[1].launch_command, "steam://run/1145360");
  EXPECT_EQ(games[3].install_dir, windows_home + R"(\Games\SteamLibrary\steamapps\common\Portal Racer)");
  EXPECT_EQ(
      games[4].install_dir,
      windows_home + R"(\.var\app\com.valvesoftware.Steam\.local\share\Steam\steamapps\common\Flat Racer)");

  // The catalogue's merge joins the app that both Steams have.
  const auto merged = qp::merge_catalog(games, prefix.side().files(), nullptr);
  // Five records become four. The joined one keeps the place and the install folder of the first,
  // the prefix's, and has one piece of evidence from each of the two.
  EXPECT_EQ(ids_of(merged.games), (Names{"steam:570", "steam:1145360", "steam:620", "steam:400"}));
  EXPECT_EQ(merged.games[0].install_dir, R"(C:\Program Files (x86)\Steam\steamapps\common\dota racer)");
  EXPECT_EQ(merged.games[0].evidence.size(), 2u);

  // Without the user's folder (and its library list), ~/.steam/steam is
  // Steam for Linux's folder; without a Linux user nothing of it is read.
  fs::remove_all(steam);
  // The link now points to nothing. It is removed so that the next write can create a real folder
  // under the same name; fs::remove deletes the link itself and not its target.
  fs::remove(home / ".steam/steam");
  prefix.linux_write(".steam/steam/steamapps/appmanifest_10.acf", linux_manifest("10", "Old Racer", "Old"));
  // App 620 is gone although its library still exists, because the list that named the library
  // went with the folder. The Flatpak folder does not depend on that list and stays.
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("steam", {prefix.side_with_linux_user()})),
            (Names{"steam:570", "steam:10", "steam:400"}));
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("steam", {prefix.side()})), (Names{"steam:570"}));
}

// The most common set-up on Linux: Steam for Linux with Proton and no Wine
// prefix at all. Its folders are the host's; the records name them through
// Z:, as Wine shows them to a game.
TEST(SteamScan, SteamForLinuxWithoutAPrefix) {
  const quorlane::testing::LauncherPrefix folders(false);
  // Nothing is written to drive C: in this test; the object merely supplies a temporary Linux
  // home.
  const std::filesystem::path home = folders.linux_home();
  folders.linux_write(".local/share/Steam/steamapps/libraryfolders.vdf",
                      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                          (home / ".local/share/Steam").string() +
                          "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                          (home / "Games/SteamLibrary").string() + "\"\n\t}\n}\n");
  folders.linux_write(".local/share/Steam/steamapps/appmanifest_1145360.acf",
                      linux_manifest("1145360", "Hades", "Hades"));
  folders.linux_write(".local/share/Steam/steamapps/common/Hades/Hades.exe", "MZ");
  folders.linux_write("Games/SteamLibrary/steamapps/appmanifest_620.acf",
                      linux_manifest("620", "Portal Racer", "Portal Racer"));

  // Built from the host's folders alone, without prefix.side(), so there are no registry hives or
  // drives of a prefix for the scan to read.
  const auto side = qw::WindowsSide::host_only({home, home / ".config"});
  const auto games = quorlane::testing::row_scan("steam", {side});
  ASSERT_EQ(ids_of(games), (Names{"steam:1145360", "steam:620"}));
  const std::string windows_home = folders.linux_home_windows();
  EXPECT_EQ(games[0].install_dir, windows_home + R"(\.local\share\Steam\steamapps\common\Hades)");
  EXPECT_EQ(games[0].executable_path,
            windows_home + R"(\.local\share\Steam\steamapps\common\Hades\Hades.exe)");
  EXPECT_EQ(games[1].install_dir, windows_home + R"(\Games\SteamLibrary\steamapps\common\Portal Racer)");
  // Looks at the library list itself: with no prefix its part must be empty. The Linux part has
  // two entries and not three, since Steam's own folder, which is also entry 0 of its list, counts
  // once.
  const ql::SteamLibraries libraries = ql::steam_library_list(side);
  EXPECT_TRUE(libraries.prefix.empty());
  EXPECT_EQ(libraries.linux_native.size(), 2U);
}

TEST(SteamTools, ByTheirToolManifestTheirFoldersAndTheRedistributables) {
  const quorlane::testing::LauncherPrefix prefix(false);
  prefix.write(R"(C:\L\common\Custom Proton\toolmanifest.vdf)", "\"manifest\"{}");
  // Fills in the app id and the install folder and leaves the rest at the defaults. The name is
  // not set, so the verdicts below cannot come from it.
  const auto tool = [&](const std::string& id, const std::string& folder) {
    qp::KnownGame game = qp::known_game_default();
    game.external_ids["steamAppId"] = id;
    game.install_dir = R"(C:\L\common\)" + folder;
    return ql::steam_tool(prefix.side().files(), game);
  };
  // Neither this id nor this folder name is a known one; the toolmanifest.vdf written above
  // decides.
  EXPECT_TRUE(tool("1", "Custom Proton"));
  // From here to the Steamworks lines no folder exists on disk, so the app id or the folder's name
  // has to be enough.
  EXPECT_TRUE(tool("1391110", "SteamLinuxRuntime_soldier")) << "even before its files are there";
  EXPECT_TRUE(tool("1070560", "SteamLinuxRuntime"));
  EXPECT_TRUE(tool("1826330", "Proton EasyAntiCheat Runtime"));
  EXPECT_TRUE(tool("228980", "Steamworks Shared"));
  EXPECT_TRUE(tool("1007", "Steamworks SDK Redist"));
  EXPECT_FALSE(tool("1145360", "Hades"));
  // The word Proton at the start is not enough without a tool manifest in the folder; otherwise a
  // real game would vanish from the catalogue.
  EXPECT_FALSE(tool("2", "Proton Pulse")) << "a game whose name begins like a tool's";

  // The programs inside such a folder, at any depth.
  prefix.write(R"(C:\L\steamapps\common\Custom Proton\toolmanifest.vdf)", "\"manifest\"{}");
  // Held in a variable because files is used by all the checks that follow and must not outlive
  // the side it comes from.
  const qw::WindowsSide side = prefix.side();
  const auto& files = side.files();
  // The letter case differs from the folder on disk in three parts of the path, and the program
  // lies two folders further down. Neither may hide the tool manifest.
  EXPECT_TRUE(ql::in_steam_tool_folder(files, R"(C:\L\SteamApps\Common\custom proton\files\bin\wineserver)"));
  // Forward slashes and a drive letter that this prefix has no files for: the folder's name alone
  // settles it.
  EXPECT_TRUE(
      ql::in_steam_tool_folder(files, R"(Z:/home/a/steamapps/common/SteamLinuxRuntime_sniper/pv-adverb)"));
  EXPECT_FALSE(ql::in_steam_tool_folder(files, R"(C:\L\steamapps\common\Hades\Hades.exe)"));
  // The path ends with the tool's name and nothing follows, so the name is that of a program lying
  // in common and not of a folder around it.
  EXPECT_FALSE(ql::in_steam_tool_folder(files, R"(C:\L\steamapps\common\SteamLinuxRuntime)"))
      << "a file there";
  // A tool's folder name counts just below steamapps\common; the same name elsewhere can be
  // anything.
  EXPECT_FALSE(ql::in_steam_tool_folder(files, R"(C:\Games\SteamLinuxRuntime\x)"));
}

}  // namespace
