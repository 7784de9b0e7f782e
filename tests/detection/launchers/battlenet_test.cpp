/*
 * Covers the way from the bytes of Battle.net's product.db to game records: variable-length
 * integers, the nested messages built on them, the choice of title, and the full scan, which adds
 * games from uninstall entries after those of the database. The lower tests build protobuf bytes
 * with shared helpers and hand them straight to the reader. The scan tests place a database in a
 * prefix or on a fake Windows side and run the provider row. Many cases put sound entries beside
 * damaged bytes, and the uids that survive show how far the damage reaches.
 */
#include "detection/launchers/battlenet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/protobuf_bytes.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_windows_side.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

namespace {

using quorlane::testing::cat;
using quorlane::testing::field;
using quorlane::testing::tag;
using quorlane::testing::text;
using quorlane::testing::varint;

// An entry with a uid only.
Bytes entry(std::string_view uid) { return field(1, field(1, text(uid))); }

// The set stands in for the file system: a path exists only if its exact text is in it, so by
// default no install folder is ever found and a case depends on the bytes alone.
std::vector<ql::BattlenetInstall> read(const Bytes& file, const std::set<std::string>& present = {}) {
  return ql::read_battlenet_installs(
      file, [&present](std::string_view path) { return present.contains(std::string(path)); });
}

Names uids(const std::vector<ql::BattlenetInstall>& installs) {
  Names out;
  for (const auto& install : installs) out.push_back(install.uid);
  return out;
}

TEST(BattlenetVarint, CompleteCutOffAndTooLong) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> value;
    std::size_t position;
  };
  // Each byte carries seven bits, lowest first, and its top bit says that another byte follows:
  // 0x96 0x01 is 22 + 1 * 128 = 150. Nine bytes fill 63 bits, so the tenth can add only one more,
  // and 0x7F there gives the same maximum as 0x01. Reading stops after ten bytes. The position
  // counts the bytes taken even when there is no value: 1 for the cut-off input, 10 for the
  // overlong one.
  const Case cases[] = {
      {{}, std::nullopt, 0},
      {{0x00}, 0, 1},
      {{0x96, 0x01}, 150, 2},
      {{0x96, 0x81, 0x80, 0x00}, 150, 4},  // redundant continuation bytes
      {{0x96}, std::nullopt, 1},           // cut off: the byte is taken
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       std::numeric_limits<std::uint64_t>::max(),
       10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       std::numeric_limits<std::uint64_t>::max(),
       10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt, 10},
  };
  for (const Case& c : cases) {
    std::size_t position = 0;
    EXPECT_EQ(ql::read_varint(c.bytes, position), c.value) << c.bytes.size();
    EXPECT_EQ(position, c.position) << c.bytes.size();
  }
  // A start beyond the input gives no value and leaves the position alone, so the reader has to
  // check the bounds before it takes a byte.
  std::size_t past = 3;
  EXPECT_EQ(ql::read_varint(Bytes{0x01}, past), std::nullopt) << "a position past the end";
  EXPECT_EQ(past, 3U);
}

TEST(BattlenetDatabase, IrregularInputEndsItsOwnLevel) {
  // A sound entry that several cases place after a damaged one; its uid in the result proves that
  // reading went on at the file's level.
  const Bytes overwatch = entry("overwatch");
  // Adding this length to the current position would wrap round to a small number and pass a
  // simple end check, so it has to be compared with the bytes that are left.
  const Bytes huge_length = cat({tag(1, 2), varint(std::numeric_limits<std::uint64_t>::max()), text("x")});
  struct Case {
    const char* what;
    Bytes file;
    Names expected;
  };
  // At the file's level, damage keeps the entries before it and loses the rest. Inside an entry it
  // costs that entry, but the entry's outer length is already known, so the next one is still
  // found. In the data, tag takes the field number and then the wire type. Bytes(7, 0) is seven
  // zero bytes, one short of the eight a fixed 64-bit value needs, whereas Bytes{0, 0} lists two
  // bytes.
  const Case cases[] = {
      {"a group at the file's level after two entries",
       cat({entry("a"), entry("b"), tag(4, 3), entry("c")}),
       {"a", "b"}},
      {"wire types 4, 6 and 7 at the file's level", cat({entry("a"), tag(2, 6), entry("c")}), {"a"}},
      {"a cut-off tag", cat({entry("a"), Bytes{0x80}}), {"a"}},
      {"a fixed value that runs past the file", cat({entry("a"), tag(2, 1), Bytes(7, 0)}), {"a"}},
      {"fixed and varint values are stepped over",
       cat({tag(2, 1), Bytes(8, 0xFF), tag(3, 5), Bytes(4, 0xFF), tag(4, 0), varint(1), entry("a")}),
       {"a"}},
      {"a ten-byte varint with its last top bit set: reading goes on after it",
       cat({tag(2, 0), Bytes(10, 0x80), entry("a")}),
       {"a"}},
      {"a cut-off varint value ends the file", cat({entry("a"), tag(2, 0), Bytes{0x80, 0x80}}), {"a"}},
      {"a length larger than what is left", cat({entry("a"), tag(1, 2), varint(50), text("short")}), {"a"}},
      {"the largest length", cat({entry("a"), huge_length}), {"a"}},
      {"field 1 with another wire type is skipped", cat({tag(1, 0), varint(7), entry("a")}), {"a"}},
      {"an entry with a malformed length inside: the next one is read",
       cat({field(1, cat({field(1, text("bad")), tag(2, 2), varint(40)})), overwatch}),
       {"overwatch"}},
      {"a varint cut off inside an entry drops it",
       cat({field(1, cat({field(1, text("bad")), tag(5, 0), Bytes{0x80}})), overwatch}),
       {"overwatch"}},
      {"a group inside an entry drops it",
       cat({field(1, cat({field(1, text("bad")), tag(9, 3)})), overwatch}),
       {"overwatch"}},
      {"no uid, an empty uid, NULs only",
       cat({field(1, field(3, text("1.0"))), entry(""), field(1, field(1, Bytes{0, 0})), overwatch}),
       {"overwatch"}},
      {"the last uid wins, also when it is empty",
       cat({field(1, cat({field(1, text("x")), field(1, text(""))}))}),
       {}},
      {"a uid that is no UTF-8 has no effect",
       field(1, cat({field(1, text("kept")), field(1, Bytes{0xFF, 'x'})})),
       {"kept"}},
      {"trailing NULs go, others stay", field(1, field(1, Bytes{' ', 's', '2', 0, 0})), {" s2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(uids(read(c.file)), c.expected) << c.what;
}

TEST(BattlenetDatabase, InstallFoldersAndVersions) {
  // The second path keeps its forward slash and the third names a file: a candidate is looked up
  // as the database spells it, and whatever exists is accepted.
  const std::set<std::string> present = {R"(C:\Games\Overwatch)", R"(D:/Second)", R"(C:\File.txt)"};
  const auto settings = [](std::initializer_list<Bytes> fields) { return field(2, cat(fields)); };
  // For entry a, C:\Missing is not present, so the next candidate in file order,
  // C:\Games\Overwatch, is taken although it sits in field 9, and D:/Second no longer matters.
  // Spaces around the version are trimmed. For entry b, the later versions with a non-ASCII
  // letter, a tab or only a space are refused, and the earlier 2.0 stays.
  const Bytes file = cat({
      field(1, cat({field(1, text("a")),
                    settings({field(1, text(R"(C:\Missing)")), field(9, text(R"(C:\Games\Overwatch)")),
                              field(3, text(R"(D:/Second)"))}),
                    settings({field(1, text(R"(D:/Second)"))}), field(3, text("  1.2.3\0\0"))})),
      // Candidates that fail: two bytes, a letter third, no UTF-8, not there.
      field(1, cat({field(1, text("b")),
                    settings({field(1, text("C:")), field(1, text("C:x")),
                              field(1, Bytes{'C', ':', '\\', 0xFF}), field(1, text(R"(E:\Nowhere)"))}),
                    field(3, text("2.0")), field(3, text("2.\xC3\xA9")), field(3, text("2\t1")),
                    field(3, text(" "))})),
      // A settings message that turns irregular keeps what came before.
      field(1, cat({field(1, text("c")),
                    settings({tag(1, 0), varint(3), field(1, text("C:\\File.txt\0")), tag(1, 7)}),
                    field(3, text("3.0"))})),
      // A cut-off varint value in the settings ends them; the entry goes on.
      field(1, cat({field(1, text("d")), settings({field(8, text("x")), tag(2, 0), Bytes{0x80}}),
                    field(3, text("4.0"))})),
  });
  // Damage in the nested settings is milder than damage in the entry itself: c keeps the path read
  // before the bad tag, and d loses its settings but still gets its version from the field after
  // them. The same cut-off varint directly in an entry would drop the entry.
  const auto installs = read(file, present);
  const std::vector<ql::BattlenetInstall> expected = {
      {"a", R"(C:\Games\Overwatch)", "1.2.3", std::nullopt},
      {"b", std::nullopt, "2.0", std::nullopt},
      {"c", R"(C:\File.txt)", "3.0", std::nullopt},
      {"d", std::nullopt, "4.0", std::nullopt},
  };
  EXPECT_EQ(installs, expected);
}

TEST(BattlenetTitles, ExactUidsThenTheProductCode) {
  // Uids are matched exactly, with case and spaces. WoW and the s2 with a leading space are
  // therefore unknown, and their title is a fixed prefix followed by the uid unchanged, which is
  // why two spaces stand before s2.
  const std::pair<const char*, const char*> cases[] = {
      {"s1", "StarCraft II"},
      {"s1_classic", "StarCraft: Remastered"},
      {"wowc", "World of Warcraft Classic Era"},
      {"wow", "World of Warcraft"},
      {"WoW", "Blizzard \u2014 WoW"},
      {" s2", "Blizzard \u2014  s2"},
      {"prometheus", "Overwatch 2"},
      {"wlby", "Call of Duty: Warzone"},
  };
  for (const auto& [uid, title] : cases) EXPECT_EQ(ql::battlenet_title(uid), title) << uid;

  // The Agent's uids carry a region; the product code beside them names
  // the game.
  const std::tuple<const char*, const char*, const char*> coded[] = {
      {"wow_enus", "wow", "World of Warcraft"},
      {"wow_engb", "WoW", "World of Warcraft"},
      {"s1", "S2", "StarCraft II"},
      {"wow_classic", "wow", "World of Warcraft Classic"},
      {"fenris_enus", "Fen", "Blizzard \u2014 fenris_enus"},
      {"wow_dede", "", "Blizzard \u2014 wow_dede"},
  };
  // The uid is tried first, so wow_classic keeps its own title although its code is wow. Only an
  // unknown uid falls through to the code, which is compared without case: the code WoW finds the
  // title that the uid WoW does not. An unknown or empty code leaves the title made from the uid.
  for (const auto& [uid, code, title] : coded) EXPECT_EQ(ql::battlenet_title(uid, code), title) << uid;
}

TEST(BattlenetScan, ThePrototypeDatabaseThenTheUninstallEntriesThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  prefix.battlenet_database();
  const std::string overwatch = R"(C:\Program Files (x86)\Overwatch)";
  for (const char* exe :
       {"Overwatch.exe", "Overwatch Launcher.exe", "a.exe", "b.exe", "c.exe", "d.exe", "e.exe"}) {
    prefix.exe(overwatch + "\\" + exe);
  }
  // This program lies one level down, where Wow.exe is found for another game, yet it is not among
  // the names expected below: the six from the top folder fill that list. The tool.exe two levels
  // down is too deep to be considered.
  prefix.exe(overwatch + R"(\_retail_\Overwatch Retail.exe)");
  prefix.exe(overwatch + R"(\BlizzardError.exe)");
  prefix.exe(overwatch + R"(\Tools\Setup\tool.exe)");
  prefix.exe(R"(D:\World of Warcraft\_retail_\Wow.exe)");
  prefix.exe(R"(D:\World of Warcraft\_retail_\deep\WowDeep.exe)");
  prefix.exe(R"(C:\Program Files (x86)\Diablo III\Diablo III64.exe)");
  prefix.exe(R"(D:\Blizzard\Hearth Racer\Hearth.exe)");

  // Database games come first, in file order, then those of the uninstall entries. Ids are
  // compared with case when duplicates are dropped, so wow and WoW both stay.
  const auto games = quorlane::testing::row_scan("battlenet", {prefix.side()});
  EXPECT_EQ(ids_of(games), (Names{"battlenet:overwatch", "battlenet:s2", "battlenet:wow", "battlenet:WoW",
                                  "battlenet:diablo-iii", "battlenet:hearth-racer"}))
      << "the uninstall entry of Overwatch has an id the database gave already; d3 lies past the group";

  const qp::KnownGame& ow = games[0];
  EXPECT_EQ(ow.name, "Overwatch 2");
  EXPECT_EQ(ow.install_dir, overwatch);
  EXPECT_EQ(ow.process_names.size(), 6U);
  EXPECT_EQ(ow.process_names, (Names{"Overwatch.exe", "a.exe", "b.exe", "c.exe", "d.exe", "e.exe"}))
      << "the program named like the game first, then the listing's order; no launcher, no reporter";
  EXPECT_EQ(ow.executable_path, overwatch + R"(\Overwatch.exe)");
  EXPECT_EQ(ow.version, "2.13.0");
  // The version is given twice, as a field and under cachedVersion; the s2 entry below has no
  // version and so lacks that key altogether.
  EXPECT_EQ(ow.external_ids,
            (std::map<std::string, std::string>{{"battlenetUid", "overwatch"}, {"cachedVersion", "2.13.0"}}));
  EXPECT_EQ(ow.launch_command, "battlenet://overwatch");
  EXPECT_EQ(ow.uninstall_command, "battlenet://uninstall/overwatch");
  EXPECT_EQ(ow.icon_color, qp::icon_color_for("battlenet:overwatch"));
  EXPECT_EQ(ow.source, "battlenet");

  // An entry with no usable folder is still reported, with its title and uid but without programs.
  const qp::KnownGame& s2 = games[1];
  EXPECT_EQ(s2.name, "StarCraft II");
  EXPECT_TRUE(s2.process_names.empty());
  EXPECT_FALSE(s2.install_dir || s2.executable_path || s2.version);
  EXPECT_EQ(s2.external_ids, (std::map<std::string, std::string>{{"battlenetUid", "s2"}}));

  const qp::KnownGame& wow = games[2];
  EXPECT_EQ(wow.install_dir, R"(D:\World of Warcraft)") << "the first candidate that exists";
  EXPECT_EQ(wow.process_names, Names{"Wow.exe"}) << "the folder and its direct subfolders only";
  EXPECT_EQ(wow.executable_path, R"(D:\World of Warcraft\_retail_\Wow.exe)") << "the file where it lies";
  EXPECT_EQ(wow.version, "10.2.5") << "a version with a tab has no effect";

  const qp::KnownGame& file = games[3];
  EXPECT_EQ(file.name, "Blizzard \u2014 WoW");
  EXPECT_EQ(file.install_dir, R"(C:\ProgramData\Battle.net\Agent\product.db)") << "a file passes the test";
  // There is nothing to list inside a file, so the game stays but has no programs.
  EXPECT_TRUE(file.process_names.empty());
  EXPECT_FALSE(file.executable_path);

  EXPECT_EQ(games[4].name, "Diablo III");
  EXPECT_EQ(games[4].external_ids.at("publisher"), "Blizzard Entertainment");
  EXPECT_EQ(games[5].install_dir, R"(D:\Blizzard\Hearth Racer)") << "in a Blizzard folder, no publisher";
}

using quorlane::testing::agent_entry;

// The Agent's own layout, told apart from the other by its field 4, beside
// an entry of the other layout in the same file.
TEST(BattlenetScan, TheDatabaseAsTheAgentWritesItThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  const Bytes file = cat({
      agent_entry("prometheus", "Pro", "C:/Program Files (x86)/Overwatch", "2.13.0.0.125987"),
      agent_entry("wow_enus", "wow", "C:/Program Files (x86)/World of Warcraft", "10.2.5.52902"),
      agent_entry("s2", "S2", "D:/Games/Missing", "5.0.12.91115"),
      field(1,
            cat({field(1, text("d3")), field(2, field(1, text("D:\\Diablo III"))), field(3, text("2.7.6"))})),
      field(2, cat({field(1, text("prometheus")), field(2, text("C:/Program Files (x86)/Overwatch"))})),
      field(3, cat({field(1, text("enUS"))})),
  });
  // The text is built from an iterator range, so a zero byte among the protobuf data does not cut
  // the file short.
  prefix.write(R"(C:\ProgramData\Battle.net\Agent\product.db)", std::string(file.begin(), file.end()));
  prefix.exe(R"(C:\Program Files (x86)\Overwatch\_retail_\Overwatch.exe)");
  prefix.exe(R"(C:\Program Files (x86)\World of Warcraft\_retail_\Wow.exe)");
  prefix.exe(R"(D:\Diablo III\Diablo III64.exe)");

  struct Expected {
    const char* id;
    const char* name;
    std::optional<std::string> install_dir;
    std::optional<std::string> executable;
    std::optional<std::string> version;
  };
  // The Agent's folders are written with forward slashes and expected with backslashes.
  // D:/Games/Missing is never created, so s2 has a version but no folder. The d3 entry uses the
  // other layout, which shows that the layout is decided for each entry and not for the whole
  // file.
  const Expected expected[] = {
      {"battlenet:prometheus", "Overwatch 2", R"(C:\Program Files (x86)\Overwatch)",
       R"(C:\Program Files (x86)\Overwatch\_retail_\Overwatch.exe)", "2.13.0.0.125987"},
      {"battlenet:wow_enus", "World of Warcraft", R"(C:\Program Files (x86)\World of Warcraft)",
       R"(C:\Program Files (x86)\World of Warcraft\_retail_\Wow.exe)", "10.2.5.52902"},
      {"battlenet:s2", "StarCraft II", std::nullopt, std::nullopt, "5.0.12.91115"},
      {"battlenet:d3", "Diablo III", R"(D:\Diablo III)", R"(D:\Diablo III\Diablo III64.exe)", "2.7.6"},
  };
  const auto games = quorlane::testing::row_scan("battlenet", {prefix.side()});
  // At least this many, not exactly: games from the prefix's uninstall entries may follow, but the
  // database's four must lead in file order. Stopping here keeps the loop from indexing past the
  // end.
  ASSERT_GE(games.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(games[i].id, e.id);
    EXPECT_EQ(games[i].name, e.name) << e.id;
    EXPECT_EQ(games[i].install_dir, e.install_dir) << e.id;
    EXPECT_EQ(games[i].executable_path, e.executable) << e.id;
    EXPECT_EQ(games[i].version, e.version) << e.id;
  }
}

TEST(BattlenetScan, WithoutADatabaseOnlyTheUninstallEntries) {
  quorlane::testing::LauncherPrefix prefix;
  // The first scan test also created programs for Diablo III and Hearth Racer and got both games;
  // here only Overwatch's exists, and only Overwatch is reported.
  prefix.exe(R"(C:\Program Files (x86)\Overwatch\Overwatch.exe)");
  // The database is first absent, then a folder, then an empty file, and each time the uninstall
  // entries must give the same result.
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("battlenet", {prefix.side()})), Names{"battlenet:overwatch"});
  prefix.folder(R"(C:\ProgramData\Battle.net\Agent\product.db)");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("battlenet", {prefix.side()})), Names{"battlenet:overwatch"})
      << "a folder of that name";
  // The folder has to go before a file can be written under the same name.
  std::filesystem::remove(prefix.host(R"(C:\ProgramData\Battle.net\Agent\product.db)"));
  prefix.write(R"(C:\ProgramData\Battle.net\Agent\product.db)", "");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("battlenet", {prefix.side()})), Names{"battlenet:overwatch"})
      << "an empty file";

  qw::FakeWindowsSide fake;
  // Pointer and length come from two separate calls that build equal bytes, and both temporaries
  // live until add_file returns.
  fake.files->add_file(R"(C:\ProgramData\Battle.net\Agent\product.db)",
                       std::string(reinterpret_cast<const char*>(entry("s2").data()), entry("s2").size()));
  EXPECT_TRUE(quorlane::testing::row_scan("battlenet", {fake.side()}).empty()) << "ProgramData unset";
  // Nothing else changes on this side, yet the file is now found: the database's place is taken
  // from this variable, with no fixed path to fall back on.
  fake.environment->set("ProgramData", R"(C:\ProgramData)");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("battlenet", {fake.side()})), Names{"battlenet:s2"});
}

}  // namespace
