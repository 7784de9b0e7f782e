// The whole catalogue built with the program's own provider table over a
// Wine prefix that holds games of every launcher, in the launchers' real
// file layouts and the hives that real Wine wrote: Steam, EA, Ubisoft
// Connect, the Riot Client, GOG Galaxy and Rockstar in one test; the Epic
// Games Launcher, Xbox, Battle.net, Minecraft, itch, Amazon Games, Playnite,
// Heroic (also Heroic on Linux) and the registry fallback in the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/providers/catalog_build.hpp"
#include "detection/providers/local_scan.hpp"
#include "platform/fake/recording_sinks.hpp"

namespace qp = quorlane::detection::providers;
using Names = std::vector<std::string>;

namespace {

void lay_out_launchers(const quorlane::testing::LauncherPrefix& prefix) {
  // Steam: its own library (listed again in the folder's letter case,
  // scanned once) and
  // one on D:; one game installed outside the libraries.
  const std::string steamapps = R"(C:\Program Files (x86)\Steam\steamapps)";
  prefix.write(
      steamapps + R"(\libraryfolders.vdf)",
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n\t}\n"
      "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n");
  prefix.write(steamapps + R"(\appmanifest_570.acf)",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota Racer\"\n"
               "\t\"installdir\"\t\t\"dota racer\"\n}\n");
  prefix.exe(steamapps + R"(\common\dota racer\dota2.exe)");
  prefix.write(steamapps + R"(\appmanifest_1174180.acf)",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1174180\"\n\t\"name\"\t\t\"Red Dead Racer 2\"\n"
               "\t\"installdir\"\t\t\"C:\\\\Games\\\\Red Dead Racer 2\"\n}\n");
  prefix.exe(R"(C:\Games\Red Dead Racer 2\RDR2.exe)");
  prefix.write(R"(D:\SteamLibrary\steamapps\appmanifest_1091500.acf)",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"1091500\"\n\t\"name\"\t\t\"Night Racer\"\n"
               "\t\"installdir\"\t\t\"Night Racer\"\n}\n");
  prefix.exe(R"(D:\SteamLibrary\steamapps\common\Night Racer\NightRacer.exe)");

  // EA: a manifest of the EA app and one of Origin; the first game is in
  // the uninstall registry too.
  prefix.write(
      R"(C:\ProgramData\Electronic Arts\EA Services\Local Content\Battle Racer\Origin.OFR.50.0001.mfst)",
      "?dipInstallPath=C%3a%5cProgram+Files%5cEA+Games%5cBattle+Racer%5c&id=Origin.OFR.50.0001");
  prefix.write(R"(C:\Program Files\EA Games\Battle Racer\__Installer\installerdata.xml)",
               "<DiPManifest><gameTitles><gameTitle locale=\"en_US\">Battle Racer</gameTitle></gameTitles>"
               "</DiPManifest>");
  prefix.exe(R"(C:\Program Files\EA Games\Battle Racer\BattleRacer.exe)");
  prefix.write(R"(C:\ProgramData\Origin\LocalContent\Night\OFB-EAST_1234.mfst)",
               "id=OFB-EAST%3a1234&dipinstallpath=D%3a%5cOrigin+Games%5cNight+Racer");
  prefix.exe(R"(D:\Origin Games\Night Racer\Night.exe)");

  // Ubisoft Connect: the keys name C:/Games/Far Cry 5/ and D:\Ubisoft\Racer Legends\.
  prefix.exe(R"(C:\Games\Far Cry 5\FarCry5.exe)");
  prefix.folder(R"(D:\Ubisoft\Racer Legends)");

  // The Riot Client.
  const std::string riot = R"(C:\ProgramData\Riot Games)";
  prefix.write(riot + R"(\RiotClientInstalls.json)",
               R"({"rc_default":"C:\\Riot Games\\Riot Client\\RiotClientServices.exe"})");
  prefix.exe(R"(C:\Riot Games\Riot Client\RiotClientServices.exe)");
  prefix.write(riot + R"(\Metadata\valorant.live\valorant.live.product_settings.yaml)",
               "product_install_full_path: \"C:/Riot Games/VALORANT/live\"\n");
  prefix.exe(R"(C:\Riot Games\VALORANT\live\VALORANT.exe)");
  prefix.write(riot + R"(\Metadata\bacon.live\bacon.live.product_settings.yaml)",
               "product_install_full_path: \"C:/Riot Games/LoR/live\"\n");
  prefix.exe(R"(C:\Riot Games\LoR\live\LoR.exe)");

  // GOG Galaxy: the keys name C:\GOG Games\Sky, which the uninstall registry lists too.
  prefix.exe(R"(C:\GOG Games\Sky\bin\sky.exe)");

  // Rockstar: games found through the uninstall registry only.
  prefix.exe(R"(D:\Games\GTA5\GTA5.exe)");
  prefix.exe(R"(C:\Program Files\Rockstar Games\Max Racer\MaxRacer.exe)");
}

const qp::KnownGame& entry(const std::vector<qp::KnownGame>& games, std::string_view id) {
  const auto found =
      std::find_if(games.begin(), games.end(), [id](const qp::KnownGame& g) { return g.id == id; });
  if (found == games.end()) throw std::logic_error("no entry " + std::string(id));
  return *found;
}

// Every row's scanner names its records by the row: their source is the
// row's, their ids begin with it; each row that gives records here is
// counted in `named`.
void expect_records_named_by_their_rows(const std::vector<qp::ProviderDescriptor>& table,
                                        const quorlane::platform::winside::WindowsSide& side,
                                        std::set<std::string>& named) {
  for (const qp::ProviderDescriptor& row : table) {
    if (!row.scan) continue;
    for (const qp::KnownGame& game : row.scan({side})) {
      EXPECT_EQ(game.source, row.source) << row.id << " " << game.id;
      EXPECT_TRUE(game.id.starts_with(std::string(row.source) + ":")) << row.id << " " << game.id;
      named.emplace(row.id);
    }
  }
}

namespace qw = quorlane::platform::winside;

// One read of a scan from the registry, the path in the 64-bit view of a
// 64-bit prefix (the 32-bit view's Software\X is Software\Wow6432Node\X),
// its parts lower-cased.
struct Access {
  enum class Kind { open, value, subkeys };
  Kind kind = Kind::open;
  qw::RegistryHive hive = qw::RegistryHive::local_machine;
  std::vector<std::string> path;
  std::string value;  // Kind::value
};

std::vector<std::string> native_parts(qw::RegistryHive hive, qw::RegistryView view, std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : std::string(path) + "\\") {
    if (c != '\\') {
      part.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
    }
  }
  if (hive == qw::RegistryHive::local_machine && view == qw::RegistryView::wow64_32 && !parts.empty() &&
      parts[0] == "software" && (parts.size() < 2 || parts[1] != "wow6432node")) {
    parts.insert(parts.begin() + 1, "wow6432node");
  }
  return parts;
}

std::string utf8(std::u16string_view text) {
  std::string out;
  for (const char16_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

// A registry that notes every key opened, every value asked for and every
// enumeration of subkeys, and answers from another. It fixes no content,
// so that no scan takes what another scan read of it.
class NotingRegistry final : public qw::Registry {
 public:
  explicit NotingRegistry(const qw::Registry& inner) : inner_(inner) {}

  class Key final : public qw::RegistryKey {
   public:
    Key(const NotingRegistry& owner, std::unique_ptr<qw::RegistryKey> inner, qw::RegistryHive hive,
        std::vector<std::string> path)
        : owner_(owner), inner_(std::move(inner)), hive_(hive), path_(std::move(path)) {}
    qw::RegStatus enum_subkey(std::uint32_t index, std::span<char16_t> name,
                              std::uint32_t& name_length) const override {
      owner_.note({Access::Kind::subkeys, hive_, path_, {}});
      return inner_->enum_subkey(index, name, name_length);
    }
    qw::RegStatus query_value(std::u16string_view name, std::uint32_t* type, std::uint8_t* data,
                              std::uint32_t* data_size) const override {
      std::string lower = utf8(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      owner_.note({Access::Kind::value, hive_, path_, lower});
      return inner_->query_value(name, type, data, data_size);
    }
    quorlane::Result<std::unique_ptr<qw::RegistryKey>, qw::RegStatus> open_subkey(
        std::u16string_view path) const override {
      std::vector<std::string> full = path_;
      for (std::string& part : native_parts(hive_, qw::RegistryView::native, utf8(path)))
        full.push_back(std::move(part));
      owner_.note({Access::Kind::open, hive_, full, {}});
      auto opened = inner_->open_subkey(path);
      if (!opened) return std::unexpected(opened.error());
      return std::make_unique<Key>(owner_, std::move(*opened), hive_, std::move(full));
    }
    std::uint64_t content_hash() const override { return inner_->content_hash(); }

   private:
    const NotingRegistry& owner_;
    std::unique_ptr<qw::RegistryKey> inner_;
    qw::RegistryHive hive_;
    std::vector<std::string> path_;
  };

  quorlane::Result<std::unique_ptr<qw::RegistryKey>, qw::RegStatus> open_key(
      qw::RegistryHive hive, std::u16string_view path, qw::RegistryView view) const override {
    std::vector<std::string> parts = native_parts(hive, view, utf8(path));
    note({Access::Kind::open, hive, parts, {}});
    auto opened = inner_.open_key(hive, path, view);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<Key>(*this, std::move(*opened), hive, std::move(parts));
  }

  std::vector<Access> take() const {
    const std::lock_guard hold(mutex_);
    return std::exchange(noted_, {});
  }

 private:
  void note(Access access) const {
    const std::lock_guard hold(mutex_);
    noted_.push_back(std::move(access));
  }
  const qw::Registry& inner_;
  mutable std::mutex mutex_;
  mutable std::vector<Access> noted_;
};

// Whether `read`, a read that a row states, covers what the scan did.
bool covers(const qp::RegistryRead& read, const Access& access) {
  if (read.hive != access.hive) return false;
  const std::vector<std::string> key = native_parts(read.hive, read.view, read.key);
  const bool within =
      access.path.size() >= key.size() && std::equal(key.begin(), key.end(), access.path.begin());
  if (!read.value) return within;
  if (access.path != key) return false;
  std::string value(*read.value);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return access.kind == Access::Kind::open || (access.kind == Access::Kind::value && access.value == value);
}

// Every row's scan reads of the registry only what its row says it reads
// (registry_reads_of): what it reads beside is not in its fingerprint, so a
// change there would not be seen while its folders are unchanged.
void expect_registry_reads_stated(const std::vector<qp::ProviderDescriptor>& table,
                                  const qw::WindowsSide& side) {
  const auto noting = std::make_shared<NotingRegistry>(side.registry());
  const qw::WindowsSide noted = side.with_registry(noting);
  for (const qp::ProviderDescriptor& row : table) {
    if (!row.scan) continue;
    (void)row.scan({noted});
    const std::vector<qp::RegistryRead> stated = qp::registry_reads_of(row);
    for (const Access& access : noting->take()) {
      const bool covered = std::any_of(stated.begin(), stated.end(),
                                       [&](const qp::RegistryRead& read) { return covers(read, access); });
      std::string path;
      for (const std::string& part : access.path) path += "\\" + part;
      EXPECT_TRUE(covered) << row.id << " reads "
                           << (access.hive == qw::RegistryHive::local_machine ? "HKLM" : "HKCU") << path
                           << (access.kind == Access::Kind::value     ? " value " + access.value
                               : access.kind == Access::Kind::subkeys ? " (its subkeys)"
                                                                      : "");
    }
  }
}

// The ids of the catalogue's entries that a launcher gave.
std::set<std::string> launcher_ids_of(const qp::CatalogBuild& build) {
  std::set<std::string> ids;
  for (const auto& game : *build.games) {
    if (game.source != "wellknown") ids.insert(game.id);
  }
  return ids;
}

TEST(LauncherCatalog, TheProgramsTableBuildsAndMergesEveryLaunchersGames) {
  quorlane::testing::LauncherPrefix prefix;
  lay_out_launchers(prefix);
  const quorlane::platform::fake::CapturedLog quiet;
  qp::ProviderScanCache cache;
  const auto table = qp::provider_table();
  const qp::CatalogBuild build =
      qp::build_catalog(qp::CatalogSources{{prefix.side()}, table, &cache}, nullptr);

  const std::set<std::string> launcher_ids = launcher_ids_of(build);
  EXPECT_EQ(launcher_ids,
            (std::set<std::string>{"steam:570", "steam:1174180", "steam:1091500", "ea:Origin.OFR.50.0001",
                                   "ea:OFB-EAST%3a1234", "ubisoft:635", "ubisoft:720", "riot:bacon",
                                   "riot:valorant", "gog:1207658924", "gog:123", "gog:789",
                                   "rockstar:grand-racer-v", "rockstar:max-racer"}));

  const std::map<std::string, std::uint64_t> found = {{"steam", 3}, {"ea", 3},  {"ubisoft", 3},
                                                      {"riot", 3},  {"gog", 4}, {"rockstar", 5}};
  for (const auto& report : build.report.providers) {
    const auto expected = found.find(report.id);
    if (expected == found.end()) continue;
    EXPECT_EQ(report.games_found, expected->second) << report.id;
    EXPECT_FALSE(report.reason) << report.id;
  }
  EXPECT_EQ(build.report.duplicates_merged, 8U);
  EXPECT_EQ(build.report.cross_source_merges, 3U)
      << "the two Rockstar records of the Steam game, the fallback's record of Rockstar's Max Racer";

  // Steam and Rockstar report the same folder: one entry, Steam's fields first.
  const qp::KnownGame& rdr = entry(*build.games, "steam:1174180");
  EXPECT_EQ(rdr.name, "Red Dead Racer 2");
  EXPECT_EQ(rdr.source, "steam");
  EXPECT_EQ(rdr.install_dir, R"(C:\Games\Red Dead Racer 2)");
  EXPECT_EQ(rdr.launch_command, "steam://run/1174180");
  EXPECT_EQ(rdr.process_names, (Names{"RDR2.exe"}));
  EXPECT_EQ(rdr.evidence,
            (Names{R"(steam:C:\Games\Red Dead Racer 2)", R"(rockstar:C:\Games\Red Dead Racer 2)"}));
  EXPECT_FLOAT_EQ(rdr.confidence, 0.99F);

  const qp::KnownGame& battle = entry(*build.games, "ea:Origin.OFR.50.0001");
  EXPECT_EQ(battle.name, "Battle Racer");
  EXPECT_EQ(battle.install_dir, R"(C:\Program Files\EA Games\Battle Racer)");
  EXPECT_EQ(battle.launch_command, "origin2://library/open/Origin.OFR.50.0001");
  EXPECT_EQ(battle.external_ids.at("publisher"), "Electronic Arts") << "taken over from the uninstall entry";
  EXPECT_FLOAT_EQ(battle.confidence, 0.95F);

  const qp::KnownGame& far_cry = entry(*build.games, "ubisoft:635");
  EXPECT_EQ(far_cry.launch_command, "uplay://launch/635/0");
  EXPECT_EQ(far_cry.evidence, Names{R"(ubisoft:C:\Games\Far Cry 5)"})
      << "the uninstall entry of C:\\Games\\Far Cry 5\\\\ folded in: its folder in the same form";

  EXPECT_EQ(
      entry(*build.games, "riot:valorant").launch_command,
      R"("C:\Riot Games\Riot Client\RiotClientServices.exe" --launch-product=valorant --launch-patchline=live)");
  EXPECT_EQ(entry(*build.games, "riot:bacon").evidence, Names{R"(riot:C:\Riot Games\LoR\live)"});
  EXPECT_EQ(entry(*build.games, "gog:1207658924").launch_command, "goggalaxy://openGameView/1207658924");
  EXPECT_EQ(entry(*build.games, "gog:1207658924").external_ids.at("publisher"), "GOG.com")
      << "the uninstall entry of the same folder folded in";
  EXPECT_EQ(entry(*build.games, "steam:1091500").install_dir,
            R"(D:\SteamLibrary\steamapps\common\Night Racer)");
  EXPECT_FLOAT_EQ(entry(*build.games, "steam:1091500").confidence, 0.98F);
  const qp::KnownGame& gta = entry(*build.games, "rockstar:grand-racer-v");
  EXPECT_EQ(gta.install_dir, R"(D:\Games\GTA5)");
  EXPECT_FALSE(gta.launch_command);
  EXPECT_FLOAT_EQ(gta.confidence, 0.95F);

  // A second build is served from the cache and gives the same catalogue.
  const qp::CatalogBuild again =
      qp::build_catalog(qp::CatalogSources{{prefix.side()}, table, &cache}, nullptr);
  EXPECT_EQ(*again.games, *build.games);

  std::set<std::string> named;
  expect_records_named_by_their_rows(table, prefix.side(), named);
  EXPECT_EQ(named, (std::set<std::string>{"steam", "ea", "ubisoft", "riot", "gog", "rockstar", "legacy",
                                          "wellknown"}));
  std::vector<qp::ProviderDescriptor> with_local = table;
  for (qp::ProviderDescriptor& row : with_local) {
    if (row.installed_scan) row.scan = qp::local_scan_roots;
  }
  expect_registry_reads_stated(with_local, prefix.side());
}

void lay_out_more_launchers(const quorlane::testing::LauncherPrefix& prefix) {
  // Epic: one game, which Heroic's installed list names too (same folder).
  prefix.write(
      R"(C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests\F1.item)",
      R"({"FormatVersion": 0, "DisplayName": "Fortnite", "InstallLocation": "C:\\Games\\Fortnite",)"
      R"( "LaunchExecutable": "FortniteGame/Binaries/Win64/FortniteLauncher.exe", "AppName": "Fortnite",)"
      R"( "CatalogItemId": "4fe75bbc5a674f4f9b356b5c90567da5", "InstallTags": []})");
  prefix.exe(R"(C:\Games\Fortnite\FortniteGame\Binaries\Win64\FortniteLauncher.exe)");
  prefix.write(
      R"(C:\users\root\AppData\Roaming\heroic\legendaryConfig\legendary\installed.json)",
      R"({"Fortnite": {"app_name": "Fortnite", "install_path": "C:\\Games\\Fortnite", "title": "Fortnite"}})");
  // Heroic on Linux: a game below the Linux user's home, its settings
  // beside it.
  prefix.linux_write(".config/heroic/legendaryConfig/legendary/installed.json",
                     R"({"Min": {"app_name": "Min", "executable": "x64/Hades.exe", "install_path": ")" +
                         (prefix.linux_home() / "Games" / "Hades").string() + R"(", "title": "Hades"}})");
  prefix.linux_write(".config/heroic/GamesConfig/Min.json",
                     R"({"Min": {"winePrefix": "/p"}, "version": "v0"})");
  prefix.linux_write("Games/Hades/x64/Hades.exe", "MZ");
  // Xbox: a game folder of XboxGames (the Wine side lists no packages).
  prefix.exe(R"(D:\XboxGames\Forza\Content\Forza.exe)");
  // Battle.net: the product database of the fixtures, its Overwatch folder.
  prefix.battlenet_database();
  prefix.exe(R"(C:\Program Files (x86)\Overwatch\Overwatch.exe)");
  // Minecraft: Java Edition of the prefix and Prism Launcher.
  prefix.write(R"(C:\users\root\AppData\Roaming\.minecraft\launcher_profiles.json)",
               R"({"profiles": {}, "selectedProfile": "abc"})");
  prefix.folder(R"(C:\users\root\AppData\Roaming\PrismLauncher)");
  // itch: one game with its receipt.
  prefix.write(
      R"(C:\users\root\AppData\Roaming\itch\apps\pixel-quest\.itch\receipt.json)",
      R"({"cave": {"id": "abc", "game": {"title": "Pixel Quest"}}, "files": [{"name": "Pixel.exe", "size": 9}]})");
  prefix.exe(R"(C:\users\root\AppData\Roaming\itch\apps\pixel-quest\Pixel.exe)");
  // Amazon Games: a game that the uninstall registry lists too (the fallback).
  prefix.write(
      R"(D:\Amazon Games\Library\Amazon Racer\fuel.json)",
      R"({"SchemaVersion": "2", "Main": {"Command": "AmazonRacer.exe"}, "Metadata": {"Id": "amzn1.racer"}})");
  prefix.exe(R"(D:\Amazon Games\Library\Amazon Racer\AmazonRacer.exe)");
  // Playnite: a game of the library.
  prefix.write(
      R"(C:\users\root\AppData\Roaming\Playnite\library\games\a1.json)",
      R"({"Id": "a1", "Name": "Sky Game", "IsInstalled": true, "InstallDirectory": "C:\\GOG Games\\Sky",)"
      R"( "GameActions": [{"Path": "{InstallDir}\\sky.exe", "IsPlayAction": true}]})");
  // The registry fallback: a Bethesda.net game.
  prefix.exe(R"(C:\Program Files (x86)\Bethesda.net Launcher\games\Fallout Racer\Fallout.exe)");
}

TEST(LauncherCatalog, TheSecondLaunchersThroughTheProgramsTable) {
  quorlane::testing::LauncherPrefix prefix;
  lay_out_more_launchers(prefix);
  const quorlane::platform::fake::CapturedLog quiet;
  qp::ProviderScanCache cache;
  const auto table = qp::provider_table();
  const auto side = prefix.side_with_linux_user();
  const qp::CatalogBuild build = qp::build_catalog(qp::CatalogSources{{side}, table, &cache}, nullptr);

  const std::set<std::string> launcher_ids = launcher_ids_of(build);
  EXPECT_EQ(launcher_ids, (std::set<std::string>{
                              "epic:4fe75bbc5a674f4f9b356b5c90567da5", "heroic:hades", "xbox:forza",
                              "battlenet:overwatch", "battlenet:s2", "battlenet:wow", "battlenet:WoW",
                              "minecraft:java", "minecraft:prism", "itch:pixel-quest", "amazon:amzn1.racer",
                              "launcher:fallout-racer", "gog:1207658924", "gog:123", "gog:789"}))
      << "the GOG keys of the hives; Playnite's game lies in the folder of one of them";

  const std::map<std::string, std::uint64_t> found = {{"epic", 1},      {"xbox", 1},   {"battlenet", 4},
                                                      {"minecraft", 2}, {"itch", 1},   {"amazon", 1},
                                                      {"playnite", 1},  {"heroic", 2}, {"legacy", 2}};
  for (const auto& report : build.report.providers) {
    const auto expected = found.find(report.id);
    if (expected == found.end()) continue;
    EXPECT_EQ(report.games_found, expected->second) << report.id;
    EXPECT_FALSE(report.reason) << report.id;
  }

  const qp::KnownGame& fortnite = entry(*build.games, "epic:4fe75bbc5a674f4f9b356b5c90567da5");
  EXPECT_EQ(fortnite.evidence, (Names{R"(epic:C:\Games\Fortnite)", R"(heroic:C:\Games\Fortnite)"}))
      << "Heroic's record of the same folder folded in";
  EXPECT_FLOAT_EQ(fortnite.confidence, 0.99F) << "two sources agree";
  EXPECT_EQ(fortnite.launch_command,
            "com.epicgames.launcher://apps/4fe75bbc5a674f4f9b356b5c90567da5?action=launch&silent=true");
  const qp::KnownGame& racer = entry(*build.games, "amazon:amzn1.racer");
  EXPECT_EQ(racer.evidence.size(), 2U) << "the fallback's uninstall entry of the same folder folded in";
  EXPECT_EQ(racer.launch_command, "amazon-games://play/amzn1.racer");
  const qp::KnownGame& hades = entry(*build.games, "heroic:hades");
  EXPECT_EQ(hades.install_dir, prefix.linux_home_windows() + R"(\Games\Hades)");
  EXPECT_EQ(hades.executable_path, prefix.linux_home_windows() + R"(\Games\Hades\x64\Hades.exe)");
  EXPECT_EQ(hades.external_ids.at("heroicAppName"), "Min");
  EXPECT_FLOAT_EQ(hades.confidence, 0.9F);
  EXPECT_EQ(entry(*build.games, "battlenet:overwatch").name, "Overwatch 2");
  EXPECT_FLOAT_EQ(entry(*build.games, "itch:pixel-quest").confidence, 0.85F);
  EXPECT_EQ(entry(*build.games, "xbox:forza").install_dir, R"(D:\XboxGames\Forza\Content)");
  EXPECT_EQ(entry(*build.games, "launcher:fallout-racer").source, "launcher");
  const qp::KnownGame& sky = entry(*build.games, "gog:1207658924");
  EXPECT_EQ(sky.evidence.back(), R"(playnite:C:\GOG Games\Sky)");
  EXPECT_EQ(sky.launch_command, "goggalaxy://openGameView/1207658924") << "the first provider's fields first";

  const qp::CatalogBuild again = qp::build_catalog(qp::CatalogSources{{side}, table, &cache}, nullptr);
  EXPECT_EQ(*again.games, *build.games);

  // The local scan too, as the program installs it.
  qp::install_local_scan(qp::local_scan_roots);
  const std::vector<qp::ProviderDescriptor> with_local = qp::provider_table();
  qp::install_local_scan({});
  std::set<std::string> named;
  expect_records_named_by_their_rows(with_local, side, named);
  EXPECT_EQ(named, (std::set<std::string>{"epic", "xbox", "battlenet", "minecraft", "itch", "amazon",
                                          "playnite", "heroic", "local", "legacy", "gog", "wellknown"}));
  expect_registry_reads_stated(with_local, side);
}

// What real installs carry beside games: the launchers' services, web
// helpers, overlays and patchers, anti-cheat services, crash reporters,
// Steam's redistributables, and the folders that hold many games. The
// catalogue, local scan included, lists the games alone, each once, each
// record's install folder the game's own.
TEST(LauncherCatalog, OnlyGamesAreListedAndEachFromItsOwnFolder) {
  quorlane::testing::LauncherPrefix prefix;
  const auto pe = [&prefix](std::string_view path, const char* fixture = "no_version64.exe") {
    prefix.write(path, quorlane::testing::winside_fixture(std::string("pe/") + fixture));
  };
  // An engine's file, so that the local scan takes a folder's programs as
  // probable games.
  const auto marker = [&prefix](std::string_view folder) {
    prefix.write(std::string(folder) + R"(\UnityPlayer.dll)", "x");
  };
  struct Layout {
    const char* folder;
    std::vector<const char*> programs;
  };
  const Layout helpers[] = {
      {R"(C:\Program Files (x86)\Epic Games\Epic Online Services)",
       {"EpicOnlineServicesUserHelper.exe", "EpicOnlineServicesHost.exe",
        "EOSOverlayRenderer-Win64-Shipping.exe"}},
      {R"(C:\Riot Games\Riot Client\RiotClientElectron)",
       {"Riot Client.exe", "Riot Client Helper (GPU).exe"}},
      {R"(C:\Program Files\Rockstar Games\Launcher)",
       {"Launcher.exe", "LauncherPatcher.exe", "RockstarSteamHelper.exe"}},
      {R"(C:\Program Files\EA\AC)", {"EAAntiCheat.GameService.exe"}},
      {R"(C:\Program Files (x86)\Battle.net)", {"BlizzardError.exe"}},
  };
  for (const Layout& layout : helpers) {
    marker(layout.folder);
    for (const char* program : layout.programs) pe(std::string(layout.folder) + "\\" + program);
  }
  // Games: one beside its reporter and its anti-cheat launcher (which
  // score higher than the game), one in EA's library, one in its
  // publisher's folder, one in Rockstar's library that the launcher's
  // uninstall entry names, one the Epic Games Launcher installed deep in a
  // folder of the player's.
  marker(R"(C:\Games\Racer)");
  pe(R"(C:\Games\Racer\Racer.exe)");
  pe(R"(C:\Games\Racer\BsSndRpt64.exe)", "racer64_signed.exe");
  pe(R"(C:\Games\Racer\EAAntiCheat.GameServiceLauncher.exe)", "racer64_signed.exe");
  marker(R"(C:\Program Files (x86)\Origin Games\Night Racer)");
  pe(R"(C:\Program Files (x86)\Origin Games\Night Racer\game.exe)");
  marker(R"(C:\Games\Quorlane Test Games\Deluxe)");
  pe(R"(C:\Games\Quorlane Test Games\Deluxe\Deluxe.exe)", "racer64.exe");
  pe(R"(C:\Program Files\Rockstar Games\Max Racer\MaxRacer.exe)", "racer64_signed.exe");
  prefix.write(R"(C:\ProgramData\Epic\EpicGamesLauncher\Data\Manifests\Foo.item)",
               R"({"DisplayName": "Foo", "InstallLocation": "D:\\Games\\Collection\\Foo",)"
               R"( "LaunchExecutable": "Foo.exe", "CatalogItemId": "foo"})");
  marker(R"(D:\Games\Collection\Foo)");
  pe(R"(D:\Games\Collection\Foo\Foo.exe)");
  // Steam's redistributables in the prefix's library and in one on D:,
  // beside a game.
  const auto app = [&prefix](const std::string& library, const std::string& id, const std::string& name,
                             const std::string& folder) {
    prefix.write(library + R"(\steamapps\appmanifest_)" + id + ".acf",
                 "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + name +
                     "\"\n\t\"installdir\"\t\t\"" + folder + "\"\n}\n");
  };
  const std::string steam = R"(C:\Program Files (x86)\Steam)";
  prefix.write(
      steam + R"(\steamapps\libraryfolders.vdf)",
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n\t}\n"
      "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n");
  app(steam, "228980", "Steamworks Common Redistributables", "Steamworks Shared");
  pe(steam + R"(\steamapps\common\Steamworks Shared\_CommonRedist\vcredist\2022\vc_redist.x64.exe)");
  app(steam, "1007", "Steamworks SDK Redist", "Steamworks SDK Redist");
  pe(steam + R"(\steamapps\common\Steamworks SDK Redist\steamservice.exe)");
  app(R"(D:\SteamLibrary)", "228980", "Steamworks Common Redistributables", "Steamworks Shared");
  pe(R"(D:\SteamLibrary\steamapps\common\Steamworks Shared\DotNet\dotnetfx.exe)");
  app(steam, "570", "Dota Racer", "dota racer");
  pe(steam + R"(\steamapps\common\dota racer\dota2.exe)");

  const quorlane::platform::fake::CapturedLog quiet;
  qp::install_local_scan(qp::local_scan_roots);
  const auto table = qp::provider_table();
  qp::install_local_scan({});
  qp::ProviderScanCache cache;
  const qp::CatalogBuild build =
      qp::build_catalog(qp::CatalogSources{{prefix.side()}, table, &cache}, nullptr);

  std::map<std::string, std::string> folders;
  for (const qp::KnownGame& game : *build.games) {
    if (game.source != "wellknown") folders.emplace(game.id, game.install_dir.value_or("(none)"));
  }
  EXPECT_EQ(folders, (std::map<std::string, std::string>{
                         {"steam:570", steam + R"(\steamapps\common\dota racer)"},
                         {"epic:foo", R"(D:\Games\Collection\Foo)"},
                         {"rockstar:max-racer", R"(C:\Program Files\Rockstar Games\Max Racer)"},
                         {"local:racer", R"(C:\Games\Racer)"},
                         {"local:game", R"(C:\Program Files (x86)\Origin Games\Night Racer)"},
                         {"local:racer-deluxe", R"(C:\Games\Quorlane Test Games\Deluxe)"},
                         {"gog:1207658924", R"(C:\GOG Games\Sky)"},
                         {"gog:123", R"(C:\GOG Games\Nothing)"},
                         {"gog:789", R"(C:\GOG Games\Hollow)"},
                     }));
  const qp::KnownGame& racer = entry(*build.games, "local:racer");
  EXPECT_EQ(racer.process_names, Names{"Racer.exe"})
      << "its reporter and anti-cheat launcher are no names of it";
  EXPECT_EQ(racer.executable_path, R"(C:\Games\Racer\Racer.exe)");
  const qp::KnownGame& max = entry(*build.games, "rockstar:max-racer");
  EXPECT_EQ(max.evidence.size(), 3U) << "the launcher's record keeps the local scan's of its folder";
  const qp::KnownGame& foo = entry(*build.games, "epic:foo");
  EXPECT_EQ(foo.executable_path, R"(D:\Games\Collection\Foo\Foo.exe)");
  EXPECT_EQ(foo.source, "epic");
  EXPECT_EQ(foo.evidence, (Names{R"(epic:D:\Games\Collection\Foo)", R"(local:D:\Games\Collection)",
                                 R"(local:D:\Games\Collection\Foo)"}))
      << "the local scan's record of the folder above folds into the launcher's, which keeps its paths";
}

}  // namespace
