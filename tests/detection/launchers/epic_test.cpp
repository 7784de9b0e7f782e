/*
 * Follows an Epic install manifest from its JSON text to a KnownGame. The scans find the Manifests
 * folder through ProgramData, read the .item files directly inside it and check the result against
 * the programs on disk. The EpicManifest test skips the files and hands ready-made values to
 * epic_manifest_record, which settles the id, the process name and the joined path. What the
 * record builder leaves as written, such as slashes, the scan brings into one path form.
 */
#include "detection/launchers/epic.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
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

// Ends in a backslash, so the tests append file names to it directly.
constexpr const char* kManifests = R"(C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests\)";

// An install manifest as the launcher writes it (tab-indented, many keys
// the scanner passes over, nested arrays and objects among them).
std::string manifest(std::string_view display, std::string_view location, std::string_view executable,
                     std::string_view app, std::string_view catalog) {
  // The arguments go into the JSON unescaped, so callers pass text that is already JSON-escaped:
  // "D:\\\\Games" in the source is D:\\Games in the file and D:\Games once read. catalog and app
  // are each written under two keys. The views are turned into std::string because a string_view
  // cannot be joined with '+' here.
  return "{\n\t\"FormatVersion\": 0,\n\t\"bIsIncompleteInstall\": false,\n\t\"LaunchCommand\": \"\",\n"
         "\t\"LaunchExecutable\": \"" +
         std::string(executable) +
         "\",\n\t\"ManifestLocation\": \"C:\\\\ProgramData/Epic/EpicGamesLauncher/Data/Manifests\",\n"
         "\t\"bIsApplication\": true,\n\t\"bIsExecutable\": true,\n\t\"bIsManaged\": false,\n"
         "\t\"BaseURLs\": [\n\t\t\"https://cdn.example.invalid/Builds\"\n\t],\n\t\"BuildLabel\": \"Live\",\n"
         "\t\"AppCategories\": [\n\t\t\"public\",\n\t\t\"games\",\n\t\t\"applications\"\n\t],\n"
         "\t\"ChunkDbs\": [],\n\t\"CompatibleApps\": [],\n\t\"DisplayName\": \"" +
         std::string(display) +
         "\",\n\t\"InstallationGuid\": \"8A5D1D5A47E0C36B0A0B8D9EBF3A1D6C\",\n\t\"InstallLocation\": \"" +
         std::string(location) +
         "\",\n\t\"InstallTags\": [],\n\t\"InstallComponents\": [],\n\t\"InstallSize\": 12345678901,\n"
         "\t\"ProcessNames\": [],\n\t\"CatalogNamespace\": \"fn\",\n\t\"CatalogItemId\": \"" +
         std::string(catalog) + "\",\n\t\"AppName\": \"" + std::string(app) +
         "\",\n\t\"AppVersionString\": \"1.0.0\",\n\t\"MainGameCatalogItemId\": \"" + std::string(catalog) +
         "\",\n\t\"MainGameAppName\": \"" + std::string(app) + "\"\n}";
}

TEST(EpicScan, TheManifestsOfTheLauncherThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string folder = kManifests;
  prefix.write(folder + "8A5D1D5A47E0C36B0A0B8D9EBF3A1D6C.item",
               manifest("Racer \\u00e9", "D:\\\\Games\\\\Racer\\\\", "Racer/Binaries/Win64/Racer.exe", "Fir",
                        "4fe75bbc5a674f4f9b356b5c90567da5"));
  // Only the last extension counts, so B.b.item is taken. With no CatalogItemId the AppName
  // becomes the key, and with no InstallLocation there is neither a folder nor an executable path.
  prefix.write(
      folder + "B.b.item",
      R"({"DisplayName": null, "LaunchExecutable": "Sky\\Sky.exe", "AppName": "Sky", "Extra": {"a": [1]}})");
  // None of these three names is taken: the extension is matched with its case, it must come last,
  // and something must stand before it.
  prefix.write(folder + "a.ITEM", manifest("Upper", "C:\\\\U", "u.exe", "u", "u"));
  prefix.write(folder + "c.item.bak", manifest("Backup", "C:\\\\B", "b.exe", "b", "b"));
  prefix.write(folder + ".item", manifest("Hidden", "C:\\\\H", "h.exe", "h", "h"));
  prefix.write(folder + "d.item", "\xEF\xBB\xBF" + manifest("Bom", "C:\\\\M", "m.exe", "m", "m"));
  // LaunchExecutable must be a string that is not empty; this file and the next, with a number,
  // give no record.
  prefix.write(folder + "e.item", R"({"DisplayName": "No Executable", "LaunchExecutable": ""})");
  prefix.write(folder + "f.item", R"({"LaunchExecutable": 5})");
  // Subfolders are not walked, and the folder h.item is not taken for a manifest in spite of its
  // name.
  prefix.write(folder + R"(sub\g.item)", manifest("Nested", "C:\\\\N", "n.exe", "n", "n"));
  prefix.folder(folder + "h.item");
  // An empty CatalogItemId still serves as the key, which leaves the id as the bare prefix "epic:"
  // and the launch command with nothing between "apps/" and '?'.
  prefix.write(folder + "z.item", R"({"LaunchExecutable": "Tools/..", "CatalogItemId": ""})");
  // The only program on disk. The scan gives an executable path only for a file that is there, so
  // Racer has one and Bom does not.
  prefix.exe(R"(D:\Games\Racer\Racer\Binaries\Win64\Racer.exe)");

  const auto games = quorlane::testing::row_scan("epic", {prefix.side()});
  ASSERT_EQ(ids_of(games), (Names{"epic:4fe75bbc5a674f4f9b356b5c90567da5", "epic:Sky", "epic:m", "epic:"}))
      << "a manifest that starts with a byte-order mark is read";

  const qp::KnownGame& racer = games[0];
  EXPECT_EQ(racer.name, "Racer \xC3\xA9");
  EXPECT_EQ(racer.process_names, Names{"Racer.exe"});
  EXPECT_EQ(racer.install_dir, R"(D:\Games\Racer)");
  EXPECT_EQ(racer.executable_path, R"(D:\Games\Racer\Racer\Binaries\Win64\Racer.exe)");
  EXPECT_EQ(racer.external_ids,
            (std::map<std::string, std::string>{{"epicCatalogItemId", "4fe75bbc5a674f4f9b356b5c90567da5"}}));
  EXPECT_EQ(racer.launch_command,
            "com.epicgames.launcher://apps/4fe75bbc5a674f4f9b356b5c90567da5?action=launch&silent=true");
  EXPECT_EQ(racer.uninstall_command,
            "com.epicgames.launcher://apps/4fe75bbc5a674f4f9b356b5c90567da5?action=uninstall");
  EXPECT_EQ(racer.icon_color, qp::icon_color_for(racer.id));
  EXPECT_EQ(racer.source, "epic");
  EXPECT_FLOAT_EQ(racer.confidence, 0.6F);
  // The manifest text holds AppVersionString and InstallSize, yet neither reaches the record. One
  // optional that is set is enough to fail the check.
  EXPECT_FALSE(racer.version || racer.install_size_bytes || racer.repair_command || racer.icon_url);

  EXPECT_EQ(games[1].name, "Epic Game") << "a null DisplayName";
  EXPECT_FALSE(games[1].install_dir || games[1].executable_path);
  EXPECT_EQ(games[2].install_dir, R"(C:\M)");
  EXPECT_FALSE(games[2].executable_path) << "the folder does not hold m.exe";
  EXPECT_EQ(games[3].process_names, Names{"Tools/.."}) << "no file name: the whole text";
  EXPECT_EQ(games[3].launch_command, "com.epicgames.launcher://apps/?action=launch&silent=true");
}

// Manifests as the launcher writes them, tab-indented, with and without a
// byte-order mark, LaunchExecutable with forward slashes.
TEST(EpicScan, TheManifestsAsTheLauncherWritesThemThroughRealWine) {
  // Each round gets its own prefix, so no file of the first round can answer for the second. The
  // mark's size in the failure message, 0 or 3, tells which round failed.
  for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
    quorlane::testing::LauncherPrefix prefix;
    prefix.write(std::string(kManifests) + "0A1B2C3D4E5F60718293A4B5C6D7E8F9.item",
                 mark + manifest("Fortnite", "D:\\\\Epic Games\\\\Fortnite",
                                 "FortniteGame/Binaries/Win64/FortniteClient-Win64-Shipping.exe", "Fortnite",
                                 "4fe75bbc5a674f4f9b356b5c90567da5"));
    // The location has forward slashes and a closing one. The scan must still give D:\Epic
    // Games\Racer and join the executable to it with backslashes.
    prefix.write(
        std::string(kManifests) + "1A1B2C3D4E5F60718293A4B5C6D7E8F9.item",
        mark + manifest("Racer", "D:/Epic Games/Racer/", "ph/work/bin/x64/Game.exe", "Racer", "e1b2"));
    prefix.exe(R"(D:\Epic Games\Fortnite\FortniteGame\Binaries\Win64\FortniteClient-Win64-Shipping.exe)");
    prefix.exe(R"(D:\Epic Games\Racer\ph\work\bin\x64\Game.exe)");
    const auto games = quorlane::testing::row_scan("epic", {prefix.side()});
    ASSERT_EQ(ids_of(games), (Names{"epic:4fe75bbc5a674f4f9b356b5c90567da5", "epic:e1b2"})) << mark.size();
    EXPECT_EQ(games[0].install_dir, R"(D:\Epic Games\Fortnite)");
    EXPECT_EQ(games[0].executable_path,
              R"(D:\Epic Games\Fortnite\FortniteGame\Binaries\Win64\FortniteClient-Win64-Shipping.exe)");
    EXPECT_EQ(games[0].process_names, Names{"FortniteClient-Win64-Shipping.exe"});
    EXPECT_EQ(games[1].install_dir, R"(D:\Epic Games\Racer)");
    EXPECT_EQ(games[1].executable_path, R"(D:\Epic Games\Racer\ph\work\bin\x64\Game.exe)");
  }
}

TEST(EpicManifest, TheGameKeyAndTheExecutable) {
  // The manifest's values stand in the order display name, location, executable, app name, catalog
  // id. An id of nullopt means that no record is made.
  struct Case {
    ql::EpicManifest manifest;
    std::optional<std::string> id;
    Names processes;
    std::optional<std::string> executable_path;
  };
  const Case cases[] = {
      {{"A", R"(C:\A)", R"(bin\a.exe)", "App", "Cat"}, "epic:Cat", {"a.exe"}, R"(C:\A\bin\a.exe)"},
      {{"A", R"(C:\A\\)", "a.exe", "App", std::nullopt}, "epic:App", {"a.exe"}, R"(C:\A\a.exe)"},
      {{"A", "C:/A/", "x/a.exe/.", std::nullopt, std::nullopt},
       "epic:a.exe",
       {"a.exe"},
       R"(C:/A/\x/a.exe/.)"},
      {{"A", std::nullopt, "a.exe", "", "Cat"}, "epic:Cat", {"a.exe"}, std::nullopt},
      {{"A", std::nullopt, "a.exe", "", std::nullopt}, "epic:", {"a.exe"}, std::nullopt},
      {{"A", std::nullopt, R"(C:\)", std::nullopt, std::nullopt}, R"(epic:C:\)", {R"(C:\)"}, std::nullopt},
      {{"A", R"(C:\A)", std::nullopt, "App", "Cat"}, std::nullopt, {}, std::nullopt},
      {{"A", R"(C:\A)", "", "App", "Cat"}, std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The call is given no file system, so the executable path here is joined text and says
    // nothing about whether the file exists.
    const auto game = ql::epic_manifest_record(c.manifest, "epic");
    ASSERT_EQ(game.has_value(), c.id.has_value()) << c.manifest.launch_executable.value_or("(none)");
    if (!game) continue;
    EXPECT_EQ(game->id, *c.id);
    // "epic:" is five characters long. The external id repeats whatever key was chosen, even when
    // that was the app name or the program.
    EXPECT_EQ(game->external_ids.at("epicCatalogItemId"), game->id.substr(5));
    EXPECT_EQ(game->process_names, c.processes) << game->id;
    EXPECT_EQ(game->executable_path, c.executable_path) << game->id;
  }
}

TEST(EpicScan, TheManifestsFolderMustBeThere) {
  qw::FakeWindowsSide fake;
  // The manifest stays in place throughout and only ProgramData changes, so each result depends on
  // that variable alone.
  fake.files->add_file(R"(C:\Data\Epic\EpicGamesLauncher\Data\Manifests\a.item)",
                       R"({"LaunchExecutable": "a.exe", "AppName": "a"})");
  EXPECT_TRUE(quorlane::testing::row_scan("epic", {fake.side()}).empty()) << "ProgramData unset";
  // The text names the right folder; the scan stays empty because the value is marked as not
  // Unicode.
  fake.environment->set_not_unicode("ProgramData", R"(C:\Data)");
  EXPECT_TRUE(quorlane::testing::row_scan("epic", {fake.side()}).empty())
      << "a value that is no Unicode names no folder";
  fake.environment->set("ProgramData", R"(C:\Elsewhere)");
  EXPECT_TRUE(quorlane::testing::row_scan("epic", {fake.side()}).empty());
  // A closing backslash in the variable does no harm to the joined path.
  fake.environment->set("ProgramData", R"(C:\Data\)");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("epic", {fake.side()})), Names{"epic:a"});
}

}  // namespace
