/*
 * Checks how Minecraft installations are found: the Java and Bedrock editions and the folders of
 * third-party launchers, each giving one record under a fixed id. Two tests scan a real Wine
 * prefix, one of them with a Linux user's home as a second place for the Java edition. The others
 * feed profile files straight to the version reader, or use a fake side to show which environment
 * variable leads to which installation. Presence is decided by the game's or launcher's data
 * folder; a launcher executable merely fills in a path.
 */
#include "detection/launchers/minecraft.hpp"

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

// Unlike a path ending in a backslash, these two need one at the start of whatever is appended.
constexpr const char* kRoaming = R"(C:\users\root\AppData\Roaming)";
constexpr const char* kLocal = R"(C:\users\root\AppData\Local)";

// launcher_profiles.json as the Minecraft Launcher writes it.
constexpr const char* kProfiles = R"({
  "profiles" : {
    "0b0e3c5e0f3c4f9fa0b2c3d4e5f60718" : {
      "created" : "2023-11-14T22:13:20.000Z",
      "icon" : "Grass",
      "lastUsed" : "2024-01-02T10:00:00.000Z",
      "lastVersionId" : "latest-release",
      "name" : "",
      "type" : "latest-release"
    }
  },
  "selectedProfile" : "0b0e3c5e0f3c4f9fa0b2c3d4e5f60718",
  "settings" : {
    "crashAssistance" : true,
    "enableAdvanced" : false
  },
  "version" : 3
})";

TEST(MinecraftScan, EveryInstallationThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string roaming = kRoaming;
  const std::string local = kLocal;
  prefix.write(roaming + R"(\.minecraft\launcher_profiles.json)", kProfiles);
  // Two of the known launcher locations exist at once. The one in Program Files (x86) must win
  // although it is written second, so the choice follows the scanner's own order of paths.
  prefix.exe(R"(C:\XboxGames\Minecraft Launcher\Content\Minecraft.exe)");
  prefix.exe(R"(C:\Program Files (x86)\Minecraft Launcher\MinecraftLauncher.exe)");
  // Differs from the real package name in letter case, so it must not be taken. The _second folder
  // below does match but comes later in the listing, and one Bedrock record is all that is made.
  prefix.folder(local + R"(\Packages\microsoft.minecraftuwp_other)");
  prefix.folder(local + R"(\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)");
  prefix.folder(local + R"(\Packages\Microsoft.MinecraftUWP_second)");
  for (const char* folder : {R"(\PrismLauncher)", R"(\MultiMC)", R"(\ATLauncher)", R"(\CurseForge\Minecraft)",
                             R"(\com.modrinth.theseus)"}) {
    prefix.folder(roaming + folder);
  }
  prefix.folder(local + R"(\gdlauncher_next)");

  const auto games = quorlane::testing::row_scan("minecraft", {prefix.side()});
  ASSERT_EQ(ids_of(games), (Names{"minecraft:java", "minecraft:bedrock", "minecraft:prism",
                                  "minecraft:multimc", "minecraft:atlauncher", "minecraft:curseforge",
                                  "minecraft:modrinth", "minecraft:gdlauncher"}));
  // Fixed colours for the ids; prism and modrinth share one. The lookup by at() throws on an id
  // that is not in the table, so a new installation needs a line here.
  const std::map<std::string, std::string> colours = {
      {"minecraft:java", "#a855f7"},       {"minecraft:bedrock", "#3b82f6"},
      {"minecraft:prism", "#84cc16"},      {"minecraft:multimc", "#f43f5e"},
      {"minecraft:atlauncher", "#f97316"}, {"minecraft:curseforge", "#ec4899"},
      {"minecraft:modrinth", "#84cc16"},   {"minecraft:gdlauncher", "#22d3ee"},
  };
  for (const qp::KnownGame& game : games) {
    EXPECT_EQ(game.icon_color, colours.at(game.id));
    EXPECT_EQ(game.source, "minecraft");
    EXPECT_FLOAT_EQ(game.confidence, 0.6F);
  }

  const qp::KnownGame& java = games[0];
  EXPECT_EQ(java.name, "Minecraft: Java Edition");
  EXPECT_EQ(java.process_names, (Names{"javaw.exe", "MinecraftLauncher.exe"}));
  EXPECT_EQ(java.install_dir, roaming + R"(\.minecraft)");
  EXPECT_EQ(java.executable_path, R"(C:\Program Files (x86)\Minecraft Launcher\MinecraftLauncher.exe)")
      << "the first of the three paths wins";
  // The selected id leads to the profile whose lastVersionId is "latest-release", which names no
  // definite version, so the general "java" is used.
  EXPECT_EQ(java.version, "java") << "the selected profile plays the latest release: no version of its own";
  EXPECT_EQ(java.launch_command, "minecraft://");
  EXPECT_EQ(java.external_ids, (std::map<std::string, std::string>{{"edition", "java"}}));

  const qp::KnownGame& bedrock = games[1];
  EXPECT_EQ(bedrock.name, "Minecraft (Bedrock)");
  EXPECT_EQ(bedrock.install_dir, local + R"(\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)")
      << "the letter case counts; the first match in the listing";
  EXPECT_EQ(bedrock.process_names, Names{"Minecraft.Windows.exe"});
  // Built from the package folder's name, which also serves as the packageFamilyName, with !App
  // after it.
  EXPECT_EQ(bedrock.launch_command, R"(shell:AppsFolder\Microsoft.MinecraftUWP_8wekyb3d8bbwe!App)");
  EXPECT_EQ(bedrock.external_ids.at("packageFamilyName"), "Microsoft.MinecraftUWP_8wekyb3d8bbwe");
  EXPECT_FALSE(bedrock.executable_path || bedrock.version);

  const qp::KnownGame& curse = games[5];
  EXPECT_EQ(curse.name, "Minecraft \u2014 CurseForge");
  EXPECT_EQ(curse.process_names, (Names{"CurseForge.exe", "javaw.exe"}));
  EXPECT_EQ(curse.install_dir, roaming + R"(\CurseForge\Minecraft)");
  EXPECT_EQ(curse.external_ids, (std::map<std::string, std::string>{{"launcher", "curseforge"}}));
  // Third-party launchers are known by their data folder alone, so there is no path to start and
  // no command.
  EXPECT_FALSE(curse.launch_command || curse.executable_path);
  EXPECT_EQ(games[6].process_names.front(), "Modrinth App.exe");
}

TEST(MinecraftScan, TheLinuxUsersJavaEditionWhenThePrefixHasNone) {
  quorlane::testing::LauncherPrefix prefix;
  // Lies in the Linux home, outside C: and D:, so it can be seen just by a side that was told of
  // that home.
  prefix.linux_write(".minecraft/launcher_profiles.json", R"({"selectedProfile": ""})");
  prefix.exe(R"(C:\XboxGames\Minecraft Launcher\Content\Minecraft.exe)");
  // The Xbox launcher is installed in this prefix, yet without a .minecraft folder it makes no
  // game.
  EXPECT_TRUE(quorlane::testing::row_scan("minecraft", {prefix.side()}).empty())
      << "a side without the Linux user";

  const auto games = quorlane::testing::row_scan("minecraft", {prefix.side_with_linux_user()});
  ASSERT_EQ(ids_of(games), Names{"minecraft:java"});
  // The Linux folder is reported as a Windows path through drive Z:, like the other install
  // folders.
  EXPECT_EQ(games[0].install_dir, prefix.linux_home_windows() + R"(\.minecraft)");
  EXPECT_EQ(games[0].version, "") << "an empty selectedProfile stays empty";
  EXPECT_EQ(games[0].executable_path, R"(C:\XboxGames\Minecraft Launcher\Content\Minecraft.exe)");

  // Now both homes have a .minecraft folder. The side is built anew for the scan, and the record
  // must move to the prefix's folder instead of a second one being added.
  prefix.folder(std::string(kRoaming) + R"(\.minecraft)");
  EXPECT_EQ(quorlane::testing::row_scan("minecraft", {prefix.side_with_linux_user()})[0].install_dir,
            std::string(kRoaming) + R"(\.minecraft)")
      << "the prefix's own game folder first";
}

TEST(MinecraftProfiles, TheSelectedProfileElseJava) {
  // A selected name is looked up in "profiles": "Saved" with 1.12.2 gives 1.12.2, while a latest-*
  // version or none at all gives "java". A name not found there is returned as it is, and so is an
  // empty one. Values that are no string, a key in other letter case, an array at the top, text
  // after the object, an empty file and a leading byte order mark all end in "java"; blanks around
  // the object do no harm.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"selectedProfile": "abc"})", "abc"},
      // The launcher's older files: the selected profile's name, and its
      // version in "profiles".
      {R"({"profiles": {"Saved": {"name": "Saved", "lastVersionId": "1.12.2"}}, "selectedProfile": "Saved"})",
       "1.12.2"},
      {R"({"profiles": {"Saved": {"name": "Saved"}}, "selectedProfile": "Saved"})", "java"},
      {R"({"profiles": {"Saved": {"lastVersionId": "latest-snapshot"}}, "selectedProfile": "Saved"})",
       "java"},
      {R"({"profiles": {"Other": {"lastVersionId": "1.8.9"}}, "selectedProfile": "Saved"})", "Saved"},
      {R"( {"selectedProfile": ""} )", ""},
      {R"({"selectedProfile": 5})", "java"},
      {R"({"selectedProfile": null})", "java"},
      {R"({"selectedProfile": {}})", "java"},
      {R"({"selectedProfile": []})", "java"},
      {R"({"SelectedProfile": "abc"})", "java"},
      {R"([{"selectedProfile": "abc"}])", "java"},
      {R"({"selectedProfile": "abc"} x)", "java"},
      {"", "java"},
      {"\xEF\xBB\xBF{\"selectedProfile\": \"abc\"}", "java"},
  };
  for (const auto& [file, version] : cases) EXPECT_EQ(ql::minecraft_profile_version(file), version) << file;
}

// The folders under Roaming exist from the start but can't be reached until APPDATA is set, so the
// first scan shows just what LOCALAPPDATA leads to.
TEST(MinecraftScan, WhatEachVariableGates) {
  qw::FakeWindowsSide fake;
  fake.environment->set("LOCALAPPDATA", R"(C:\Local)");
  fake.files->add_directory(R"(C:\Roaming\.minecraft)");
  fake.files->add_directory(R"(C:\Roaming\PrismLauncher)");
  fake.files->add_directory(R"(C:\Roaming\CurseForge)");
  // Nothing follows the underscore: the beginning of the package name is enough for a match.
  fake.files->add_directory(R"(C:\Local\Packages\Microsoft.MinecraftUWP_)");
  fake.files->add_directory(R"(C:\Local\gdlauncher_next)");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("minecraft", {fake.side()})),
            (Names{"minecraft:bedrock", "minecraft:gdlauncher"}))
      << "APPDATA unset";
  fake.environment->set("APPDATA", R"(C:\Roaming)");
  // The directory has to go before a file can take its name. With a file there, no
  // launcher_profiles.json can lie below it, which is why the version is expected to be "java".
  fake.files->remove(R"(C:\Roaming\.minecraft)");
  fake.files->add_file(R"(C:\Roaming\.minecraft)", "a file");
  const auto games = quorlane::testing::row_scan("minecraft", {fake.side()});
  EXPECT_EQ(ids_of(games),
            (Names{"minecraft:java", "minecraft:bedrock", "minecraft:prism", "minecraft:gdlauncher"}))
      << "a file named .minecraft counts; CurseForge needs its Minecraft folder";
  EXPECT_EQ(games[0].version, "java");
  // No launcher is installed in the fake, so the path stays unset, but the launch command does not
  // depend on it.
  EXPECT_FALSE(games[0].executable_path);
  EXPECT_EQ(games[0].launch_command, "minecraft://");
}

}  // namespace
