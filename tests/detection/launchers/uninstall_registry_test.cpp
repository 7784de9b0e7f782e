/*
 * Checks how games are picked out of the Windows uninstall entries by publisher and location words
 * that depend on the provider. The first tests scan hives stored in a Wine prefix and follow an
 * entry from the registry to the finished row, including what happens when a hive changes between
 * scans. UninstallEntries puts entries one by one into a fake registry over real folders, to test
 * single values. The last test calls the word filter alone. In the scans an entry needs an
 * existing install folder to give a row.
 */
#include "detection/launchers/uninstall_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_environment.hpp"
#include "platform/fake/fake_registry.hpp"
#include "platform/winside/byte_order.hpp"
#include "platform/winside/unicode.hpp"
#include "platform/winside/wine_files.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Ids = std::vector<std::string>;

namespace {

// The install folders that the uninstall entries of the Wine-written hives
// name (tests/fixtures/launchers/make_fixtures.sh), each with a game.
void lay_out_rockstar_games(const quorlane::testing::LauncherPrefix& prefix) {
  // GTA Driver and GTA Hidden have executables too, yet no row is expected for them: something in
  // their entries, not a missing folder, keeps them out.
  for (const char* exe :
       {R"(D:\Games\GTA5\GTA5.exe)", R"(C:\Games\Red Dead Racer 2\bin\RDR2.exe)",
        R"(C:\Games\Red Dead Racer 2\bin\RDR2Crash.exe)",
        R"(C:\Program Files\Rockstar Games\Max Racer\MaxRacer.exe)",
        R"(C:\Program Files\Rockstar Games\Launcher.exe)", R"(D:\Games\GTA Driver\d.exe)",
        R"(D:\Games\GTA Hidden\h.exe)", R"(D:\Games\GTA Two\two.exe)", R"(D:\Games\GTA Text\text.exe)"}) {
    prefix.exe(exe);
  }
}

TEST(UninstallRegistry, ReadsTheThreeRootsOfRealWineHivesInOrder) {
  quorlane::testing::LauncherPrefix prefix;
  lay_out_rockstar_games(prefix);
  const auto side = prefix.side();

  const auto games = quorlane::testing::uninstall_scan("rockstar", side);
  // The 64-bit local machine view comes first, then the 32-bit view, then the current user. A game
  // listed in two of them stays twice, as red-dead-racer-2 and grand-racer-v do: this scan does
  // not merge.
  EXPECT_EQ(ids_of(games), (Ids{
                               "rockstar:grand-racer-v",     // HKLM 64-bit view: publisher word
                               "rockstar:max-racer",         // no publisher, under \Rockstar Games\ .
                               "rockstar:racer-text",        // WindowsInstaller "1" as text is no flag
                               "rockstar:racer-two",         // SystemComponent 2
                               "rockstar:red-dead-racer-2",  // "\red dead" of the location
                               "rockstar:red-dead-racer-2",  // HKLM 32-bit view
                               "rockstar:grand-racer-v",     // HKEY_CURRENT_USER
                           }));

  const qp::KnownGame& max = games[1];
  EXPECT_EQ(max.name, "Max Racer");
  EXPECT_EQ(max.source, "rockstar");
  EXPECT_EQ(max.install_dir, R"(C:\Program Files\Rockstar Games\Max Racer)")
      << "in the catalogue's path form";
  EXPECT_EQ(max.executable_path, R"(C:\Program Files\Rockstar Games\Max Racer\MaxRacer.exe)");
  EXPECT_EQ(max.process_names, (Ids{"MaxRacer.exe"}));
  // The id keeps the registry's text as it stands, with both backslashes at its end, while
  // install_dir is normalised. There is no publisher key because the entry has no publisher.
  EXPECT_EQ(
      max.external_ids,
      (std::map<std::string, std::string>{{"installDir", R"(C:\Program Files\Rockstar Games\Max Racer\\)"}}));
  EXPECT_EQ(max.icon_color, qp::icon_color_for("rockstar:max-racer"));
  EXPECT_FLOAT_EQ(max.confidence, 0.6F);
  EXPECT_TRUE(max.evidence.empty());
  EXPECT_FALSE(max.launch_command || max.uninstall_command || max.repair_command || max.version ||
               max.install_size_bytes || max.last_played_at || max.icon_url || max.cover_url);

  const qp::KnownGame& dead = games[4];
  EXPECT_EQ(dead.executable_path, R"(C:\Games\Red Dead Racer 2\bin\RDR2.exe)")
      << "the file where it lies, its subfolder kept";
  // This publisher holds no Rockstar word, so the location brought the row in.
  EXPECT_EQ(dead.external_ids.at("publisher"), "Someone Else");

  // The same hives under another provider's words. Max Racer has no publisher, so its location
  // matched; its id starts with "launcher", not with the provider's name.
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("legacy", side)), (Ids{"launcher:max-racer"}));
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("battlenet", side)), Ids{});
}

TEST(UninstallRegistry, NothingWithoutHivesOrWithoutInstallFolders) {
  const quorlane::testing::LauncherPrefix bare(false);
  EXPECT_TRUE(quorlane::testing::uninstall_scan("rockstar", bare.side()).empty());
  const quorlane::testing::LauncherPrefix hives_only;
  EXPECT_TRUE(quorlane::testing::uninstall_scan("rockstar", hives_only.side()).empty());
  EXPECT_TRUE(quorlane::testing::uninstall_scan("ea", qw::WindowsSide::empty()).empty());
}

// The entries are read once for each content of the hives: a hive that Wine
// rewrites is read again by the next scan of the same side, and another
// prefix's hives are its own.
TEST(UninstallRegistry, ARewrittenHiveIsReadAgainAndPrefixesDoNotMix) {
  quorlane::testing::LauncherPrefix prefix;
  lay_out_rockstar_games(prefix);
  // The folder is there before its entry, so the hive is the only thing that changes between the
  // scans.
  prefix.exe(R"(C:\Games\Late Racer\late.exe)");
  const auto side = prefix.side();
  const Ids before = ids_of(quorlane::testing::uninstall_scan("rockstar", side));
  ASSERT_EQ(before.size(), 7U);
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("rockstar", side)), before);
  // Must be taken before the append: it is scanned only afterwards and still has to give the old
  // seven rows.
  const auto build = side.for_one_build();  // a build begun before the rewrite

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next scan reads it. Each doubled backslash in the written text stands for one,
  // as in Wine's own registry files.
  std::ofstream(prefix.root() / "system.reg", std::ios::app)
      << "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Late Racer] 1797357200\n"
         "\"DisplayName\"=\"Late Racer\"\n\"Publisher\"=\"Rockstar Games\"\n"
         "\"InstallLocation\"=\"C:\\\\Games\\\\Late Racer\"\n";
  Ids after = before;
  after.insert(after.begin() + 1, "rockstar:late-racer");  // the 64-bit view's entries by name
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("rockstar", side)), after);
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("rockstar", build)), before)
      << "a build reads the hives as they were when it began";
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("rockstar", side.for_one_build())), after)
      << "the next build reads them again";

  const quorlane::testing::LauncherPrefix other;  // the same hives, no install folders
  EXPECT_TRUE(quorlane::testing::uninstall_scan("rockstar", other.side()).empty());
  // The other prefix's hive has no Late Racer, so this list would lose that row if its entries had
  // replaced the first prefix's.
  EXPECT_EQ(ids_of(quorlane::testing::uninstall_scan("rockstar", side)), after);
}

// Entries set one by one in the 64-bit view, over real files on D:.
class UninstallEntries : public ::testing::Test {
 protected:
  UninstallEntries() {
    registry_ = std::make_shared<qw::FakeRegistry>();
    files_ = std::make_shared<qw::WineFileSystem>(qw::DriveMap::from_prefix(prefix_.root()));
  }

  // An absent value is not written at all, whereas an empty string is written as an empty value,
  // as k06 needs. The key is UTF-16 so that it can hold a name that is not valid Unicode.
  struct Entry {
    std::u16string key;
    std::optional<std::string> display_name;
    std::optional<std::string> publisher;
    std::optional<std::string> location;
  };
  // For keys that survive the trip through UTF-8; a lone surrogate would not, which is why add()
  // joins its path in UTF-16.
  std::string path_of(const std::u16string& key) const {
    return std::string(ql::kUninstallKeyPath) + "\\" + qw::utf16_to_utf8(key);
  }
  void add(const Entry& entry) {
    const std::u16string path = qw::utf8_to_utf16(std::string(ql::kUninstallKeyPath) + "\\") + entry.key;
    registry_->create_key(qw::RegistryHive::local_machine, path);
    auto set = [&](const char* name, const std::string& text) {
      registry_->set_value(qw::RegistryHive::local_machine, path,
                           qw::RegistryValue{qw::utf8_to_utf16(name), qw::reg_sz,
                                             qw::utf16le_bytes(qw::utf8_to_utf16(text), true)});
    };
    if (entry.display_name) set("DisplayName", *entry.display_name);
    if (entry.publisher) set("Publisher", *entry.publisher);
    if (entry.location) set("InstallLocation", *entry.location);
  }
  [[nodiscard]] std::vector<qp::KnownGame> scan() const {
    const qw::WindowsSide side(registry_, files_, std::make_shared<qw::FakeEnvironment>());
    return quorlane::testing::uninstall_scan("rockstar", side);
  }

  // Declared first, so it is built before files_, whose drives come from its root, and destroyed
  // after it.
  quorlane::testing::LauncherPrefix prefix_{false};
  std::shared_ptr<qw::FakeRegistry> registry_;
  std::shared_ptr<qw::WineFileSystem> files_;
};

TEST_F(UninstallEntries, NamesFlagsAndLocationsDecide) {
  const std::string gta = R"(D:\Games\GTA)";
  // Every loc(i) has a folder with a game, so such an entry that gives no row below was dropped
  // for its name, flag, key or location text.
  for (int i = 1; i <= 20; ++i) prefix_.exe(gta + std::to_string(i) + "\\Game.exe");
  // With Game.exe this makes seven executables in GTA10. The walk meets them by name, A to F
  // first, and the limit of six cuts off Game.exe.
  for (const char* more : {"A", "B", "C", "D", "E", "F"}) prefix_.exe(gta + "10\\" + more + ".exe");
  prefix_.exe(R"(D:\Games\gta.exe)");
  const auto loc = [&](int i) { return gta + std::to_string(i); };
  std::u16string surrogate = u"k18";
  // Half of a surrogate pair has no UTF-8 form, so the name cannot come back unchanged. The scan
  // passes over this key and goes on to k19.
  surrogate.push_back(static_cast<char16_t>(0xD800));
  const Entry entries[] = {
      {u"k01", "Racer .NET Edition", "Rockstar", loc(1)},        // ".net " with its blank
      {u"k02", "Racer for .NET", "Rockstar", loc(2)},            // no blank after it: kept
      {u"k03", "Update for Racer", "Rockstar", loc(3)},          // "update for "
      {u"k04", "Nitro RUNTIME Racer", "Rockstar", loc(4)},       // any letter case
      {u"k05", "\u30B0\u30E9\u30F3\u30C9", "Rockstar", loc(5)},  // no ASCII: an empty slug
      {u"k06", "Empty Publisher", "", loc(6)},                   // "\gta" decides; no publisher id
      {u"k07", "Blank Location", "Rockstar", "   "},
      {u"k08", "Leading Blank", "Rockstar", " " + loc(8)},
      {u"Key Name Game", std::nullopt, "Rockstar", loc(9)},  // the key's name serves
      {u"k10", "Seven Executables", "Rockstar", loc(10)},
      {u"k11", "Flag One", "Rockstar", loc(11)},
      {u"k12", "Flag Two", "Rockstar", loc(12)},
      {u"k13", "Flag Text", "Rockstar", loc(13)},
      {u"k14", "Flag Wide", "Rockstar", loc(14)},
      {u"k15", "Flag Short", "Rockstar", loc(15)},
      {u"k16", "A File", "Rockstar", R"(D:\Games\gta.exe)"},
      {u"k17", "Missing Folder", "Rockstar", R"(D:\Games\GTA99)"},
      {surrogate, "Odd Key", "Rockstar", loc(18)},  // cannot be opened again
      {u"k19", "After The Odd Key", "Rockstar", loc(19)},
      {u"k20", "No Location", "Rockstar", std::nullopt},
  };
  for (const Entry& entry : entries) add(entry);
  const auto hive = qw::RegistryHive::local_machine;
  // k11 and k15 lose their rows, k12 to k14 keep them. The value must come out as 1, and not only
  // a DWORD can do so: two binary bytes {1, 0} do, 2 does not, and neither does the text "1" or a
  // 1 spread over eight bytes.
  registry_->set_dword(hive, path_of(u"k11"), "SystemComponent", 1);
  registry_->set_dword(hive, path_of(u"k12"), "SystemComponent", 2);
  registry_->set_string(hive, path_of(u"k13"), "WindowsInstaller", "1");
  registry_->set_bytes(hive, path_of(u"k14"), "WindowsInstaller", qw::reg_qword, {1, 0, 0, 0, 0, 0, 0, 0});
  registry_->set_bytes(hive, path_of(u"k15"), "WindowsInstaller", qw::reg_binary, {1, 0});

  const auto games = scan();
  // Keys are ordered without regard to case, digits before letters, so "Key Name Game" comes after
  // k19. In "Racer for .NET" the blank and the dot each become a hyphen, which gives two in a row.
  // Leading Blank is missing because its location is not trimmed.
  EXPECT_EQ(ids_of(games),
            (Ids{"rockstar:racer-for--net", "rockstar:", "rockstar:empty-publisher",
                 "rockstar:seven-executables", "rockstar:flag-two", "rockstar:flag-text",
                 "rockstar:flag-wide", "rockstar:after-the-odd-key", "rockstar:key-name-game"}));
  const auto find = [&](const std::string& id) {
    return *std::find_if(games.begin(), games.end(), [&](const qp::KnownGame& g) { return g.id == id; });
  };
  EXPECT_EQ(find("rockstar:").name, "\u30B0\u30E9\u30F3\u30C9");
  EXPECT_FALSE(find("rockstar:empty-publisher").external_ids.contains("publisher"));
  EXPECT_EQ(find("rockstar:key-name-game").name, "Key Name Game");
  EXPECT_EQ(find("rockstar:seven-executables").process_names,
            (Ids{"A.exe", "B.exe", "C.exe", "D.exe", "E.exe", "F.exe"}))
      << "the first six in walk order";
}

TEST(UninstallFilter, WordsArePlainSubstringsOfLowerCasedValues) {
  struct Case {
    const char* provider;
    std::optional<std::string> publisher;
    std::optional<std::string> location;
    bool matches;
  };
  // The ea location word ends with a backslash: "C:\Program Files\EA Games" fails and the same
  // text with a closing backslash passes. Slashes are not turned into backslashes first. "Korea
  // Games" passes because "ea games" lies inside it. Either value can decide: "D:\Rockstar Games"
  // fails alone and passes with the publisher.
  const Case cases[] = {
      {"ea", "Korea Games", R"(C:\Anywhere)", true},
      {"ea", std::nullopt, R"(C:\Program Files\EA Games)", false},
      {"ea", std::nullopt, R"(C:\Program Files\EA Games\)", true},
      {"ea", std::nullopt, R"(C:\Program Files\EA GAMES\Racer)", true},
      {"ea", std::nullopt, "C:/Program Files/EA Games/Racer", false},
      {"ea", "Electronic Arts", std::nullopt, false},
      {"gog", "CD PROJE\u212AT RED", R"(C:\x)", true},  // the Kelvin sign lower-cases to k
      {"rockstar", std::nullopt, R"(D:\Games\GTA5)", true},
      {"rockstar", std::nullopt, R"(E:\Red Dead Redemption 2)", true},
      {"rockstar", std::nullopt, R"(D:\Rockstar Games)", false},
      {"rockstar", "Rockstar Games", R"(D:\Rockstar Games)", true},
      {"rockstar", std::nullopt, R"(D:\Rockstar Games\Racer)", true},
      {"legacy", "Rockstar Games", R"(D:\Games\Racer)", false},
      {"legacy", std::nullopt, R"(C:\Games\Bethesda.net Launcher\games\Fall)", true},
      {"legacy", std::nullopt, R"(C:\Amazon Games\Library\Racer)", true},
      {"riot", "Riot Games, Inc", R"(C:\x)", true},
      {"ubisoft", std::nullopt, R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\R)", true},
      {"battlenet", std::nullopt, R"(C:\Program Files (x86)\Battle.net\)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ql::uninstall_filter_matches(quorlane::testing::uninstall_of(c.provider), c.publisher, c.location),
        c.matches)
        << c.provider << " " << c.publisher.value_or("-") << " " << c.location.value_or("-");
  }
}

}  // namespace
