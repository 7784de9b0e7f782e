/*
 * Checks how Riot games are found from the Riot Client's files and the uninstall entries. The path
 * of RiotClientServices.exe is settled first, from the installs file or a default place, and every
 * command is built on it. Each folder under Metadata then gives a product and a patchline by its
 * name, and its settings file gives the install folder. Uninstall entries come last and are
 * dropped if their id is already listed. Three tests scan a Wine prefix; the others call single
 * steps on fakes.
 */
#include "detection/launchers/riot.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detection/launchers/launcher_prefix.hpp"
#include "detection/launchers/provider_rows.hpp"
#include "detection/scan/icon_color.hpp"
#include "platform/fake/fake_environment.hpp"
#include "platform/fake/fake_files.hpp"
#include "platform/fake/fake_registry.hpp"

namespace ql = quorlane::detection::launchers;
namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
using quorlane::testing::ids_of;
using Names = std::vector<std::string>;

namespace {

constexpr const char* kRiotGames = R"(C:\ProgramData\Riot Games)";
constexpr const char* kServices = R"(C:\Riot Games\Riot Client\RiotClientServices.exe)";

// The place tried when the installs file yields no existing path; it lies under ProgramData,
// unlike kServices.
std::string default_services() { return R"(C:\ProgramData\Riot Games\Riot Client\RiotClientServices.exe)"; }

// The folder name occurs twice: valorant.live gives
// Metadata\valorant.live\valorant.live.product_settings.yaml.
std::string metadata(std::string_view folder) {
  return std::string(kRiotGames) + R"(\Metadata\)" + std::string(folder) + "\\" + std::string(folder) +
         ".product_settings.yaml";
}

// The Riot Client's files as it writes them: forward slashes everywhere,
// the settings file a YAML document of many keys.
TEST(RiotScan, TheFilesAsTheRiotClientWritesThemThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  prefix.write(
      std::string(kRiotGames) + R"(\RiotClientInstalls.json)",
      R"({"associated_client":{"C:/Riot Games/League of Legends/":)"
      R"("C:/Riot Games/Riot Client/RiotClientServices.exe"},"patchlines":{"KeystoneFoundationLiveWin":)"
      R"("C:/Riot Games/Riot Client/RiotClientServices.exe"},)"
      R"("rc_default":"C:/Riot Games/Riot Client/RiotClientServices.exe",)"
      R"("rc_live":"C:/Riot Games/Riot Client/RiotClientServices.exe"})");
  prefix.exe(kServices);
  // Two keys hold paths, and only product_install_full_path may be used: the root would give
  // C:\Riot Games as the install folder.
  prefix.write(metadata("league_of_legends.live"),
               "auto_patching_enabled_by_player: true\n"
               "dependencies:\n    Direct X 9:\n        hash: \"0123abcd\"\n        phase: \"Succeeded\"\n"
               "        version: \"1.0.0\"\n"
               "locale_data:\n    available_locales:\n    - \"en_US\"\n    default_locale: \"en_US\"\n"
               "patching_policy: \"manual\"\npatchline_patching_ask_policy: \"ask\"\n"
               "product_install_full_path: \"C:/Riot Games/League of Legends\"\n"
               "product_install_root: \"C:/Riot Games\"\n"
               "settings:\n    create_shortcut: false\n    locale: \"en_US\"\nshould_repair: false\n");
  prefix.exe(R"(C:\Riot Games\League of Legends\LeagueClient.exe)");

  const auto games = quorlane::testing::row_scan("riot", {prefix.side()});
  ASSERT_EQ(ids_of(games), (Names{"riot:league_of_legends"}));
  EXPECT_EQ(games[0].name, "League of Legends");
  EXPECT_EQ(games[0].install_dir, R"(C:\Riot Games\League of Legends)");
  EXPECT_EQ(games[0].executable_path, R"(C:\Riot Games\League of Legends\LeagueClient.exe)");
  // The path contains spaces, so the commands need it in quotes.
  const std::string quoted = std::string("\"") + kServices + "\"";
  EXPECT_EQ(games[0].launch_command, quoted + " --launch-product=league_of_legends --launch-patchline=live");
  EXPECT_EQ(
      games[0].repair_command,
      quoted + " --launch-product=league_of_legends --launch-patchline=live --allow-multiple-clients=true");
}

TEST(RiotScan, ProductFoldersThenTheUninstallEntriesThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  // rc_default names a file that is not there, so the choice falls to rc_live.
  prefix.write(std::string(kRiotGames) + R"(\RiotClientInstalls.json)",
               R"({"associated_client":{},"rc_default":"C:/Riot Games/Riot Client/Missing.exe",)"
               R"("rc_live":"C:\\Riot Games\\Riot Client\\RiotClientServices.exe"})");
  prefix.exe(kServices);
  // The first line's folder does not exist, so the search goes on to the next line with the key.
  // Its indentation and the CRLF line ends must not get in the way.
  prefix.write(metadata("valorant.live"),
               "product_install_full_path: \"C:/Riot Games/Gone\"\r\n"
               "  product_install_full_path: \"C:/Riot Games/VALORANT/live\"\r\n"
               "product_install_root: \"C:/Riot Games\"\r\n");
  prefix.exe(R"(C:\Riot Games\VALORANT\live\VALORANT.exe)");
  // Single quotes and the closing separator are both removed from the path.
  prefix.write(metadata("bacon.live"), "product_install_full_path: 'C:\\Riot Games\\LoR\\live\\'\n");
  prefix.exe(R"(C:\Riot Games\LoR\live\LoR.exe)");
  // These folders have no settings file, yet a product is listed for each name with a part before
  // the first dot. .hidden has none and is left out, as is the plain file readme.txt.
  prefix.folder(std::string(kRiotGames) + R"(\Metadata\league_of_legends.live)");
  prefix.folder(std::string(kRiotGames) + R"(\Metadata\keystone)");
  prefix.folder(std::string(kRiotGames) + R"(\Metadata\Valorant.pbe.2)");
  prefix.folder(std::string(kRiotGames) + R"(\Metadata\odd.)");
  prefix.folder(std::string(kRiotGames) + R"(\Metadata\.hidden)");
  prefix.write(std::string(kRiotGames) + R"(\Metadata\readme.txt)", "not a product");

  const auto games = quorlane::testing::row_scan("riot", {prefix.side()});
  // The indexes below depend on this order, which ignores letter case: valorant.live precedes
  // Valorant.pbe.2 because l sorts before p. Ids do respect case, so both remain.
  EXPECT_EQ(ids_of(games), (Names{"riot:bacon", "riot:keystone", "riot:league_of_legends", "riot:odd",
                                  "riot:valorant", "riot:Valorant", "riot:legends-of-runeterra"}))
      << "the uninstall entry riot:valorant is already listed; Legends of Runeterra's has an id of its own";

  const std::string quoted = std::string("\"") + kServices + "\"";
  const qp::KnownGame& valorant = games[4];
  EXPECT_EQ(valorant.name, "VALORANT");
  EXPECT_EQ(valorant.process_names, (Names{"VALORANT.exe"}));
  EXPECT_EQ(valorant.install_dir, R"(C:\Riot Games\VALORANT\live)")
      << "the later key line names an existing folder (written with '/')";
  EXPECT_EQ(valorant.executable_path, R"(C:\Riot Games\VALORANT\live\VALORANT.exe)");
  EXPECT_EQ(valorant.launch_command, quoted + " --launch-product=valorant --launch-patchline=live");
  EXPECT_EQ(valorant.uninstall_command, quoted + " --uninstall-product=valorant --uninstall-patchline=live");
  EXPECT_EQ(valorant.repair_command,
            quoted + " --launch-product=valorant --launch-patchline=live --allow-multiple-clients=true");
  EXPECT_EQ(valorant.external_ids,
            (std::map<std::string, std::string>{{"riotProduct", "valorant"}, {"riotPatchline", "live"}}));
  EXPECT_EQ(valorant.icon_color, qp::icon_color_for("riot:valorant"));
  EXPECT_EQ(valorant.source, "riot");

  EXPECT_EQ(games[0].install_dir, R"(C:\Riot Games\LoR\live)");
  EXPECT_EQ(games[0].executable_path, R"(C:\Riot Games\LoR\live\LoR.exe)");
  EXPECT_EQ(games[1].external_ids.at("riotPatchline"), "live") << "a name without '.'";
  EXPECT_FALSE(games[2].install_dir || games[2].executable_path) << "no settings file";
  // The patchline after the dot is empty, and the option is still written, with nothing behind the
  // equals sign.
  EXPECT_EQ(games[3].launch_command, quoted + " --launch-product=odd --launch-patchline=");
  // Known products are matched by exact case. Valorant is therefore an unknown one, which gets a
  // title made from its id and the client's own process name.
  EXPECT_EQ(games[5].name, "Riot \u2014 Valorant");
  EXPECT_EQ(games[5].process_names, (Names{"RiotClientServices.exe"}));
  EXPECT_EQ(games[5].external_ids.at("riotPatchline"), "pbe.2");
}

TEST(RiotScan, TheClientServicesPathDecidesWhetherTheClientCounts) {
  struct Case {
    const char* what;
    std::optional<std::string> installs;
    bool default_exists;
    std::optional<std::string> chosen;
  };
  const std::string live = R"(C:\Live\RiotClientServices.exe)";
  // A path from the file is used only if it is a text and exists, and it goes before the default
  // place, as the first row shows with both files present. A number in rc_default is passed over
  // for rc_live. A file that is missing, broken or not an object leads to the default, and when
  // that is absent too there is no client.
  const Case cases[] = {
      {"rc_default", R"({"rc_default":"C:\\Live\\RiotClientServices.exe"})", true, live},
      {"numeric rc_default", R"({"rc_default":5,"rc_live":"C:\\Live\\RiotClientServices.exe"})", false, live},
      {"no installs file", std::nullopt, true, default_services()},
      {"not JSON", "{rc_default", true, default_services()},
      {"an array", R"(["C:\\Live\\RiotClientServices.exe"])", true, default_services()},
      {"nothing exists", R"({"rc_default":"C:\\Nowhere.exe"})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no file of an earlier row can satisfy a later one.
    auto files = std::make_shared<qw::FakeFileSystem>();
    auto environment = std::make_shared<qw::FakeEnvironment>();
    environment->set("ProgramData", R"(C:\ProgramData)");
    files->add_directory(R"(C:\ProgramData\Riot Games\Metadata\valorant.live)");
    files->add_file(live);
    if (c.installs) files->add_file(R"(C:\ProgramData\Riot Games\RiotClientInstalls.json)", *c.installs);
    if (c.default_exists) files->add_file(default_services());
    const qw::WindowsSide side(std::make_shared<qw::FakeRegistry>(), files, environment);
    EXPECT_EQ(ql::riot_client_services(side, R"(C:\ProgramData)"), c.chosen) << c.what;
    // The one Metadata folder gives one game, but only if the client was found; without it the
    // product is not listed.
    EXPECT_EQ(ql::read_riot_installs(side, "riot").size(), c.chosen ? 1U : 0U) << c.what;
  }
}

TEST(RiotSettings, TheFirstUsableInstallLine) {
  qw::FakeFileSystem files;
  files.add_directory(R"(C:\Games\Val)");
  // Double quotes are stripped from the ends first, even doubled ones, and single quotes after
  // them. So "'...'" comes out bare, while '"..."' keeps its double quotes and names no folder.
  // The key must begin the line after any spaces, in exact case and with its colon. An empty value
  // moves on to the next line. Slashes are returned as written; the scan's result has them turned.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"product_install_full_path: C:\\Games\\Val", R"(C:\Games\Val)"},
      {"  product_install_full_path:   \"\"C:/Games/Val\"\"  ", "C:/Games/Val"},
      {"product_install_full_path: \"'C:\\Games\\Val'\"", R"(C:\Games\Val)"},
      {"product_install_full_path: '\"C:\\Games\\Val\"'", std::nullopt},  // the double quotes go first
      {"Product_Install_Full_Path: C:\\Games\\Val", std::nullopt},
      {"product_install_full_path C:\\Games\\Val", std::nullopt},
      {"product_install_full_path: \"\"\nproduct_install_full_path: C:\\Games\\Val", R"(C:\Games\Val)"},
      {"# product_install_full_path: C:\\Games\\Val", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ql::riot_install_folder(files, text), expected) << text;

  // The split is at the first dot, so a.b.c leaves b.c as the patchline. Only a name without a dot
  // gets "live"; a trailing dot means an empty patchline.
  const std::pair<const char*, std::pair<const char*, const char*>> names[] = {
      {"valorant", {"valorant", "live"}}, {"a.b.c", {"a", "b.c"}}, {"odd.", {"odd", ""}}, {".x", {"", "x"}}};
  for (const auto& [name, split] : names) {
    const auto folder = ql::split_riot_folder_name(name);
    EXPECT_EQ(folder.product_id, split.first) << name;
    EXPECT_EQ(folder.patchline, split.second) << name;
  }
}

TEST(RiotScan, WithoutTheMetadataFolderOnlyTheUninstallEntries) {
  quorlane::testing::LauncherPrefix prefix;
  // The two programs are created because an uninstall entry counts only if its program is found:
  // the League of Legends test above makes neither file and lists neither game. No
  // RiotClientServices.exe is created, so these entries do not depend on the client.
  prefix.exe(R"(C:\Riot Games\LoR\live\LoR.exe)");
  prefix.exe(R"(C:\Riot Games\VALORANT\live\VALORANT.exe)");
  EXPECT_EQ(ids_of(quorlane::testing::row_scan("riot", {prefix.side()})),
            (Names{"riot:legends-of-runeterra", "riot:valorant"}))
      << "no Metadata folder";
}

}  // namespace
