/*
 * Checks how Xbox games are found from two sources that end in one list: the packages that
 * PowerShell reports as JSON, then the folders inside XboxGames on the drives. XboxScan joins a
 * Wine prefix with a fake package source; a test writes files, sets the answer, scans, and reads
 * the rows and the captured log. The helpers make manifests, game configurations and JSON
 * elements. The last tests call the attribute search, the PowerShell quoting and the two folder
 * walkers on their own.
 */
#include "detection/launchers/xbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_app_packages.hpp"
#include "platform/fake/fake_files.hpp"
#include "platform/fake/recording_sinks.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

constexpr const char* kWindowsApps = R"(C:\Program Files\WindowsApps\)";

// A package manifest as the Store installs it: the display name and the
// logos are attributes of the application's visual elements.
std::string appx_manifest(std::string_view display_name, std::string_view executable,
                          std::string_view logos = R"(Square150x150Logo="Assets\Square150x150Logo.png" )"
                                                   R"(Square44x44Logo="Assets\Square44x44Logo.png")") {
  // The DisplayName element holds other text than the attribute, so a reader that took the element
  // would show up as a wrong name. The Application Id, App, is also the part after ! in the
  // expected launch command.
  return R"(<?xml version="1.0" encoding="utf-8"?>
<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10"
         xmlns:uap="http://schemas.microsoft.com/appx/manifest/uap/windows10" IgnorableNamespaces="uap">
  <Identity Name="Contoso.Puzzle" Publisher="CN=Contoso" Version="1.2.3.0" ProcessorArchitecture="x64" />
  <Properties>
    <DisplayName>ignored element text</DisplayName>
    <PublisherDisplayName>Contoso</PublisherDisplayName>
  </Properties>
  <Applications>
    <Application Id="App" Executable=")" +
         std::string(executable) + R"(" EntryPoint="Windows.FullTrustApplication">
      <uap:VisualElements DisplayName=")" +
         std::string(display_name) + "\" " + std::string(logos) +
         R"( Description="A game" BackgroundColor="transparent" />
    </Application>
  </Applications>
</Package>
)";
}

// The configuration file of a game built for the Xbox app.
constexpr const char* kGameConfig = R"(<?xml version="1.0" encoding="utf-8"?>
<Game configVersion="1">
  <Identity Name="Microsoft.Halo" Publisher="CN=Microsoft Corporation, O=Microsoft Corporation" Version="1.0.0.0"/>
  <ExecutableList>
    <Executable Name="halo.exe" Id="Game" TargetDeviceFamily="PC"/>
  </ExecutableList>
  <ShellVisuals DefaultDisplayName="Halo" PublisherDisplayName="Microsoft Studios" Square150x150Logo="Logo.png"/>
</Game>
)";

// A file of `bytes` bytes without writing them (a sparse file).
void sized_file(const quorlane::testing::LauncherPrefix& prefix, std::string_view path,
                std::uintmax_t bytes) {
  // The file has to exist first: resize_file fails on a missing path.
  prefix.write(path, "");
  std::filesystem::resize_file(prefix.host(path), bytes);
}

// One element of Get-AppxPackage's JSON.
std::string package(std::string_view name, std::string_view family, std::string_view location,
                    std::string_view publisher_id = "\"8wekyb3d8bbwe\"") {
  // JSON needs each backslash doubled. Only the location is escaped, so the names must not hold a
  // backslash or a double quote.
  std::string json_location;
  for (const char c : location) {
    if (c == '\\') json_location.push_back('\\');
    json_location.push_back(c);
  }
  // publisher_id goes in as raw JSON, so the caller can pass a quoted text, an empty one or null.
  // PackageFullName gets the same ending for every package, whatever the family.
  return R"({"Name":")" + std::string(name) + R"(","PackageFullName":")" + std::string(name) +
         R"(_1.2.3.0_x64__8wekyb3d8bbwe","PackageFamilyName":")" + std::string(family) +
         R"(","InstallLocation":")" + json_location + R"(","Publisher":"CN=Someone","PublisherId":)" +
         std::string(publisher_id) + R"(,"Version":"1.2.3.0"})";
}

// scan() builds a new side over packages_ each time, so a test must set the answer before the
// call. log_ exists before the test body runs and collects what the scan logs.
class XboxScan : public ::testing::Test {
 protected:
  std::vector<qp::KnownGame> scan() {
    return quorlane::testing::row_scan("xbox", {prefix_.side().with_app_packages(packages_)});
  }
  quorlane::testing::LauncherPrefix prefix_;
  std::shared_ptr<qw::FakeAppPackages> packages_ = std::make_shared<qw::FakeAppPackages>();
  quorlane::platform::fake::CapturedLog log_;
};

TEST_F(XboxScan, PackagesThatAreGamesThenTheXboxGamesFoldersThroughRealWine) {
  const std::string apps = kWindowsApps;
  // A Store game: manifest, logos, more than 200 MiB.
  const std::string puzzle = apps + "Contoso.Puzzle_1.2.3.0_x64__r2d9k";
  prefix_.write(puzzle + R"(\AppxManifest.xml)", appx_manifest("Contoso Puzzle", R"(bin\Puzzle.exe)"));
  prefix_.write(puzzle + R"(\Assets\Square150x150Logo.png)", "png");
  prefix_.exe(puzzle + R"(\bin\Puzzle.exe)");
  prefix_.exe(puzzle + R"(\Redist\vc.exe)");
  // 200 MiB is 200 * 1024 * 1024 = 209'715'200 bytes, so this file alone is one byte over the
  // limit.
  sized_file(prefix_, puzzle + R"(\data\level.pak)", 209'715'201);
  // An Xbox app game in an XboxGames folder, with the Microsoft family name.
  const std::string halo = R"(D:\XboxGames\Halo\Content)";
  prefix_.write(halo + R"(\MicrosoftGame.Config)", kGameConfig);
  prefix_.write(halo + R"(\appxmanifest.xml)", appx_manifest("ms-resource:AppDisplayName", "halo.exe", ""));
  prefix_.exe(halo + R"(\halo.exe)");
  // A Microsoft package in WindowsApps with a game configuration.
  const std::string fancy = apps + "Microsoft.Fancy_1.0.0.0_x64__8wekyb3d8bbwe";
  prefix_.write(fancy + R"(\MicrosoftGame.Config)", kGameConfig);
  // Packages the filter drops.
  const std::string gaming = apps + "Microsoft.GamingApp_2.0.0.0_x64__8wekyb3d8bbwe";
  // Same family suffix, parent folder and configuration as Fancy, which is kept, so the package's
  // name is what drops this one. The tool in the next line has the configuration too, but lies
  // outside WindowsApps.
  prefix_.write(gaming + R"(\MicrosoftGame.Config)", kGameConfig);
  prefix_.write(R"(C:\Program Files\Microsoft Tool\MicrosoftGame.Config)", kGameConfig);
  const std::string web = apps + "Contoso.Web_1.0.0.0_x64__r2d9k";
  prefix_.write(web + R"(\AppxManifest.xml)", appx_manifest("Web", "WWAHost.exe"));
  // Well over 200 MiB, so the size is not what drops the web package; its manifest names
  // WWAHost.exe, the Windows host for packaged web apps.
  sized_file(prefix_, web + R"(\big.bin)", 300'000'000);
  const std::string exact = apps + "Contoso.Exact_1.0.0.0_x64__r2d9k";
  prefix_.write(exact + R"(\AppxManifest.xml)", appx_manifest("Exact", "e.exe"));
  // Manifest and big.bin together come to exactly 209'715'200 bytes, which is not enough: the size
  // must be above the limit. The arguments must stay equal to those that wrote the manifest, or
  // the sum is off.
  sized_file(prefix_, exact + R"(\big.bin)", 209'715'200 - appx_manifest("Exact", "e.exe").size());
  // Folders of XboxGames: one the Halo package covers, one without Content.
  prefix_.folder(R"(D:\XboxGames\Some Game)");
  prefix_.exe(R"(C:\XboxGames\Minecraft Launcher\Content\Minecraft.exe)");
  prefix_.write(R"(C:\XboxGames\loose.txt)", "not a folder");

  // The last four elements have no usable location or are no object; they are passed over without
  // losing the rest of the answer. Contoso.Again names the Puzzle folder in small letters, so
  // paths have to be compared without regard to case.
  packages_->answer(
      "[" + package("Contoso.Puzzle", "Contoso.Puzzle_r2d9k", puzzle, "\"\"") + "," +
      package("Microsoft.Halo", "Microsoft.Halo_8wekyb3d8bbwe", halo, "null") + "," +
      package("Microsoft.Fancy", "Microsoft.Fancy_8wekyb3d8bbwe", fancy) + "," +
      package("Microsoft.GamingApp", "Microsoft.GamingApp_8wekyb3d8bbwe", gaming) + "," +
      package("Microsoft.Tool", "Microsoft.Tool_8wekyb3d8bbwe", R"(C:\Program Files\Microsoft Tool)") + "," +
      package("Contoso.Web", "Contoso.Web_r2d9k", web) + "," +
      package("Contoso.Exact", "Contoso.Exact_r2d9k", exact) + "," +
      package("Contoso.Again", "Contoso.Again_r2d9k",
              "c:\\program files\\windowsapps\\contoso.puzzle_1.2.3.0_x64__r2d9k") +
      R"(,{"Name":"NoLocation","InstallLocation":null},{"Name":"Empty","InstallLocation":""},)"
      R"({"Name":"Number","InstallLocation":5},"not an object"])");

  const auto games = scan();
  ASSERT_EQ(ids_of(games),
            (Names{"xbox:contoso-puzzle-r2d9k", "xbox:microsoft-halo-8wekyb3d8bbwe",
                   "xbox:microsoft-fancy-8wekyb3d8bbwe", "xbox:minecraft-launcher", "xbox:some-game"}))
      << "a package at the same folder in other letters is a repeat; Halo's folder is covered by its package";
  EXPECT_TRUE(log_.lines().empty());

  const qp::KnownGame& game = games[0];
  EXPECT_EQ(game.name, "Contoso Puzzle");
  EXPECT_EQ(game.process_names, Names{"Puzzle.exe"}) << "Redist is not entered";
  EXPECT_EQ(game.executable_path, puzzle + R"(\bin\Puzzle.exe)") << "the manifest's executable";
  EXPECT_EQ(game.install_dir, puzzle);
  // A file URL with slashes for backslashes; the blank in "Program Files" stays as it is, not
  // percent-encoded.
  EXPECT_EQ(game.icon_url,
            "file:///C:/Program Files/WindowsApps/Contoso.Puzzle_1.2.3.0_x64__r2d9k/Assets/"
            "Square150x150Logo.png");
  std::uintmax_t files_size = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(prefix_.host(puzzle))) {
    if (file.is_regular_file()) files_size += file.file_size();
  }
  EXPECT_EQ(game.install_size_bytes, files_size)
      << "the sizes the listings report, without reading the files";
  EXPECT_EQ(game.version, "1.2.3.0");
  // An empty PublisherId is kept as an empty id, while null, as for Halo, leaves the key out.
  EXPECT_EQ(game.external_ids, (std::map<std::string, std::string>{
                                   {"packageFullName", "Contoso.Puzzle_1.2.3.0_x64__8wekyb3d8bbwe"},
                                   {"packageFamilyName", "Contoso.Puzzle_r2d9k"},
                                   {"publisherId", ""}}));
  EXPECT_EQ(game.launch_command, R"(explorer.exe shell:AppsFolder\Contoso.Puzzle_r2d9k!App)");
  EXPECT_EQ(game.uninstall_command,
            "powershell -NoProfile -Command Get-AppxPackage -Name 'Contoso.Puzzle' | Remove-AppxPackage");
  EXPECT_EQ(game.icon_color, qp::icon_color_for(game.id));
  EXPECT_EQ(game.source, "xbox");
  EXPECT_FLOAT_EQ(game.confidence, 0.6F);

  const qp::KnownGame& halo_game = games[1];
  EXPECT_EQ(halo_game.name, "Microsoft.Halo") << "a resource reference is no name";
  EXPECT_FALSE(halo_game.icon_url) << "no logo attribute";
  EXPECT_FALSE(halo_game.external_ids.contains("publisherId")) << "a null PublisherId";
  EXPECT_EQ(halo_game.executable_path, halo + R"(\halo.exe)");

  EXPECT_EQ(games[2].name, "Microsoft.Fancy") << "no manifest";
  EXPECT_TRUE(games[2].process_names.empty());
  EXPECT_FALSE(games[2].executable_path);

  const qp::KnownGame& launcher = games[3];
  EXPECT_EQ(launcher.install_dir, R"(C:\XboxGames\Minecraft Launcher\Content)");
  EXPECT_EQ(launcher.executable_path, R"(C:\XboxGames\Minecraft Launcher\Content\Minecraft.exe)");
  // A folder game has no package behind it, so the outer folder's name is its only external id and
  // there are no package commands.
  EXPECT_EQ(launcher.external_ids, (std::map<std::string, std::string>{{"xboxTitle", "Minecraft Launcher"}}));
  EXPECT_FALSE(launcher.launch_command || launcher.uninstall_command);
  const qp::KnownGame& some = games[4];
  EXPECT_EQ(some.install_dir, R"(D:\XboxGames\Some Game)");
  EXPECT_TRUE(some.process_names.empty());
  EXPECT_FALSE(some.executable_path);
}

TEST_F(XboxScan, FailedQueriesLeaveTheFoldersAndOneLine) {
  prefix_.exe(R"(C:\XboxGames\Racer\Racer.exe)");
  struct Case {
    std::optional<std::string> error;
    std::string output;
    std::uint32_t exit_code;
    Names lines;
  };
  // A query that cannot start and one that ends with a code other than 0 each log one line, even
  // when the output is a valid "[]". Code 1 is written in decimal, 0x80070005 in hex. With code 0,
  // output without a usable package is passed over in silence. Racer is found in every case.
  const Case cases[] = {
      {"program not found (os error 2)",
       "",
       0,
       {"[detection][xbox] powershell enumerate failed: program not found (os error 2)"}},
      {std::nullopt, "[]", 1, {"[detection][xbox] Get-AppxPackage exited exit code: 1"}},
      {std::nullopt, "", 0x80070005U, {"[detection][xbox] Get-AppxPackage exited exit code: 0x80070005"}},
      {std::nullopt, "[]", 0, {}},
      {std::nullopt, "", 0, {}},
      {std::nullopt, "null", 0, {}},
      {std::nullopt, "\"text\"", 0, {}},
      {std::nullopt, "[{\"Name\":\"x\"}] trailing", 0, {}},
  };
  for (const Case& c : cases) {
    log_.clear();
    if (c.error) {
      packages_->fail(*c.error);
    } else {
      packages_->answer(c.output, c.exit_code);
    }
    EXPECT_EQ(ids_of(scan()), Names{"xbox:racer"}) << c.output;
    EXPECT_EQ(log_.lines(), c.lines) << c.output;
  }
  log_.clear();
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("xbox", {prefix_.side()})), Names{"xbox:racer"});
  EXPECT_TRUE(log_.lines().empty()) << "the Wine side has no packages and says nothing";
}

TEST_F(XboxScan, OneObjectIsOnePackageAndItsLogoByTheFirstAttributeEndingSo) {
  const std::string location = R"(C:\Games\Pkg\)";
  prefix_.write(location + "AppxManifest.xml",
                appx_manifest(" Solo  ", R"(bin\game.exe)", R"(Square44x44Logo="Assets\Small.png")"));
  prefix_.write(location + R"(Assets\Small.png)", "png");
  prefix_.exe(location + R"(bin\game.exe)");
  // The package is tiny and cannot pass by its size, so the configuration has to make it a game.
  prefix_.write(location + "MicrosoftGame.Config", kGameConfig);
  // A bare object, not an array: PowerShell's ConvertTo-Json writes a single piped item that way.
  // The quote in the name has to be doubled in the uninstall command.
  packages_->answer(package("O'Brien.Solo", "", location));
  const auto games = scan();
  ASSERT_EQ(ids_of(games), Names{"xbox:"}) << "an empty family name";
  EXPECT_EQ(games[0].name, "Solo") << "trimmed";
  EXPECT_EQ(games[0].icon_url, "file:///C:/Games/Pkg/Assets/Small.png");
  EXPECT_EQ(games[0].executable_path, R"(C:\Games\Pkg\bin\game.exe)");
  EXPECT_EQ(games[0].install_dir, R"(C:\Games\Pkg)") << "in the catalogue's path form";
  EXPECT_EQ(games[0].uninstall_command,
            "powershell -NoProfile -Command Get-AppxPackage -Name 'O''Brien.Solo' | Remove-AppxPackage");
}

// The search is for plain text, not parsed XML: DisplayName=" also matches the end of
// DefaultDisplayName=", so First wins. The equals sign and the double quote must follow the name
// at once, in the same letter case. Entities are decoded, numeric ones too; blanks are trimmed,
// and a value with nothing left counts as none.
TEST(XmlAttributeValue, TheFirstNeedleAnywhere) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(<a DefaultDisplayName="First" DisplayName="Second"/>)", "First"},
      {R"(<a DisplayName=" Forza &amp; Co &#x2122; "/>)", "Forza & Co \u2122"},
      {R"(<a DisplayName="  "/>)", std::nullopt},
      {R"(<a DisplayName='single'/>)", std::nullopt},
      {R"(<a DisplayName = "spaced"/>)", std::nullopt},
      {R"(<a displayname="lower"/>)", std::nullopt},
      {R"(<a DisplayName="open)", std::nullopt},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(ql::xml_attribute_value(text, "DisplayName"), value) << text;
}

// PowerShell ends a single-quoted text at U+2018 to U+201B as well as at the plain quote, so each
// of them is doubled with itself; a lone one would close the text early and leave the rest outside
// it. U+201C is a double quote mark and stays single.
TEST(PowershellQuoting, EveryQuoteThatPowershellTakesForOne) {
  EXPECT_EQ(ql::powershell_single_quoted("plain"), "plain");
  EXPECT_EQ(ql::powershell_single_quoted("a'b"), "a''b");
  EXPECT_EQ(ql::powershell_single_quoted("x\u2019; Remove-Item C:\\ -Recurse; \u2018"),
            "x\u2019\u2019; Remove-Item C:\\ -Recurse; \u2018\u2018");
  EXPECT_EQ(ql::powershell_single_quoted("\u201A\u201B\u201C"), "\u201A\u201A\u201B\u201B\u201C");
}

TEST(XboxWalkers, SizesWithoutLinksAndExecutablesByTheirOwnRules) {
  qw::FakeFileSystem files;
  files.add_file(R"(C:\p\a.bin)", "12345");
  files.add_file(R"(C:\p\big.bin)");
  files.set_size(R"(C:\p\big.bin)", 5ULL << 30);
  files.add_file(R"(C:\p\x\y\z\deep.bin)", "1");
  files.add_file(R"(C:\p\x\y\z\w\deeper.bin)", "1");
  files.add_link(R"(C:\p\link)", R"(C:\elsewhere)");
  files.add_file(R"(C:\elsewhere\e.bin)", "1234567");
  files.add_reparse_file(R"(C:\p\cloud.bin)", 0x9000001A, 100);
  std::uint64_t total = 0;
  // C:\p is level one and z level four, so deep.bin counts and deeper.bin in w does not. a.bin
  // gives 5, big.bin 5 GiB, deep.bin 1 and cloud.bin 100, which counts although it is a reparse
  // file.
  ql::package_dir_size(files, R"(C:\p)", 4, total);
  EXPECT_EQ(total, 5 + (5ULL << 30) + 1 + 100) << "four levels; the link neither counted nor entered";
  // The walk adds to what total already holds. From 3 below the maximum, the 5 bytes of a.bin
  // would wrap round to 1; the sum stops at the maximum instead.
  total = std::numeric_limits<std::uint64_t>::max() - 3;
  ql::package_dir_size(files, R"(C:\p)", 1, total);
  EXPECT_EQ(total, std::numeric_limits<std::uint64_t>::max());
  total = 7;
  // Depth 0 adds nothing, nor does a path that is a file.
  ql::package_dir_size(files, R"(C:\p)", 0, total);
  ql::package_dir_size(files, R"(C:\p\a.bin)", 4, total);
  EXPECT_EQ(total, 7U);

  qw::FakeFileSystem game;
  for (const char* path : {R"(C:\g\Game.EXE)", R"(C:\g\GameCrashReporter.exe)", R"(C:\g\unins000.exe)",
                           R"(C:\g\Setup.exe)", R"(C:\g\vc_redist.x64.exe)", R"(C:\g\Tools\t.exe)",
                           R"(C:\g\redist2\r.exe)", R"(C:\g\DirectX\d.exe)", R"(C:\g\a\b\c\deep.exe)"}) {
    game.add_file(path, "MZ");
  }
  game.add_directory(R"(C:\g\Launcher.exe)");
  game.add_link(R"(C:\g\loop)", R"(C:\g)");
  std::vector<std::string> names;
  // Links are followed here, unlike in the size walk, and folders are entered where they stand in
  // name order, so Game.EXE comes three times through loop before anything after it. The innermost
  // round has no level left for redist2 and Tools and adds only vc_redist.x64.exe; the outer two
  // then add r.exe, t.exe and vc_redist.x64.exe each.
  ql::find_xbox_executables(game, R"(C:\g)", 3, names);
  // C:\g, then through the loop C:\g two more times, one level less each.
  EXPECT_EQ(names, (Names{"Game.EXE", "Game.EXE", "Game.EXE", "vc_redist.x64.exe", "r.exe", "t.exe",
                          "vc_redist.x64.exe", "r.exe", "t.exe", "vc_redist.x64.exe"}))
      << "vc_redist.x64.exe and Tools are this finder's; DirectX is not; the loop ends with the depth";
}

}  // namespace
