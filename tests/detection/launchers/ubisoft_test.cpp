/*
 * Checks how Ubisoft games are found, from the whole scan down to its parts. The first test lays
 * out folders in a Wine prefix whose hives name the games and runs the provider's row over them;
 * the other two call the registry reader and the executable walker directly on in-memory fakes.
 * Rows from the launcher's own keys come before those from the uninstall entries.
 */
#include "detection/launchers/ubisoft.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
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

TEST(UbisoftScan, TheLauncherKeysThenTheUninstallEntriesThroughRealWine) {
  quorlane::testing::LauncherPrefix prefix;
  prefix.exe(R"(C:\Games\Far Cry 5\FarCry5.exe)");
  prefix.exe(R"(C:\Games\Far Cry 5\upc.exe)");
  prefix.exe(R"(C:\Games\Far Cry 5\bin\FC_m64.exe)");
  prefix.folder(R"(D:\Ubisoft\Racer Legends)");
  // A folder with an executable and still no expected row, so a missing folder is not what keeps
  // its entry out.
  prefix.exe(R"(C:\Games\Only64\Only.exe)");

  const auto games = quorlane::testing::row_scan("ubisoft", {prefix.side()});
  EXPECT_EQ(ids_of(games), (Names{"ubisoft:635", "ubisoft:720", "ubisoft:far-cry-5"}))
      << "801's folder is gone, 802 names none, 999 is in the 64-bit view only";

  const qp::KnownGame& far_cry = games[0];
  EXPECT_EQ(far_cry.name, "Far Cry 5");
  // InstallDir as the launcher writes it ("C:/Games/Far Cry 5/"), in the
  // catalogue's path form.
  EXPECT_EQ(far_cry.install_dir, R"(C:\Games\Far Cry 5)");
  // upc.exe lies in the same folder but is left out; FC_m64.exe comes from the bin subfolder.
  EXPECT_EQ(far_cry.process_names, (Names{"FarCry5.exe", "FC_m64.exe"}))
      << "the one named like the game first";
  EXPECT_EQ(far_cry.executable_path, R"(C:\Games\Far Cry 5\FarCry5.exe)");
  EXPECT_EQ(far_cry.launch_command, "uplay://launch/635/0");
  EXPECT_EQ(far_cry.uninstall_command, "uplay://uninstall/635");
  EXPECT_EQ(far_cry.last_played_at, 1700000000) << "taken as it stands";
  EXPECT_EQ(far_cry.external_ids, (std::map<std::string, std::string>{{"uplayId", "635"}}));
  EXPECT_EQ(far_cry.icon_color, qp::icon_color_for("ubisoft:635"));
  EXPECT_EQ(far_cry.source, "ubisoft");
  EXPECT_FALSE(far_cry.version || far_cry.repair_command);

  const qp::KnownGame& racer = games[1];
  EXPECT_EQ(racer.name, "Racer Legends");
  EXPECT_TRUE(racer.process_names.empty() && !racer.executable_path) << "a folder without executables counts";
  EXPECT_FALSE(racer.last_played_at) << "12a is no number";

  // The same folder and executable as games[0]: rows are not merged, so the game stands once under
  // its install id and once under the slug of its name.
  EXPECT_EQ(games[2].name, "Far Cry 5");
  EXPECT_EQ(games[2].executable_path, R"(C:\Games\Far Cry 5\FarCry5.exe)");
}

TEST(UbisoftRegistry, ALongInstallIdEndsTheEnumeration) {
  auto registry = std::make_shared<qw::FakeRegistry>();
  auto files = std::make_shared<qw::FakeFileSystem>();
  const std::string installs = R"(Software\Wow6432Node\Ubisoft\Launcher\Installs\)";
  // Keys come back by name: a1, a2, the 128 b's, c1. The name of 128 characters stops the loop
  // instead of being skipped, so c1 is lost while a2, set last but sorted before it, is kept. All
  // three ids get a folder, the long one C:\Games\bb.
  for (const std::string& id : {std::string("a1"), std::string(128, 'b'), std::string("c1")}) {
    registry->set_string(qw::RegistryHive::local_machine, installs + id, "InstallDir",
                         R"(C:\Games\)" + id.substr(0, 2));
    files->add_directory(R"(C:\Games\)" + id.substr(0, 2));
  }
  registry->set_string(qw::RegistryHive::local_machine, installs + "a2", "InstallDir", R"(C:\)");
  const qw::WindowsSide side(registry, files, std::make_shared<qw::FakeEnvironment>());
  const auto games = ql::read_ubisoft_registry(side, "ubisoft");
  EXPECT_EQ(ids_of(games), (Names{"ubisoft:a1", "ubisoft:a2"}));
  EXPECT_EQ(games[1].name, "a2") << "a drive root has no named component: the install id";
}

TEST(UbisoftExecutables, ItsOwnFoldersAndWords) {
  qw::FakeFileSystem files;
  // Words match inside a file name, so Cupcake.exe falls to "upc"; a folder name must match whole,
  // so Engines and MyTools are entered and Engine is not. Deep.exe lies on the fourth level,
  // C:\Tools being the first of three.
  for (const char* exe :
       {R"(C:\Tools\Game.EXE)", R"(C:\Tools\unins000.exe)", R"(C:\Tools\CrashReporter.exe)",
        R"(C:\Tools\GameSetup.exe)", R"(C:\Tools\upc.exe)", R"(C:\Tools\Cupcake.exe)",
        R"(C:\Tools\Engine\e.exe)", R"(C:\Tools\Engines\Kept.exe)", R"(C:\Tools\MyTools\Mine.exe)",
        R"(C:\Tools\Tools\t.exe)", R"(C:\Tools\a\b\c\Deep.exe)", R"(C:\Tools\x\Game.EXE)"}) {
    files.add_file(exe);
  }
  Names names;
  ql::find_ubisoft_executables(files, R"(C:\Tools)", 3, names);
  EXPECT_EQ(names, (Names{"Kept.exe", "Game.EXE", "Mine.exe", "Game.EXE"}))
      << "the start folder is searched whatever its name; names are not de-duplicated";
}

}  // namespace
