#include "detection/scan/path_form.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/winside/test_prefix.hpp"
#include "platform/winside/windows_side.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;

namespace {

TEST(PathForm, OneWindowsFormForEveryLaunchersWay) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(c:/program files (x86)/steam\steamapps\common\Dota)",
       R"(C:\program files (x86)\steam\steamapps\common\Dota)"},
      {"C:/Program Files (x86)/Ubisoft/Ubisoft Game Launcher/games/Far Cry 3/",
       R"(C:\Program Files (x86)\Ubisoft\Ubisoft Game Launcher\games\Far Cry 3)"},
      {R"(C:/Riot Games/League of Legends\LeagueClient.exe)",
       R"(C:\Riot Games\League of Legends\LeagueClient.exe)"},
      {R"(D:\\SteamLibrary\steamapps\common\Source SDK Base)",
       R"(D:\SteamLibrary\steamapps\common\Source SDK Base)"},
      {R"(D:\Games\Racer\\)", R"(D:\Games\Racer)"},
      {R"(D:\Games\Racer\ph/work/bin/x64/Game.exe)", R"(D:\Games\Racer\ph\work\bin\x64\Game.exe)"},
      {R"(C:\)", R"(C:\)"},
      {"c:/", R"(C:\)"},
      {"C:", "C:"},
      {R"(\\server\share\\games\)", R"(\\server\share\games)"},
      {"//server/share/x", R"(\\server\share\x)"},
      {R"(\\?\C:\Games\x/y\)", R"(\\?\C:\Games\x/y)"},
      {R"(bin\Some.exe)", R"(bin\Some.exe)"},
      {"relative/Flat/", R"(relative\Flat)"},
      {R"(C:\Games\.\a\..\b)", R"(C:\Games\.\a\..\b)"},
      {R"(\)", R"(\)"},
      {"", ""},
  };
  for (const auto& [path, form] : cases) {
    EXPECT_EQ(qp::windows_path_form(path), form) << path;
    EXPECT_EQ(qp::windows_path_form(form), form) << "a form stays as it is: " << form;
  }
}

TEST(PathForm, HostPathsByTheSidesDrivesElseThroughZ) {
  const quorlane::testing::TestPrefix prefix;
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  const std::string drive_c = prefix.drive_c().string();
  const auto z = [](std::string host) {
    for (char& c : host) {
      if (c == '/') c = '\\';
    }
    return "Z:" + host;
  };
  EXPECT_EQ(qp::side_path_form(side, "/home/ann/Games/Heroic/rocketleague\\Binaries/Win64/RocketLeague.exe"),
            R"(Z:\home\ann\Games\Heroic\rocketleague\Binaries\Win64\RocketLeague.exe)")
      << "Heroic for Linux joins its Linux folders with '\\'";
  EXPECT_EQ(qp::side_path_form(side, drive_c + "/Games//Celeste/"), R"(C:\Games\Celeste)")
      << "a host folder on drive C: by its C: path";
  EXPECT_EQ(qp::side_path_form(side, R"(C:\Games\x\)"), R"(C:\Games\x)");
  EXPECT_FALSE(qp::is_host_path("//server/share"));
  EXPECT_FALSE(qp::is_host_path("/"));

  // Without a prefix: the host alone, through Z:.
  const qw::WindowsSide host = qw::WindowsSide::host_only({});
  EXPECT_EQ(qp::side_path_form(host, drive_c + "/Games/Celeste"), z(drive_c + "/Games/Celeste"));
  EXPECT_EQ(qp::side_path_form(qw::WindowsSide::empty(), "/home/ann/x/"), R"(Z:\home\ann\x)")
      << "a side without drives still names it as Wine's Z: would";
}

TEST(PathForm, ThePathACommandStartsWith) {
  const qw::WindowsSide side = qw::WindowsSide::empty();
  const std::pair<const char*, const char*> cases[] = {
      {R"("C:/Riot Games/Riot Client/RiotClientServices.exe" --launch-product=valorant --launch-patchline=live)",
       R"("C:\Riot Games\Riot Client\RiotClientServices.exe" --launch-product=valorant --launch-patchline=live)"},
      {R"("C:\GOG Games\Sky\unins000.exe")", R"("C:\GOG Games\Sky\unins000.exe")"},
      {"steam://run/570", "steam://run/570"},
      {R"(shell:AppsFolder\Microsoft.MinecraftUWP_8wekyb3d8bbwe!App)",
       R"(shell:AppsFolder\Microsoft.MinecraftUWP_8wekyb3d8bbwe!App)"},
      {"explorer.exe shell:AppsFolder/x!App", "explorer.exe shell:AppsFolder/x!App"},
      {R"("" -x)", R"("" -x)"},
      {R"("C:/never closed)", R"("C:/never closed)"},
  };
  for (const auto& [command, form] : cases) EXPECT_EQ(qp::command_path_form(side, command), form) << command;

  std::vector<qp::KnownGame> games(1);
  games[0].install_dir = "C:/A/";
  games[0].executable_path = "C:/A//a.exe";
  games[0].repair_command = R"("C:/A/fix.exe" /q)";
  games[0].external_ids["installDir"] = "C:/A/";
  qp::put_paths_in_form(side, games);
  EXPECT_EQ(games[0].install_dir, R"(C:\A)");
  EXPECT_EQ(games[0].executable_path, R"(C:\A\a.exe)");
  EXPECT_EQ(games[0].repair_command, R"("C:\A\fix.exe" /q)");
  EXPECT_FALSE(games[0].launch_command);
  EXPECT_EQ(games[0].external_ids.at("installDir"), "C:/A/") << "launcher values in externalIds stay as read";
}

}  // namespace
