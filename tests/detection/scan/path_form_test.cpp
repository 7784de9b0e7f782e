/*
 * Checks how paths from game launchers are brought into one Windows form, so that the same folder
 * is spelled alike wherever it came from. The tests build up in layers: pure text rewriting, then
 * host paths turned into drive paths by a WindowsSide, then names given the case they have on
 * disk, and last commands and whole game records. The disk tests work on a temporary Wine prefix,
 * and ListingCounter wraps its files to measure what the lookup costs.
 */
#include "detection/scan/path_form.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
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
    // Applying the rewrite twice must give the same as once, so a path already in form can be
    // passed through again without harm.
    EXPECT_EQ(qp::windows_path_form(form), form) << "a form stays as it is: " << form;
  }
}

TEST(PathForm, HostPathsByTheSidesDrivesElseThroughZ) {
  const quorlane::testing::TestPrefix prefix;
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  // This is the host's own path of the folder that the prefix shows as drive C.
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
  // A leading slash alone does not make a host path: two of them open a server path, and a single
  // one has no name after it.
  EXPECT_FALSE(qp::is_host_path("//server/share"));
  EXPECT_FALSE(qp::is_host_path("/"));

  // Without a prefix: the host alone, through Z:.
  const qw::WindowsSide host = qw::WindowsSide::host_only({});
  // The same folder that came out under C: above now goes through Z:, because this side has no
  // prefix whose drive C could claim it.
  EXPECT_EQ(qp::side_path_form(host, drive_c + "/Games/Celeste"), z(drive_c + "/Games/Celeste"));
  EXPECT_EQ(qp::side_path_form(qw::WindowsSide::empty(), "/home/ann/x/"), R"(Z:\home\ann\x)")
      << "a side without drives still names it as Wine's Z: would";
}

// The prefix's own files, counting the folders it is asked to list.
class ListingCounter final : public qw::FileSystem {
 public:
  explicit ListingCounter(const qw::FileSystem& files) : files_(files) {}
  int listings() const { return listings_; }

  std::vector<char> drive_letters() const override { return files_.drive_letters(); }
  bool has_drive(char letter) const override { return files_.has_drive(letter); }
  quorlane::Result<qw::FileMetadata> metadata(std::string_view path) const override {
    return files_.metadata(path);
  }
  quorlane::Result<qw::FileMetadata> link_metadata(std::string_view path) const override {
    return files_.link_metadata(path);
  }
  quorlane::Result<std::unique_ptr<qw::DirListing>> list_directory(std::string_view path) const override {
    ++listings_;
    return files_.list_directory(path);
  }
  quorlane::Result<std::vector<qw::TypedEntry>> list_entry_types(std::string_view path) const override {
    ++listings_;
    return files_.list_entry_types(path);
  }
  quorlane::Result<std::vector<qw::NamedLink>> list_names(std::string_view path) const override {
    ++listings_;
    return files_.list_names(path);
  }
  quorlane::Result<std::string> read_file(std::string_view path, std::uint64_t limit) const override {
    return files_.read_file(path, limit);
  }
  quorlane::Result<std::unique_ptr<qw::RandomAccessFile>> open_file(std::string_view path) const override {
    return files_.open_file(path);
  }
  quorlane::Result<std::string> final_path(std::string_view path) const override {
    return files_.final_path(path);
  }

 private:
  const qw::FileSystem& files_;
  // Mutable because the listing methods are const, and atomic so that the count holds if calls
  // come from several threads.
  mutable std::atomic<int> listings_{0};
};

// Names take the case the prefix's folders have on disk as far as the
// prefix holds them; from the first name it does not hold, the path stays
// as written. A path the prefix does not hold whole (a game whose install
// is gone, one of thousands in a library) lists no folder on its way.
TEST(PathForm, NamesAsStoredAsFarAsThePrefixHoldsThem) {
  const quorlane::testing::TestPrefix prefix;
  const std::filesystem::path game =
      prefix.drive_c() / "Program Files (x86)" / "Steam" / "steamapps" / "common" / "Half-Life";
  std::filesystem::create_directories(game);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before any path is looked up.
  std::ofstream(game / "hl.exe") << "MZ";
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  const ListingCounter files(side.files());
  // In the third case "STEAM" is corrected to "Steam" because that folder exists, but from
  // "Missing" on nothing is, even though "common" and "half-life" match names elsewhere in the
  // tree. An unknown drive still gets its upper-case letter and backslashes.
  const std::pair<const char*, const char*> cases[] = {
      {"c:/program files (x86)/steam/steamapps/common/half-life/HL.EXE",
       R"(C:\Program Files (x86)\Steam\steamapps\common\Half-Life\hl.exe)"},
      {"c:/program files (x86)/steam/steamapps/common/Gone Game/gone.exe",
       R"(C:\Program Files (x86)\Steam\steamapps\common\Gone Game\gone.exe)"},
      {"c:/program files (x86)/STEAM/Missing/common/half-life",
       R"(C:\Program Files (x86)\Steam\Missing\common\half-life)"},
      {"c:/nowhere/x.exe", R"(C:\nowhere\x.exe)"},
      {"q:/no drive/x.exe", R"(Q:\no drive\x.exe)"},
  };
  for (const auto& [path, stored] : cases) {
    EXPECT_EQ(qp::stored_spelling(files, path), stored) << path;
  }
  // Checked after all the lookups, so the path that is found whole also has to get its stored case
  // without listing a folder.
  EXPECT_EQ(files.listings(), 0);
}

TEST(PathForm, ThePathACommandStartsWith) {
  const qw::WindowsSide side = qw::WindowsSide::empty();
  // Only a path in quotes at the very start is rewritten; the arguments after the closing quote
  // stay as written. Unquoted commands, URLs and shell: names are returned unchanged, since a
  // slash in them need not be a path separator. Empty quotes and a quote that is never closed
  // leave the command as it is.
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
  // The fields are rewritten in place, each by its own kind: the folder loses its end slash, the
  // doubled slash in the executable shrinks to one, and the repair command changes only inside its
  // quotes. The launch command is left unset to show that an absent field stays absent and does
  // not become an empty string.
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
