/*
 * Pins down the helpers that launcher scans share: walking a folder for executables, choosing the
 * main one, joining paths, adding records, listing registry keys and parsing decimals. The finder
 * tests write files into the fixture's prefix, take a side() of it and hand its files() to the
 * helper, so files must be written before that call. The remaining tests work on plain values or a
 * fake registry and need no prefix.
 */
#include "detection/launchers/shared.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/scan/text.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/winside/wine_files.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// GoogleTest builds a new fixture for each test, so the tests can all use C:\G without seeing one
// another's files.
class InstallFinderTest : public ::testing::Test {
 protected:
  // The side is kept in a local because the finder works through its files() during the call. It
  // is taken anew on each call, so a test may add files between two calls.
  [[nodiscard]] Names uninstall(const std::string& folder, unsigned depth = 3) const {
    const auto side = prefix_.side();
    Names names;
    ql::find_uninstall_executables(side.files(), folder, depth, names);
    return names;
  }

  quorlane::testing::LauncherPrefix prefix_{false};
};

TEST_F(InstallFinderTest, FindsGameExecutablesDepthFirstWithItsOwnLists) {
  // Besides plain programs the list holds helpers, folders that are skipped and near misses of
  // both. MyTools differs from the skipped Tools by a prefix, so folder names are compared whole.
  // Launcher.exe and Game.EXE.bak are folders here, and they are entered rather than reported.
  for (const char* exe :
       {R"(C:\G\Game.EXE)", R"(C:\G\GameCrashReporter.exe)", R"(C:\G\unins000.exe)", R"(C:\G\Setup.exe)",
        R"(C:\G\vc_redist.x64.exe)", R"(C:\G\a\Aa.exe)", R"(C:\G\a\b\Deep.exe)", R"(C:\G\a\b\c\TooDeep.exe)",
        R"(C:\G\Tools\Editor.exe)", R"(C:\G\SDK\sdk.exe)", R"(C:\G\_CommonRedist\dx.exe)",
        R"(C:\G\Installer\i.exe)", R"(C:\G\redist2\Kept.exe)", R"(C:\G\MyTools\Mine.exe)",
        R"(C:\G\Launcher.exe\Inner.exe)", R"(C:\G\Game.EXE.bak\Zed.exe)"}) {
    prefix_.exe(exe);
  }
  prefix_.write(R"(C:\G\readme.txt)", "x");
  // Files and folders are taken together in name order regardless of case, and a folder is walked
  // where it stands: a gives Aa.exe and Deep.exe before Game.EXE is reached. The start folder
  // counts as level one, so a\b is level three and a\b\c, with TooDeep.exe, is beyond the default
  // depth.
  EXPECT_EQ(uninstall(R"(C:\G)"),
            (Names{"Aa.exe", "Deep.exe", "Game.EXE", "Zed.exe", "Inner.exe", "Mine.exe", "Kept.exe"}));
  EXPECT_EQ(uninstall(R"(C:\G)", 1), (Names{"Game.EXE"}));
  EXPECT_EQ(uninstall(R"(C:\G)", 0), Names{});
  EXPECT_EQ(uninstall(R"(C:\G\Game.EXE)"), Names{}) << "a file is no folder";
  EXPECT_EQ(uninstall(R"(C:\Missing)"), Names{});
  EXPECT_EQ(uninstall(R"(C:\G\Tools)"), (Names{"Editor.exe"}))
      << "the start folder is searched whatever its name";
}

TEST_F(InstallFinderTest, NamesThatAreNoUnicode) {
  prefix_.folder(R"(C:\G)");
  // Created directly on the host, because the byte 0xff occurs in no UTF-8 text and the name could
  // not be written as a Windows path.
  fs::create_directories(prefix_.host(R"(C:\G)") / "Bad\xff" / "Sub");
  prefix_.exe(R"(C:\G\Ok.exe)");
  std::ofstream(prefix_.host(R"(C:\G)") / "Bad\xff" / "Inside.exe") << "x";
  std::ofstream(prefix_.host(R"(C:\G)") / "Bin\xfe.exe") << "x";
  EXPECT_EQ(uninstall(R"(C:\G)"), (Names{"Inside.exe", "Ok.exe"}))
      << "a folder whose name is no Unicode is entered, such a file is never named";
}

TEST_F(InstallFinderTest, LinkLoopsEndWithTheDepthAndTheKeptNamesEndTheWalk) {
  prefix_.exe(R"(C:\G\Game.exe)");
  // The link C:\G\Again points to C:\G itself. It sorts before Game.exe, so the walk goes down
  // through levels one, two and three, then reports Game.exe once on the way back from each.
  fs::create_directory_symlink(prefix_.host(R"(C:\G)"), prefix_.host(R"(C:\G\Again)"));
  EXPECT_EQ(uninstall(R"(C:\G)"), (Names{"Game.exe", "Game.exe", "Game.exe"}))
      << "a link back to the start folder is followed until the depth runs out";

  for (int i = 0; i < 9; ++i) prefix_.exe("C:\\H\\Bin\\G" + std::to_string(i) + ".exe");
  prefix_.exe(R"(C:\H\Other.exe)");
  const auto side = prefix_.side();
  qp::KnownGame game = qp::known_game_default();
  game.name = "H";
  // Ten programs lie below C:\H. With the default limit, Other.exe takes the first place and G0 to
  // G4 fill the other five, so G5 to G8 are cut off.
  ql::set_install_executables(game, side.files(), R"(C:\H)", ql::kUninstallExeRules);
  EXPECT_EQ(game.process_names, (Names{"Other.exe", "G0.exe", "G1.exe", "G2.exe", "G3.exe", "G4.exe"}))
      << "the program nearest the install folder first, then walk order, six kept";
  EXPECT_EQ(game.executable_path, R"(C:\H\Other.exe)");
  // The same record is used again. Ten names, not sixteen, show that the six from the call before
  // are not counted twice.
  ql::set_install_executables(game, side.files(), R"(C:\H)", ql::kUninstallExeRules, 20);
  EXPECT_EQ(game.process_names.size(), 10U);
}

// A launcher's named executable stands when it is a file in the install
// folder; else the finder's main program, found below the folder.
TEST_F(InstallFinderTest, SettledExecutablePathsAreFilesInTheInstallFolder) {
  prefix_.exe(R"(C:\G\Game\eldenring.exe)");
  prefix_.exe(R"(C:\G\Game\start_protected_game.exe)");
  prefix_.exe(R"(C:\G\Other.exe)");
  prefix_.exe(R"(C:\Helpers\CrashReporter.exe)");
  prefix_.exe(R"(C:\Helpers\BsSndRpt64.exe)");
  // install_dir, named and names go into the record before the call; executable and process_names
  // are what it must hold afterwards.
  struct Case {
    const char* what;
    std::optional<std::string> install_dir;
    std::optional<std::string> named;
    Names names;
    std::optional<std::string> executable;
    Names process_names;
  };
  const Case cases[] = {
      {"named below the folder",
       R"(C:\G)",
       R"(C:\G\Game\eldenring.exe)",
       {"eldenring.exe"},
       R"(C:\G\Game\eldenring.exe)",
       {"eldenring.exe"}},
      {"named as written in another case",
       R"(C:\G)",
       R"(c:/g/game/ELDENRING.exe)",
       {},
       R"(c:/g/game/ELDENRING.exe)",
       {"ELDENRING.exe"}},
      {"named but missing",
       R"(C:\G)",
       R"(C:\G\eldenring.exe)",
       {"eldenring.exe"},
       R"(C:\G\Game\eldenring.exe)",
       {"eldenring.exe"}},
      {"named outside the folder",
       R"(C:\G\Game)",
       R"(C:\G\Game\..\Other.exe)",
       {"Other.exe"},
       R"(C:\G\Game\eldenring.exe)",
       {"eldenring.exe", "Other.exe"}},
      {"named elsewhere",
       R"(C:\G)",
       R"(C:\Helpers\BsSndRpt64.exe)",
       {},
       R"(C:\G\Game\eldenring.exe)",
       {"eldenring.exe", "Other.exe"}},
      {"none named: the program named like the game first",
       R"(C:\G)",
       std::nullopt,
       {},
       R"(C:\G\Game\eldenring.exe)",
       {"eldenring.exe", "Other.exe"}},
      {"only helpers in the folder", R"(C:\Helpers)", std::nullopt, {}, std::nullopt, {}},
      {"no install folder", std::nullopt, R"(C:\Nowhere\x.exe)", {"x.exe"}, R"(C:\Nowhere\x.exe)", {"x.exe"}},
  };
  const auto side = prefix_.side();
  for (const Case& c : cases) {
    std::vector<qp::KnownGame> games(1, qp::known_game_default());
    // The name matches eldenring.exe once case and the blank are ignored. That puts it ahead of
    // Other.exe, although Other.exe lies nearer the install folder.
    games[0].name = "ELDEN RING";
    games[0].install_dir = c.install_dir;
    games[0].executable_path = c.named;
    games[0].process_names = c.names;
    ql::settle_executable_paths(side.files(), games, qp::kGameExeRules);
    EXPECT_EQ(games[0].executable_path, c.executable) << c.what;
    EXPECT_EQ(games[0].process_names, c.process_names) << c.what;
  }
}

TEST(JoinInstallPath, OnlyTrailingBackslashesGo) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Games\Foo)", R"(C:\Games\Foo\x.exe)"},
      {R"(C:\Games\Foo\)", R"(C:\Games\Foo\x.exe)"},
      {R"(C:\Games\Foo\\)", R"(C:\Games\Foo\x.exe)"},
      {R"(C:\)", R"(C:\x.exe)"},
      {"", R"(\x.exe)"},
      {"C:/Games/Foo/", R"(C:/Games/Foo/\x.exe)"},
      {R"(C:\Games\Foo )", R"(C:\Games\Foo \x.exe)"},
  };
  for (const auto& [folder, joined] : cases)
    EXPECT_EQ(ql::join_install_path(folder, "x.exe"), joined) << folder;
}

TEST(AppendUnlistedIds, OnlyIncomingRecordsAreComparedByTheirExactId) {
  auto record = [](std::string id, std::string name) {
    qp::KnownGame game = qp::known_game_default();
    game.id = std::move(id);
    game.name = std::move(name);
    return game;
  };
  // Two own records share an id and both survive, since the existing list is not cleaned. An
  // incoming record is compared with them and with those already added, which is why the second
  // ea:x is dropped.
  std::vector<qp::KnownGame> games = {record("ea:1", "own"), record("ea:1", "own again")};
  ql::append_unlisted_ids(games,
                          {record("ea:1", "registry"), record("ea:x", "first"), record("ea:x", "second"),
                           record("EA:1", "case differs"), record("ea:1 ", "blank")});
  std::vector<std::string> names;
  for (const auto& game : games) names.push_back(game.name);
  EXPECT_EQ(names, (Names{"own", "own again", "first", "case differs", "blank"}));
}

TEST(EnumerateSubkeyNames, StopsAtTheFirstNameThatDoesNotFit) {
  qw::FakeRegistry registry;
  // The name has 128 characters and fits a limit of 129 but not of 128, so the limit has to leave
  // room for one more than the length.
  const std::string long_name(128, 'b');
  for (const std::string& name : {std::string("a"), long_name, std::string("c")}) {
    registry.create_key(qw::RegistryHive::local_machine, "Software\\Keys\\" + name);
  }
  // A high surrogate without its partner is not valid UTF-16. It comes back as U+FFFD, the bytes
  // EF BF BD, and does not end the listing.
  std::u16string odd = u"Software\\Keys\\d";
  odd.push_back(static_cast<char16_t>(0xD800));
  registry.create_key(qw::RegistryHive::local_machine, odd);
  const auto key = ql::open_registry_key(registry, qw::RegistryHive::local_machine, "Software\\Keys",
                                         qw::RegistryView::native);
  ASSERT_TRUE(key);
  // The listing ends at the long name instead of skipping it; otherwise c would follow a.
  EXPECT_EQ(ql::enumerate_subkey_names(**key, 128), (Names{"a"}));
  EXPECT_EQ(ql::enumerate_subkey_names(**key, 129), (Names{"a", long_name, "c", "d\xEF\xBF\xBD"}));
}

TEST(Decimals, SignsDigitsAndRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> unsigned_value;
  };
  // One leading sign is allowed and the rest must be digits to the end, without blanks.
  // 9223372036854775808 is one above INT64_MAX, so the signed parser refuses it while the unsigned
  // one accepts it. 18446744073709551616 is 2 to the 64th and fits neither.
  const Case cases[] = {
      {"42", 42, 42U},
      {"+42", 42, 42U},
      {"-5", -5, std::nullopt},
      {"0", 0, 0U},
      {"9223372036854775807", INT64_MAX, 9223372036854775807U},
      {"9223372036854775808", std::nullopt, 9223372036854775808U},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {" 12", std::nullopt, std::nullopt},
      {"12 ", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ql::parse_signed_decimal(c.text), c.signed_value) << c.text;
    EXPECT_EQ(ql::parse_unsigned_decimal(c.text), c.unsigned_value) << c.text;
  }
}

}  // namespace
