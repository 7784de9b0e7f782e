// Install-location probes of the launchers known by their folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "detection/providers/launcher_probe.hpp"
#include "platform/winside/fake_windows_side.hpp"
#include "platform/winside/test_prefix.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

using Paths = std::vector<std::string>;

qp::LauncherPresence found(const std::string& path) { return {path, true, std::nullopt}; }
const qp::LauncherPresence not_installed{std::nullopt, false, "not-installed"};

TEST(LauncherCandidates, EnvironmentFoldersWithTheirFallbacks) {
  qw::FakeWindowsSide fake;
  const qw::WindowsSide side = fake.side();
  // Nothing set: the fixed texts, and no profile candidate for itch.
  EXPECT_EQ(qp::itch_install_candidates(side), (Paths{R"(C:\itch)", R"(C:\itch\apps)", R"(C:\itch)"}));
  EXPECT_EQ(qp::riot_install_candidates(side),
            (Paths{R"(C:\Program Files (x86)\Riot Vanguard)", R"(C:\Program Files\Riot Games)",
                   R"(C:\Program Files (x86)\Riot Games)", R"(C:\ProgramData\Riot Games)"}));
  EXPECT_EQ(qp::minecraft_install_candidates(side),
            (Paths{R"(C:\.minecraft)", R"(C:\Program Files (x86)\Minecraft Launcher)",
                   R"(C:\Program Files\Minecraft Launcher)", R"(C:\Programs\MinecraftLauncher)",
                   R"(C:\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)"}));

  // Each variable falls back on its own; an empty value is used as it is,
  // a value ending in a separator gets none added, one that is no Unicode
  // counts as missing.
  fake.environment->set("ProgramFiles", R"(E:\Apps\)");
  fake.environment->set("APPDATA", "");
  fake.environment->set("LOCALAPPDATA", "D:/Local/");
  fake.environment->set_not_unicode("ProgramFiles(x86)");
  fake.environment->set("USERPROFILE", R"(C:\users\Zoë)");
  EXPECT_EQ(qp::itch_install_candidates(side),
            (Paths{"itch", R"(itch\apps)", "D:/Local/itch", R"(C:\users\Zoë\itch\apps)"}));
  EXPECT_EQ(qp::riot_install_candidates(side)[0], R"(C:\Program Files (x86)\Riot Vanguard)");
  EXPECT_EQ(qp::riot_install_candidates(side)[1], R"(E:\Apps\Riot Games)");
  EXPECT_EQ(qp::minecraft_install_candidates(side)[4], R"(D:/Local/Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)");
  fake.environment->set_not_unicode("USERPROFILE");
  EXPECT_EQ(qp::itch_install_candidates(side).size(), 3u);
}

TEST(FirstExistingLauncherDir, TheEarliestCandidateThatExistsWins) {
  qw::FakeWindowsSide fake;
  fake.files->add_directory(R"(C:\B)");
  fake.files->add_file(R"(C:\C.txt)", "a file counts too");
  fake.files->add_link(R"(C:\Dangling)", R"(C:\Nowhere)");
  fake.files->add_link(R"(C:\Linked)", R"(C:\B)");
  const auto& files = *fake.files;
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{}), not_installed);
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\A)", R"(C:\Dangling)", "relative"}), not_installed);
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\A)", R"(c:/b/)", R"(C:\C.txt)"}), found("c:/b/"))
      << "the candidate is reported as it was built";
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\C.txt)", R"(C:\B)"}), found(R"(C:\C.txt)"));
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\Dangling)", R"(C:\Linked)"}), found(R"(C:\Linked)"));
}

// The probes against a prefix laid out by Wine.
TEST(LauncherProbes, InAWinePrefix) {
  quorlane::testing::TestPrefix prefix;
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  EXPECT_EQ(qp::probe_itch_install(side), not_installed);
  EXPECT_EQ(qp::probe_riot_install(side), not_installed);
  EXPECT_EQ(qp::probe_minecraft_install(side), not_installed);

  const fs::path roaming = prefix.drive_c() / "users/root/AppData/Roaming";
  fs::create_directories(roaming / "itch/apps");
  fs::create_directories(prefix.drive_c() / "users/root/itch/apps");
  EXPECT_EQ(qp::probe_itch_install(side), found(R"(C:\users\root\AppData\Roaming\itch)"))
      << "the folder wins over its apps subfolder and over the profile's";

  fs::create_directories(prefix.drive_c() / "Program Files/Riot Games");
  EXPECT_EQ(qp::probe_riot_install(side), found(R"(C:\Program Files\Riot Games)"));
  fs::create_directories(prefix.drive_c() / "Program Files (x86)/riot vanguard");
  EXPECT_EQ(qp::probe_riot_install(side), found(R"(C:\Program Files (x86)\Riot Vanguard)"))
      << "looked up without regard to case, Vanguard first";

  prefix.write("drive_c/users/root/AppData/Local/Packages/Microsoft.MinecraftUWP_8wekyb3d8bbwe", "a plain file");
  EXPECT_EQ(qp::probe_minecraft_install(side),
            found(R"(C:\users\root\AppData\Local\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)"));
  fs::create_directory_symlink(prefix.root() / "elsewhere", roaming / ".minecraft");
  EXPECT_EQ(qp::probe_minecraft_install(side).install_path,
            R"(C:\users\root\AppData\Local\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)")
      << "a link to nothing is absent";
  fs::create_directories(prefix.root() / "elsewhere");
  EXPECT_EQ(qp::probe_minecraft_install(side), found(R"(C:\users\root\AppData\Roaming\.minecraft)"));
}

}  // namespace
