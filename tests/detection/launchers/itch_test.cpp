/*
 * Checks how itch games are found from their folders and from the receipts the itch app leaves in
 * them. The ItchScan tests lay out files in a real Wine prefix, take a side of it and run the
 * "itch" row, so files must be written before the side is scanned. The other tests use in-memory
 * fakes, mostly to call the helpers one by one: reading a receipt, making a title from a folder
 * name, and listing executables. Together they fix the order of trust: a readable receipt first,
 * then what the folder's name and contents tell.
 */
#include "detection/launchers/itch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_files.hpp"
#include "platform/fake/fake_windows_side.hpp"
#include "support/gzip_data.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

// Ends in a backslash so that a folder name can be appended directly; kept as a raw string because
// the escapes would otherwise have to be doubled.
constexpr const char* kApps = R"(C:\users\root\AppData\Roaming\itch\apps\)";

// An install receipt as the itch app leaves it in the game folder's .itch.
constexpr const char* kReceipt = R"({
  "cave": {"id": "abc", "game": {"id": 1234, "title": "Pixel Quest", "classification": "game",
                                 "url": "https://someone.itch.io/pixel-quest"}},
  "upload": {"id": 55, "filename": "pixel-quest-win.zip", "channelName": "windows",
             "build": {"id": 987, "version": "1.4.2", "userVersion": "1.4"}},
  "files": [
    {"name": "UnityCrashHandler64.exe", "size": 1000},
    {"name": "PixelQuest.exe", "size": 500},
    {"name": "PixelQuest_Data/level0", "size": "unknown"},
    {"name": "readme.txt", "size": -3},
    "not an object",
    {"name": "big.bin", "size": 2.5}
  ],
  "installerName": "archive",
  "msiProductCode": ""
})";

// Each folder below stands for one rule of the scan, and the id list checked first shows which of
// them become games. The records are then compared by index, so adding a folder that sorts between
// them shifts the later checks.
TEST(ItchScan, GameFoldersWithAndWithoutReceiptsThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const std::string apps = kApps;
  prefix.write(apps + R"(pixel-quest\.itch\receipt.json)", kReceipt);
  prefix.exe(apps + R"(pixel-quest\PixelQuest.exe)");
  prefix.exe(apps + R"(pixel-quest\UnityCrashHandler64.exe)");
  // An executable that would be listed as a second process name of Pixel Quest if the search
  // entered the receipt's own folder.
  prefix.exe(apps + R"(pixel-quest\.itch\hidden.exe)");
  // This folder has no receipt, so name, id and executable must come from the folder itself. Of
  // its five executables just bin\PixelQuest.exe may remain: two lie in redistributable folders,
  // one is a setup program and one lies three folders down.
  prefix.exe(apps + R"(pixel_quest-demo\bin\PixelQuest.exe)");
  prefix.exe(apps + R"(pixel_quest-demo\Redist\vc.exe)");
  prefix.exe(apps + R"(pixel_quest-demo\_CommonRedist\dx.exe)");
  prefix.exe(apps + R"(pixel_quest-demo\a\b\c\too_deep.exe)");
  prefix.exe(apps + R"(pixel_quest-demo\setup_x64.exe)");
  // The broken receipt.json must not end the search for a receipt; the reader is expected to go on
  // to receipt.json.txt beside it.
  prefix.write(apps + R"(receipt-only\.itch\receipt.json)", "{not json");
  // Here setup.exe is listed first but passed over as an installer, so bin/Launch.EXE is taken.
  // Its forward slash becomes a backslash in the path, and the upper-case extension still counts.
  prefix.write(apps + R"(receipt-only\.itch\receipt.json.txt)",
               R"({"cave": {"id": "c9", "game": {"title": ""}}, "files": [{"name": "setup.exe"},)"
               R"( {"name": "bin/Launch.EXE", "size": 0}]})");
  prefix.exe(apps + R"(receipt-only\bin\Launch.EXE)");
  prefix.write(apps + R"(receipt-gone\.itch\receipt.json)", R"({"files": [{"name": "Gone.exe"}]})");
  prefix.folder(apps + "empty-game");
  // A file directly in apps is not a game folder, and empty-game above has nothing to run; neither
  // may add an id.
  prefix.write(apps + "loose-file.exe", "MZ");
  prefix.write(R"(C:\users\root\itch\apps\second\Second.exe)", "MZ");

  const auto games = quorlane::testing::row_scan("itch", {prefix.side()});
  // The underscore of pixel_quest-demo turns into a hyphen in the id, while the itchSlug checked
  // further down keeps the folder name as it is. This is an ASSERT because the lines after it
  // index into the list.
  ASSERT_EQ(ids_of(games),
            (Names{"itch:pixel-quest", "itch:pixel-quest-demo", "itch:receipt-only", "itch:second"}))
      << "APPDATA's apps first, then USERPROFILE's; a receipt whose executable is not there gives none";

  const qp::KnownGame& quest = games[0];
  EXPECT_EQ(quest.name, "Pixel Quest");
  EXPECT_EQ(quest.process_names, Names{"PixelQuest.exe"})
      << "the crash handler is no game; .itch is not searched";
  EXPECT_EQ(quest.executable_path, apps + R"(pixel-quest\PixelQuest.exe)")
      << "the receipt's first executable that is no crash handler";
  // 1000 + 500. The text "unknown", the negative -3, the fractional 2.5 and the entry that is no
  // object add nothing; counting -3 would give 1497.
  EXPECT_EQ(quest.install_size_bytes, 1500U);
  // Taken from the build's "version"; its "userVersion", 1.4, is passed over.
  EXPECT_EQ(quest.version, "1.4.2");
  EXPECT_EQ(quest.external_ids,
            (std::map<std::string, std::string>{{"itchSlug", "pixel-quest"}, {"itchCaveId", "abc"}}));
  EXPECT_EQ(quest.launch_command, "itch://caves/abc/launch");
  EXPECT_EQ(quest.uninstall_command, "itch://caves/abc/uninstall");
  EXPECT_EQ(quest.icon_color, qp::icon_color_for("itch:pixel-quest"));
  EXPECT_EQ(quest.source, "itch");

  const qp::KnownGame& demo = games[1];
  EXPECT_EQ(demo.name, "Pixel Quest Demo");
  EXPECT_EQ(demo.process_names, Names{"PixelQuest.exe"});
  EXPECT_EQ(demo.executable_path, apps + R"(pixel_quest-demo\bin\PixelQuest.exe)")
      << "the file where it lies";
  EXPECT_EQ(demo.external_ids, (std::map<std::string, std::string>{{"itchSlug", "pixel_quest-demo"}}));
  // Tests whether the optionals hold a value, not what the value is, so a size of 0 would fail
  // here too. Without a receipt these fields must be absent.
  EXPECT_FALSE(demo.launch_command || demo.version || demo.install_size_bytes);

  const qp::KnownGame& only = games[2];
  EXPECT_EQ(only.name, "") << "an empty title is a title";
  EXPECT_EQ(only.process_names, Names{"Launch.EXE"});
  EXPECT_EQ(only.executable_path, apps + R"(receipt-only\bin\Launch.EXE)");
  EXPECT_FALSE(only.install_size_bytes) << "sizes that add up to 0";
  EXPECT_EQ(only.launch_command, "itch://caves/c9/launch");
}

// The receipt as the itch app writes it: gzip-packed, the game at the top
// level, the files as their relative paths, no cave.
TEST(ItchScan, TheItchAppsPackedReceiptThroughRealWine) {
  // One packed receipt and what the scan should make of it. The executable is given relative to
  // the game folder with backslashes, and each case must set it, since the loop creates that file
  // and dereferences the optional without asking.
  struct Case {
    const char* what;
    const char* folder;
    std::string receipt;
    std::string name;
    std::optional<std::string> executable;
  };
  // The cases differ in where the facts come from: the first two take the title from the top-level
  // "game", the last has none and falls back to the folder, odd-one giving "Odd One".
  // bin/x64/Kiln.exe also shows the slashes being turned round.
  const Case cases[] = {
      {"the app's receipt", "ancient-dungeon-vr",
       R"({"game": {"id": 1634521, "title": "Ancient Dungeon VR", "url": "https://erik-nd.itch.io/ancient-dungeon-vr",)"
       R"( "classification": "game", "type": "default", "shortText": "A roguelite dungeon crawler"},)"
       R"( "upload": {"id": 5900001, "filename": "AncientDungeonVR.zip", "type": "default", "storage": "hosted"},)"
       R"( "build": {"id": 800001, "version": 12, "userVersion": "1.0.4"},)"
       R"( "files": ["AncientDungeon_Data/app.info", "AncientDungeon.exe", "UnityPlayer.dll"],)"
       R"( "installerName": "archive", "msiProductCode": ""})",
       "Ancient Dungeon VR", "AncientDungeon.exe"},
      {"an executable in a subfolder", "kiln",
       R"({"game": {"id": 7, "title": "Kiln"}, "files": ["bin/x64/Kiln.exe", "readme.txt"]})", "Kiln",
       R"(bin\x64\Kiln.exe)"},
      {"no game in it", "odd-one", R"({"files": ["Odd.exe"]})", "Odd One", "Odd.exe"},
  };
  for (const Case& c : cases) {
    // A new prefix for each case keeps the folder of one from appearing in the scan of the next,
    // which expects exactly one game.
    quorlane::testing::LauncherPrefix prefix;
    const std::string folder = std::string(kApps) + c.folder;
    prefix.write(folder + R"(\.itch\receipt.json.gz)", quorlane::testing::gzip_data(c.receipt));
    prefix.exe(folder + "\\" + *c.executable);
    const auto games = quorlane::testing::row_scan("itch", {prefix.side()});
    ASSERT_EQ(games.size(), 1U) << c.what;
    const qp::KnownGame& game = games[0];
    EXPECT_EQ(game.name, c.name) << c.what;
    EXPECT_EQ(game.executable_path, folder + "\\" + *c.executable) << c.what;
    EXPECT_EQ(game.external_ids, (std::map<std::string, std::string>{{"itchSlug", c.folder}}))
        << c.what << ": no cave";
    EXPECT_FALSE(game.launch_command || game.uninstall_command) << c.what << ": no launch URL without a cave";
    EXPECT_FALSE(game.install_size_bytes) << c.what << ": the files carry no sizes";
  }
}

// A packed receipt that unpacks past the cap of a manifest (a gzip bomb)
// or is damaged is no receipt: the folder is read as one without it.
TEST(ItchScan, APackedReceiptPastItsCapOrDamagedIsNone) {
  for (const bool damaged : {false, true}) {
    quorlane::testing::LauncherPrefix prefix;
    const std::string folder = std::string(kApps) + "big-game";
    // The damaged pass packs the title "Big Game!", whose exclamation mark tells it apart from the
    // folder's title "Big Game", so a receipt read in spite of the damage would show in the name.
    // The other pass unpacks to 9 MiB of blanks and a final {}, 9437186 bytes of valid JSON, so
    // size is the one ground for refusing it.
    std::string packed =
        quorlane::testing::gzip_data(damaged ? std::string(R"({"game": {"title": "Big Game!"}})")
                                             : std::string(9 * 1024 * 1024, ' ') + "{}");
    // A gzip stream ends in a four-byte CRC-32 and a four-byte length, so the fifth byte from the
    // end belongs to the checksum. The packed data still inflates; just the check at the end can
    // notice the change. XOR with a nonzero value is sure to alter the byte.
    if (damaged) packed[packed.size() - 5] ^= 0x5A;
    prefix.write(folder + R"(\.itch\receipt.json.gz)", packed);
    prefix.exe(folder + R"(\Big.exe)");
    const auto games = quorlane::testing::row_scan("itch", {prefix.side()});
    ASSERT_EQ(games.size(), 1U) << damaged;
    EXPECT_EQ(games[0].name, "Big Game") << "the folder's title";
    EXPECT_EQ(games[0].executable_path, folder + R"(\Big.exe)");
  }
}

// An empty object is a valid receipt, so the search stops at it and the cave "x" in
// receipt.json.txt is never reached. Falling through is for files that can't be read or parsed.
TEST(ItchReceipts, TheFirstThatParsesWhateverItHolds) {
  qw::FakeFileSystem files;
  files.add_file(R"(C:\g\.itch\receipt.json)", "{}");
  files.add_file(R"(C:\g\.itch\receipt.json.txt)", R"({"cave": {"id": "x"}})");
  EXPECT_EQ(ql::read_itch_receipt(files, R"(C:\g)"), ql::ItchReceipt{});
  // A directory of that name can't be read as a file, so this time receipt.json.txt is the one
  // used.
  files.add_directory(R"(C:\h\.itch\receipt.json)");
  files.add_file(R"(C:\h\.itch\receipt.json.txt)", R"({"cave": {"id": 5, "game": "x"}, "upload": []})");
  EXPECT_EQ(ql::read_itch_receipt(files, R"(C:\h)"), ql::ItchReceipt{})
      << "keys of other types leave fields out";
  // The first size is the largest 64-bit value; adding 1 would wrap to 0 without the clamp.
  // Entries without a name still count towards the size, while unins000.exe is skipped as an
  // uninstaller and the bare ".exe" comes before A.EXE. No such file exists in the fake: the
  // reader reports what the receipt names, and the scan checks that it is there.
  files.add_file(R"(C:\i\.itch\receipt.json)",
                 R"({"files": [{"size": 18446744073709551615}, {"size": 1}, {"name": "unins000.exe"},)"
                 R"( {"name": ".exe"}, {"name": "A.EXE"}, {"name": "b.exe"}]})");
  const ql::ItchReceipt big = ql::read_itch_receipt(files, R"(C:\i)");
  EXPECT_EQ(big.total_size, 18446744073709551615ULL) << "the sum saturates";
  EXPECT_EQ(big.executable, ".exe") << "four bytes are enough";
}

TEST(ItchFolders, TitlesAndSlugs) {
  // Hyphens and underscores separate words, and runs of them or ones at the ends leave no gap. A
  // space does not separate, so "space game" gets one capital. The last case needs a Unicode
  // upper-casing in which one letter becomes two.
  const std::pair<const char*, const char*> titles[] = {
      {"pixel_quest-demo", "Pixel Quest Demo"},
      {"--a__b--", "A B"},
      {"-_-", ""},
      {"space game", "Space game"},
      {"\xC3\x9F"
       "ig",
       "SSig"},
  };
  for (const auto& [folder, title] : titles) EXPECT_EQ(ql::itch_folder_title(folder), title) << folder;

  qw::FakeWindowsSide fake;
  fake.environment->set("APPDATA", R"(C:\R)");
  fake.environment->set("USERPROFILE", R"(C:\R)");
  fake.files->add_file(R"(C:\R\itch\apps\--a__b--\a.exe)");
  fake.files->add_file("C:\\R\\itch\\apps\\\xC3\xA9\xC3\xA8\\b.exe");  // a name of non-ASCII letters
  const auto games = quorlane::testing::row_scan("itch", {fake.side()});
  // Ids are cut differently from titles: each inner separator becomes a hyphen and the ends are
  // trimmed, so --a__b-- gives a--b with both hyphens kept. A name without ASCII letters or digits
  // leaves nothing after "itch:", yet the game is still listed.
  EXPECT_EQ(ids_of(games), (Names{"itch:a--b", "itch:", "itch:a--b", "itch:"}))
      << "both variables lead to one folder: every game twice";
  EXPECT_EQ(games[0].name, "A B");
}

TEST(ItchExecutables, ItsOwnFoldersAndWords) {
  qw::FakeFileSystem files;
  for (const char* path :
       {R"(C:\g\Game.EXE)", R"(C:\g\bin\Tool.exe)", R"(C:\g\CrashReporter.exe)", R"(C:\g\setup_x64.exe)",
        R"(C:\g\unins000.exe)", R"(C:\g\game.exe.bak)", R"(C:\g\Redist\r.exe)", R"(C:\g\_CommonRedist\c.exe)",
        R"(C:\g\.itch\i.exe)", R"(C:\g\tools\t.exe)", R"(C:\g\x\y\z\deep.exe)", R"(C:\g\x\y\Found.exe)"}) {
    files.add_file(path, "MZ");
  }
  std::vector<std::string> names;
  // The 3 counts folder levels with C:\g as the first: x\y\Found.exe lies on the third and is
  // found, x\y\z\deep.exe on the fourth and is not.
  ql::find_itch_executables(files, R"(C:\g)", 3, names);
  // The order is that of the walk, not of adding: entries go by name without regard to case, and a
  // folder is entered where it stands, so bin comes before Game.EXE. A folder called tools is
  // searched like any other, and game.exe.bak fails on its ending.
  EXPECT_EQ(names, (Names{"Tool.exe", "Game.EXE", "t.exe", "Found.exe"}));
}

}  // namespace
