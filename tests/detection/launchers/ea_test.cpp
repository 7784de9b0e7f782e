/*
 * Runs the EA detection both as whole scans of the "ea" row over a LauncherPrefix and through
 * direct calls of its parts. A .mfst file's form-encoded text becomes an offer id and a still
 * encoded install path; the path is then decoded to a folder, which gives the title and the
 * program names. Records from manifests come first, those from uninstall entries after them. Files
 * must be in place before row_scan runs, and id lists are compared in order, so a change in walk
 * order fails these tests too.
 */
#include "detection/launchers/ea.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_files.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

// Scanned before kOriginRoot: the two-root test expects this root's manifest ahead of Night
// Racer's.
constexpr const char* kEaRoot = R"(C:\ProgramData\Electronic Arts\EA Services\Local Content)";
constexpr const char* kOriginRoot = R"(C:\ProgramData\Origin\LocalContent)";

// The install data file as the EA app leaves it: the titles inside a
// gameTitles element.
constexpr const char* kInstallerData =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DiPManifest version=\"4.0\">\n"
    "  <gameTitles>\n    <gameTitle locale=\"en_US\">  Battle Racer &amp; Friends  </gameTitle>\n"
    "    <gameTitle locale=\"de_DE\">Kampfrenner</gameTitle>\n  </gameTitles>\n</DiPManifest>\n";

// The files as the EA app writes them: a manifest that gives
// dipInstallPath twice (in two letter cases) among its state keys, and the
// titles of installerdata.xml.
TEST(EaScan, TheFilesAsTheEaAppWritesThemThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  // %3a is ':' and %5c is '\', so both spellings of the key give C:\Program Files\EA Games\Apex\.
  // The record's install_dir has no closing backslash, which is why apex is written without one.
  prefix.write(std::string(kEaRoot) + R"(\Origin.OFR.50.0002694\Origin.OFR.50.0002694.mfst)",
               "?currentstate=kReadyToStart&dipinstallpath=C%3a%5cProgram%20Files%5cEA%20Games%5cApex%5c"
               "&dipInstallPath=C%3a%5cProgram%20Files%5cEA%20Games%5cApex%5c&id=Origin.OFR.50.0002694"
               "&previousstate=kCompleted&ddinstallalreadycompleted=1&installerchanged=0&repairstate="
               "&totalbytes=84215302144&version=1.0.0.1");
  const std::string apex = R"(C:\Program Files\EA Games\Apex)";
  prefix.write(
      apex + R"(\__Installer\installerdata.xml)",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<DiPManifest version=\"4.0\">\r\n"
      "  <buildMetaData>\r\n    <featureFlags autoUpdateEnabled=\"1\"/>\r\n  </buildMetaData>\r\n"
      "  <gameTitles>\r\n    <gameTitle locale=\"en_US\">Apex Legends</gameTitle>\r\n"
      "    <gameTitle locale=\"fr_FR\">Apex Legends</gameTitle>\r\n  </gameTitles>\r\n</DiPManifest>\r\n");
  // The folder holds the anti-cheat launcher, listed before the game.
  prefix.exe(apex + R"(\EasyAntiCheat_launcher.exe)");
  prefix.exe(apex + R"(\r5apex.exe)");

  const auto games = quorlane::testing::row_scan("ea", {prefix.side()});
  ASSERT_EQ(ids_of(games), (Names{"ea:Origin.OFR.50.0002694"}));
  EXPECT_EQ(games[0].name, "Apex Legends");
  EXPECT_EQ(games[0].install_dir, apex);
  // The anti-cheat program is passed over although it is listed first. The word launcher alone
  // does not rule a program out: InstallFolderFallbacks keeps Launcher.exe.
  EXPECT_EQ(games[0].process_names, Names{"r5apex.exe"});
  EXPECT_EQ(games[0].executable_path, apex + R"(\r5apex.exe)");
  EXPECT_EQ(games[0].launch_command, "origin2://library/open/Origin.OFR.50.0002694");
}

TEST(EaScan, ManifestsOfBothRootsThenTheUninstallEntriesThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string ea = kEaRoot;
  prefix.write(ea + R"(\Battle Racer\Origin.OFR.50.0001.mfst)",
               "?dipInstallPath=C%3a%5cProgram+Files%5cEA+Games%5cBattle+Racer%5c&id=Origin.OFR.50.0001"
               "&currentstate=kReadyToStart\n");
  // Neither this file nor the next gives a record: these bytes are not valid UTF-8, and the .mfst
  // extension is matched with its case, so .MFST is not taken.
  prefix.write(ea + R"(\Battle Racer\broken.mfst)", "id=\xff\xfe");
  prefix.write(ea + R"(\Battle Racer\notes.MFST)", "id=UPPER");
  const std::string game = R"(C:\Program Files\EA Games\Battle Racer)";
  prefix.write(game + R"(\__Installer\installerdata.xml)", kInstallerData);
  // The manifest's program search skips the __Installer folder, while the uninstall entry's search
  // goes into it. This one file therefore shows up in games[2] but not in games[0].
  prefix.exe(game + R"(\__Installer\Touchup.exe)");
  prefix.exe(game + R"(\BattleRacer.exe)");
  prefix.exe(game + R"(\Support\EAAntiCheat.exe)");
  // A link back to the root the walk started from.
  fs::create_directory_symlink(prefix.host(kEaRoot), prefix.host(ea + R"(\Battle Racer\Loop)"));
  // Only the path is decoded, to D:\Origin Games\Night Racer with each '+' read as a space. The id
  // keeps its %3a in the record's id and in the launch command.
  prefix.write(std::string(kOriginRoot) + R"(\Night Racer\OFB-EAST_1234.mfst)",
               "id=OFB-EAST%3a1234&dipinstallpath=D%3a%5cOrigin+Games%5cNight+Racer");
  prefix.exe(R"(D:\Origin Games\Night Racer\Night.exe)");

  const auto games = quorlane::testing::row_scan("ea", {prefix.side()});
  EXPECT_EQ(ids_of(games), (Names{"ea:Origin.OFR.50.0001", "ea:OFB-EAST%3a1234", "ea:battle-racer"}))
      << "each manifest once, the loop not walked again; the uninstall entry of the same game has its own id";

  const qp::KnownGame& battle = games[0];
  EXPECT_EQ(battle.name, "Battle Racer & Friends");
  EXPECT_EQ(battle.install_dir, R"(C:\Program Files\EA Games\Battle Racer)")
      << "in the catalogue's path form";
  EXPECT_EQ(battle.process_names, (Names{"BattleRacer.exe"}));
  EXPECT_EQ(battle.executable_path, R"(C:\Program Files\EA Games\Battle Racer\BattleRacer.exe)");
  EXPECT_EQ(battle.launch_command, "origin2://library/open/Origin.OFR.50.0001");
  EXPECT_EQ(battle.uninstall_command, "origin2://game/uninstall?offerId=Origin.OFR.50.0001");
  EXPECT_EQ(battle.repair_command, "origin2://game/repair?offerId=Origin.OFR.50.0001");
  EXPECT_EQ(battle.external_ids, (std::map<std::string, std::string>{{"eaOfferId", "Origin.OFR.50.0001"}}));
  // The colour comes from the whole id with its "ea:" prefix, not from the bare offer id.
  EXPECT_EQ(battle.icon_color, qp::icon_color_for("ea:Origin.OFR.50.0001"));
  EXPECT_EQ(battle.source, "ea");
  EXPECT_FLOAT_EQ(battle.confidence, 0.6F);

  EXPECT_EQ(games[1].name, "Night Racer") << "no install data: the folder's name";
  EXPECT_EQ(games[1].launch_command, "origin2://library/open/OFB-EAST%3a1234")
      << "the offer id is not decoded";
  EXPECT_EQ(games[2].process_names, (Names{"BattleRacer.exe", "Touchup.exe"}))
      << "the uninstall entry searches with its own lists";

  // Nothing writes a manifest here, yet the uninstall entry that LauncherPrefix brings along still
  // gives its game.
  const quorlane::testing::LauncherPrefix without_roots;
  without_roots.exe(game + R"(\BattleRacer.exe)");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("ea", {without_roots.side()})), (Names{"ea:battle-racer"}));
}

TEST(EaManifest, TheFormEncodedRule) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
    // Kept percent-encoded by the parser. An absent key gives nullopt and a key with no value
    // gives "", two states that lead to different install folders later on.
    std::optional<std::string> install_path = {};
  };
  // Outer whitespace and leading '?' marks go first, then the text is split at '&' and each pair
  // at its first '='. So "id=a=b&x" gives id "a=b", and "x" counts for nothing. Keys match in
  // either letter case and the last of two equal keys stands. An empty or missing id, or one that
  // is not UTF-8, means no manifest at all.
  const Case cases[] = {
      {"?id=ABC&dipinstallpath=C%3a%5cGames%5cFoo%5c", "ABC", "C%3a%5cGames%5cFoo%5c"},
      {"  \n??id=ABC\n", "ABC"},
      {"ID=Caps", "Caps"},
      {"id=first&id=second", "second"},
      {"id=a=b&x", "a=b"},
      {"id=&dipinstallpath=C%3a", std::nullopt},
      {"dipinstallpath=C%3a", std::nullopt},
      {"\xEF\xBB\xBF?id=ABC", std::nullopt},  // the byte-order mark is part of the first key
      {"id=ABC&DipInstallPath=", "ABC", ""},
      {"id=\xC3", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto manifest = ql::parse_ea_manifest(c.text);
    ASSERT_EQ(manifest.has_value(), c.id.has_value()) << c.text;
    if (!manifest) continue;
    EXPECT_EQ(manifest->offer_id, *c.id) << c.text;
    EXPECT_EQ(manifest->install_path, c.install_path) << c.text;
  }
}

TEST(EaManifest, PercentDecodingAndTitles) {
  // '+' becomes a space and %2B a '+' that is not turned again, so "A+B%2BC" reads "A B+C". An
  // escape cut short by the end of the text stays as written, but two characters that are not both
  // hex digits fail the whole text. So does a result that is not UTF-8, such as the lone byte FF.
  const std::pair<const char*, std::optional<std::string>> decoded[] = {
      {"C%3a%5cGames%5cFoo%5c", R"(C:\Games\Foo\)"},
      {"A+B%2BC", "A B+C"},
      {"ends%4", "ends%4"},
      {"ends%", "ends%"},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%FF", std::nullopt},
      {"", ""},
  };
  for (const auto& [text, expected] : decoded) EXPECT_EQ(ql::percent_decode(text), expected) << text;

  // The first gameTitle element counts, matched by its exact name and case, so gameTitles and
  // gameTitleX do not open one. A blank or unclosed title gives nullopt. &#233; and &#xE9; are the
  // same letter in decimal and hex; &#x110000; is one past the last Unicode code point and stays
  // as text, as does &#0;.
  const std::pair<const char*, std::optional<std::string>> titles[] = {
      // The title as it reads: entities and character references replaced,
      // a stray '&' and an unknown entity kept.
      {"<gameTitle lang=\"en\">  A &amp; B  </gameTitle>", "A & B"},
      {kInstallerData, "Battle Racer & Friends"},
      {"<gameTitle>&lt;Q&gt; &quot;R&apos;s&quot; &#233;t&#xE9; &#x110000; &#0; &#; AT&T &nbsp;</gameTitle>",
       "<Q> \"R's\" \u00e9t\u00e9 &#x110000; &#0; &#; AT&T &nbsp;"},
      {"<gameTitle>   </gameTitle>", std::nullopt},
      {"<gametitle>Lower</gametitle>", std::nullopt},
      {"<gameTitle>Open", std::nullopt},
      {"<gameTitle>One</gameTitle><gameTitle>Two</gameTitle>", "One"},
      {"<gameTitles><gameTitleX>x</gameTitle>", std::nullopt},
  };
  for (const auto& [text, expected] : titles) EXPECT_EQ(ql::ea_install_title(text), expected) << text;
}

TEST(EaManifest, InstallFolderFallbacks) {
  qw::FakeFileSystem files;
  files.add_file(R"(C:\Root\direct.mfst)", "id=Direct");
  files.add_file(R"(C:\Root\Game\bad.mfst)", "id=Bad&dipinstallpath=%zz");
  files.add_file(R"(C:\Root\Game\empty.mfst)", "id=Empty&dipinstallpath=");
  files.add_file(R"(C:\Root\Game\gone.mfst)", "id=Gone&dipinstallpath=C%3a%5cGone%5c");
  files.add_file(R"(C:\Root\Game\root.mfst)", "id=AtRoot&dipinstallpath=C%3a%5c");
  files.add_file(R"(C:\x.mfst)", "id=Top");
  // Setup.exe is there to be left out: it lies beside the other two but is missing from the
  // expected names.
  for (const char* exe : {R"(C:\Root\Game.exe)", R"(C:\Root\Launcher.exe)", R"(C:\Root\Setup.exe)"}) {
    files.add_file(exe);
  }

  struct Case {
    const char* manifest;
    std::optional<std::string> install_dir;
    std::string name;
    Names exes;
  };
  const Names found = {"Game.exe", "Launcher.exe"};
  const Case cases[] = {
      {R"(C:\Root\direct.mfst)", R"(C:\)", "Direct", found},  // the root's parent; a drive root has no name
      {R"(C:\Root\Game\bad.mfst)", R"(C:\Root)", "Root", found},
      {R"(C:\Root\Game\empty.mfst)", "", "EA \u2014 Empty", {}},
      {R"(C:\Root\Game\gone.mfst)", R"(C:\Gone\)", "EA \u2014 Gone", {}},
      {R"(C:\Root\Game\root.mfst)", R"(C:\)", "AtRoot", found},
      {R"(C:\x.mfst)", std::nullopt, "EA \u2014 Top", {}},
  };
  for (const Case& c : cases) {
    const auto game = ql::ea_manifest_record(files, c.manifest, "ea");
    ASSERT_TRUE(game) << c.manifest;
    EXPECT_EQ(game->install_dir, c.install_dir) << c.manifest;
    EXPECT_EQ(game->name, c.name) << c.manifest;
    EXPECT_EQ(game->process_names, c.exes) << c.manifest;
    EXPECT_EQ(game->executable_path.has_value(), !c.exes.empty()) << c.manifest;
    // The commands need only the offer id, so they are set even when no folder is known.
    EXPECT_TRUE(game->launch_command && game->uninstall_command && game->repair_command) << c.manifest;
  }
}

TEST(EaManifestWalk, BoundedByItsDepthAndRoundLoops) {
  qw::FakeFileSystem files;
  // Manifests at every level from the root's own entries to one below the
  // walk's depth, and a link back to the root.
  std::string folder = R"(C:\Root)";
  // Level 1 lies in C:\Root itself, level 2 in C:\Root\d, and so on. The last round writes one
  // manifest too deep, which must be missing from the result.
  for (unsigned level = 1; level <= ql::kEaManifestDepth + 1; ++level) {
    files.add_file(folder + R"(\level)" + std::to_string(level) + ".mfst", "id=L" + std::to_string(level));
    folder += R"(\d)";
  }
  files.add_link(R"(C:\Root\back)", R"(C:\Root)");
  std::vector<qp::KnownGame> games;
  ql::ea_list_games(files, R"(C:\Root)", "ea", games);
  // Depth first: a folder's records before the entries listed after it.
  Names want;
  // The folder d is listed before the level files, so the deepest manifest comes first. The
  // counter is unsigned: the loop has to end at 1, as a test for >= 0 would always hold.
  for (unsigned level = ql::kEaManifestDepth; level >= 1; --level)
    want.push_back("ea:L" + std::to_string(level));
  EXPECT_EQ(ids_of(games), want);
}

TEST(EaExecutables, ItsOwnFoldersAndWordsAndTheFirstSix) {
  qw::FakeFileSystem files;
  for (const char* exe :
       {R"(C:\G\Game.EXE)", R"(C:\G\GameSetup.exe)", R"(C:\G\CrashHandler.exe)", R"(C:\G\unins000.exe)",
        R"(C:\G\Touchup.exe)", R"(C:\G\Support\s.exe)", R"(C:\G\__Installer\i.exe)",
        R"(C:\G\_CommonRedist\r.exe)", R"(C:\G\Engine\Kept.exe)", R"(C:\G\a\b\c\TooDeep.exe)"}) {
    files.add_file(exe);
  }
  Names names;
  // The start folder counts as the first of the 3 levels, so C:\G\a\b is still searched and
  // C:\G\a\b\c is not. The .exe extension matches in either case and the name keeps its spelling;
  // Engine is entered before Game.EXE is reached, which puts Kept.exe first.
  ql::find_ea_executables(files, R"(C:\G)", 3, names);
  EXPECT_EQ(names, (Names{"Kept.exe", "Game.EXE"}));
}

}  // namespace
