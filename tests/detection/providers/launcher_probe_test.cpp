// Install-location probes of the launchers, as their provider rows give them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "detection/providers/launcher_probe.hpp"
#include "platform/fake/fake_windows_side.hpp"
#include "platform/winside/test_prefix.hpp"

namespace qp = quorlane::detection::providers;
namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;

namespace {

using Paths = std::vector<std::string>;

// The id is built before the source is moved from; the other way round it would be made from a
// moved-from string. Games of one source share an id here, for example "gog:x", which the probes'
// tests do not mind.
qp::KnownGame game_of(std::string source, std::optional<std::string> install_dir) {
  qp::KnownGame g = qp::known_game_default();
  g.id = source + ":x";
  g.source = std::move(source);
  g.install_dir = std::move(install_dir);
  return g;
}

// Builds an expected status for comparison as a whole. The third member stays empty in all of
// them, and a reason is given only where the launcher is not installed.
qp::ProviderStatus status(const char* id, bool installed, std::optional<std::string> path,
                          std::optional<std::string> reason = std::nullopt) {
  return {id, installed, std::nullopt, std::move(path), std::move(reason)};
}

// The path is compared as text, so letter case and the direction of slashes count in the
// expectations.
qp::LauncherPresence found(const std::string& path) { return {path, true, std::nullopt}; }

// The probe of the provider row `id`.
qp::LauncherPresence probe_install(std::string_view id, const qw::WindowsSide& side) {
  // The id must name an existing provider row, as the lookup's result is dereferenced without a
  // check.
  return qp::probe_launcher_install(side, qp::find_provider(id)->probe);
}
const qp::LauncherPresence not_installed{std::nullopt, false, "not-installed"};

// Candidates are only built here, nothing is looked up on disk. With no variable set, two of
// itch's folders fall back to the same C:\itch, and the repeat stays in the list.
TEST(LauncherCandidates, EnvironmentFoldersWithTheirFallbacks) {
  qw::FakeWindowsSide fake;
  // The side is made once, before any variable is set. It reads through to the fake's environment,
  // so the changes further down show up in later calls.
  const qw::WindowsSide side = fake.side();
  // Nothing set: the fixed texts, and no profile candidate for itch.
  EXPECT_EQ(qp::launcher_install_candidates(side, "itch"),
            (Paths{R"(C:\itch)", R"(C:\itch\apps)", R"(C:\itch)"}));
  EXPECT_EQ(qp::launcher_install_candidates(side, "riot"),
            (Paths{R"(C:\Program Files (x86)\Riot Vanguard)", R"(C:\Program Files\Riot Games)",
                   R"(C:\Program Files (x86)\Riot Games)", R"(C:\ProgramData\Riot Games)"}));
  // The unset application data folders fall back to the drive's top, hence C:\.minecraft and
  // C:\Packages. The package folder is entry 4, which is checked again below with a variable set.
  EXPECT_EQ(qp::launcher_install_candidates(side, "minecraft"),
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
  // An empty APPDATA gives the bare "itch", with no separator in front. "D:/Local/" keeps its own
  // slashes, and the profile, now set, adds a fourth entry at the end.
  EXPECT_EQ(qp::launcher_install_candidates(side, "itch"),
            (Paths{"itch", R"(itch\apps)", "D:/Local/itch", R"(C:\users\Zoë\itch\apps)"}));
  // The value that is no Unicode leaves the fixed Program Files (x86) text in place, while entry 1
  // below follows the variable ProgramFiles.
  EXPECT_EQ(qp::launcher_install_candidates(side, "riot")[0], R"(C:\Program Files (x86)\Riot Vanguard)");
  EXPECT_EQ(qp::launcher_install_candidates(side, "riot")[1], R"(E:\Apps\Riot Games)");
  EXPECT_EQ(qp::launcher_install_candidates(side, "minecraft")[4],
            R"(D:/Local/Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)");
  // The profile has no fixed text to fall back on, so its candidate disappears and the list
  // shrinks from four entries to three.
  fake.environment->set_not_unicode("USERPROFILE");
  EXPECT_EQ(qp::launcher_install_candidates(side, "itch").size(), 3u);
}

TEST(FirstExistingLauncherDir, TheEarliestCandidateThatExistsWins) {
  qw::FakeWindowsSide fake;
  fake.files->add_directory(R"(C:\B)");
  fake.files->add_file(R"(C:\C.txt)", "a file counts too");
  // Two links with different outcomes: this one's target does not exist, the next one's does.
  fake.files->add_link(R"(C:\Dangling)", R"(C:\Nowhere)");
  fake.files->add_link(R"(C:\Linked)", R"(C:\B)");
  const auto& files = *fake.files;
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{}), not_installed);
  // None of the three counts: a missing folder, a link to nothing and a relative path.
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\A)", R"(C:\Dangling)", "relative"}),
            not_installed);
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\A)", R"(c:/b/)", R"(C:\C.txt)"}),
            found("c:/b/"))
      << "the candidate is reported as it was built";
  // The order of the list decides, not the kind of entry: the file comes first and wins over a
  // real folder.
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\C.txt)", R"(C:\B)"}), found(R"(C:\C.txt)"));
  // The link is reported under its own path, not as its target C:\B.
  EXPECT_EQ(qp::first_existing_launcher_dir(files, Paths{R"(C:\Dangling)", R"(C:\Linked)"}),
            found(R"(C:\Linked)"));
}

// The probes against a prefix laid out by Wine.
TEST(LauncherProbes, InAWinePrefix) {
  quorlane::testing::TestPrefix prefix;
  // Built once, while the folders below are made step by step. Each probe must see the disk as it
  // is at that moment.
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  // These three checks show that a fresh prefix holds no trace of the launchers, so later hits
  // come from the folders made here.
  EXPECT_EQ(probe_install("itch", side), not_installed);
  EXPECT_EQ(probe_install("riot", side), not_installed);
  EXPECT_EQ(probe_install("minecraft", side), not_installed);

  // The prefix's Windows user is called root, so APPDATA leads to this folder.
  const fs::path roaming = prefix.drive_c() / "users/root/AppData/Roaming";
  fs::create_directories(roaming / "itch/apps");
  fs::create_directories(prefix.drive_c() / "users/root/itch/apps");
  EXPECT_EQ(probe_install("itch", side), found(R"(C:\users\root\AppData\Roaming\itch)"))
      << "the folder wins over its apps subfolder and over the profile's";

  fs::create_directories(prefix.drive_c() / "Program Files/Riot Games");
  EXPECT_EQ(probe_install("riot", side), found(R"(C:\Program Files\Riot Games)"));
  // Created in lower case, yet the expected path has the candidate's capitals: the probe returns
  // the text it looked for, not the name on disk.
  fs::create_directories(prefix.drive_c() / "Program Files (x86)/riot vanguard");
  EXPECT_EQ(probe_install("riot", side), found(R"(C:\Program Files (x86)\Riot Vanguard)"))
      << "looked up without regard to case, Vanguard first";

  // The package entry comes last in Minecraft's list and is a plain file here, which is enough for
  // a hit.
  prefix.write("drive_c/users/root/AppData/Local/Packages/Microsoft.MinecraftUWP_8wekyb3d8bbwe",
               "a plain file");
  EXPECT_EQ(probe_install("minecraft", side),
            found(R"(C:\users\root\AppData\Local\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)"));
  // The link's target is not created until later, so the same link is first absent and then
  // present.
  fs::create_directory_symlink(prefix.root() / "elsewhere", roaming / ".minecraft");
  EXPECT_EQ(probe_install("minecraft", side).install_path,
            R"(C:\users\root\AppData\Local\Packages\Microsoft.MinecraftUWP_8wekyb3d8bbwe)")
      << "a link to nothing is absent";
  // With its target in place the link counts, and .minecraft, the first candidate, now wins over
  // the package entry.
  fs::create_directories(prefix.root() / "elsewhere");
  EXPECT_EQ(probe_install("minecraft", side), found(R"(C:\users\root\AppData\Roaming\.minecraft)"));
}

// Pins the length and order of the longer lists, since the first hit decides which folder is
// reported.
TEST(LauncherCandidates, EveryLauncherInTheOrderTried) {
  qw::FakeWindowsSide fake;
  const qw::WindowsSide side = fake.side();
  const auto steam = qp::launcher_install_candidates(side, "steam");
  // Two Program Files folders, then two names for each of the 24 drives C to Z: 2 + 24 * 2 = 50.
  // Drive D starts at entry 4 and Z:\SteamLibrary is entry 49. The size is asserted because the
  // entries are indexed next.
  ASSERT_EQ(steam.size(), 50u);
  EXPECT_EQ((Paths{steam[0], steam[1], steam[2], steam[3], steam[4], steam[49]}),
            (Paths{R"(C:\Program Files (x86)\Steam)", R"(C:\Program Files\Steam)", R"(C:\Steam)",
                   R"(C:\SteamLibrary)", R"(D:\Steam)", R"(Z:\SteamLibrary)"}));
  const auto amazon = qp::launcher_install_candidates(side, "amazon");
  // Two fixed places and one folder for each drive from C to Z make 26. C:\Amazon Games appears
  // both first and as drive C's entry.
  ASSERT_EQ(amazon.size(), 26u);
  EXPECT_EQ((Paths{amazon[0], amazon[1], amazon[2], amazon[25]}),
            (Paths{R"(C:\Amazon Games)", R"(C:\Program Files\Amazon Games)", R"(C:\Amazon Games)",
                   R"(Z:\Amazon Games)"}));
  EXPECT_EQ(qp::launcher_install_candidates(side, "ea"),
            (Paths{R"(C:\Program Files\Electronic Arts\EA Desktop)",
                   R"(C:\Program Files (x86)\Electronic Arts\EA Desktop)", R"(C:\Program Files (x86)\Origin)",
                   R"(C:\ProgramData\EA Desktop)"}));
  EXPECT_EQ(qp::launcher_install_candidates(side, "heroic"),
            (Paths{R"(C:\heroic)", R"(C:\Programs\heroic)", R"(C:\Program Files\Heroic Games Launcher)"}));
  // HOME adds two entries at the end, which do not exist without it. They are joined with a
  // backslash, so the Linux path ends up with mixed separators.
  fake.environment->set("HOME", "/home/player");
  EXPECT_EQ(
      qp::launcher_install_candidates(side, "heroic"),
      (Paths{R"(C:\heroic)", R"(C:\Programs\heroic)", R"(C:\Program Files\Heroic Games Launcher)",
             R"(/home/player\.config\heroic)", R"(/home/player\.var/app/com.heroicgameslauncher.hgl)"}));
  fake.environment->set("ProgramFiles(x86)", "");
  EXPECT_EQ(qp::launcher_install_candidates(side, "steam")[0], "Steam") << "an empty value is used as it is";
  // Xbox has no folders to try, so its status cannot come from a folder probe.
  EXPECT_EQ(qp::launcher_install_candidates(side, "xbox"), Paths{});
}

// Evidence is added step by step to one fake machine, so the order of the steps matters: each
// expectation rests on what was added before it.
TEST(ProbeLauncherStatus, FoldersRegistryAndCatalogue) {
  qw::FakeWindowsSide fake;
  const qw::WindowsSide side = fake.side();
  const std::vector<qp::KnownGame> none;

  // Nothing on the machine.
  EXPECT_EQ(qp::probe_launcher_status(side, "gog", none),
            status("gog", false, std::nullopt, "not-installed"));
  // Xbox and local count as installed on a bare machine, with no path to show.
  EXPECT_EQ(qp::probe_launcher_status(side, "xbox", none), status("xbox", true, std::nullopt));
  EXPECT_EQ(qp::probe_launcher_status(side, "local", none), status("local", true, std::nullopt));
  // The sources here equal the ids asked for, to prove that a catalogue entry cannot make an
  // unknown id a provider. "Steam" differs from the real id only in its capital.
  const std::vector<qp::KnownGame> odd_sources = {game_of("legacy", "C:\\L"), game_of("wellknown", "C:\\W"),
                                                  game_of("Steam", "C:\\S")};
  for (const char* id : {"legacy", "wellknown", "Steam", ""}) {
    EXPECT_EQ(qp::probe_launcher_status(side, id, odd_sources),
              status(id, false, std::nullopt, "unsupported-provider"))
        << id;
  }

  // The catalogue as evidence: the first game of that source decides the path.
  const std::vector<qp::KnownGame> catalog = {game_of("steam", "C:\\Steam Games"),
                                              game_of("gog", std::nullopt),
                                              game_of("gog", "C:\\GOG Games\\Sky")};
  // The first gog game has no folder, so the path stays empty although the second game has one.
  // The game alone still proves that the launcher is there.
  EXPECT_EQ(qp::probe_launcher_status(side, "gog", catalog), status("gog", true, std::nullopt));
  EXPECT_EQ(qp::probe_launcher_status(side, "steam", catalog), status("steam", true, R"(C:\Steam Games)"));
  // Ids are matched with regard to case, so the catalogue's gog games do not help.
  EXPECT_EQ(qp::probe_launcher_status(side, "GOG", catalog),
            status("GOG", false, std::nullopt, "unsupported-provider"));

  // A folder wins over the catalogue; the earlier candidate over a later one.
  fake.files->add_directory(R"(C:\Program Files (x86)\Origin)");
  // Origin's folder is the third of the four EA candidates, so creating the first one below
  // changes the answer.
  EXPECT_EQ(qp::probe_launcher_status(side, "ea", none),
            status("ea", true, R"(C:\Program Files (x86)\Origin)"));
  fake.files->add_directory(R"(C:\Program Files\Electronic Arts\EA Desktop)");
  EXPECT_EQ(qp::probe_launcher_status(side, "ea", none),
            status("ea", true, R"(C:\Program Files\Electronic Arts\EA Desktop)"));
  fake.files->add_directory(R"(C:\Program Files (x86)\GOG Galaxy)");
  // With the same catalogue gog had no path before; the folder now supplies one.
  EXPECT_EQ(qp::probe_launcher_status(side, "gog", catalog),
            status("gog", true, R"(C:\Program Files (x86)\GOG Galaxy)"));
  fake.files->add_file(R"(F:\Amazon Games)", "a plain file counts");
  EXPECT_EQ(qp::probe_launcher_status(side, "amazon", none), status("amazon", true, R"(F:\Amazon Games)"));

  // Steam: the registry value when it names something, spelled as the
  // folder is on disk.
  fake.registry->set_string(qw::RegistryHive::current_user, R"(Software\Valve\Steam)", "SteamPath",
                            "c:/program files (x86)/steam");
  // Neither the folder in the registry nor a candidate exists yet, so a SteamPath value alone is
  // no proof of an installation.
  EXPECT_EQ(qp::probe_launcher_status(side, "steam", none),
            status("steam", false, std::nullopt, "not-installed"))
      << "a SteamPath that names nothing falls through to the folders";
  fake.files->add_directory(R"(E:\SteamLibrary)");
  // SteamPath still names nothing, so this hit comes from the drive list: entry 2 + 2 * 2 + 1 = 7.
  EXPECT_EQ(qp::probe_launcher_status(side, "steam", none), status("steam", true, R"(E:\SteamLibrary)"));
  fake.files->add_directory(R"(C:\Program Files (x86)\Steam)");
  // The registry's folder now exists and wins over the library on E:. The path is given with
  // capitals and backslashes, unlike the value stored above.
  EXPECT_EQ(qp::probe_launcher_status(side, "steam", none),
            status("steam", true, R"(C:\Program Files (x86)\Steam)"));
}

TEST(ProbeLauncherStatus, InAWinePrefixWithItsHives) {
  quorlane::testing::TestPrefix prefix;
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  const std::vector<qp::KnownGame> none;
  // The prefix comes with a SteamPath in its hive, but the folder it names is not there yet.
  EXPECT_EQ(qp::probe_launcher_status(side, "steam", none),
            status("steam", false, std::nullopt, "not-installed"));
  // The hive's SteamPath is "c:/program files (x86)/steam".
  fs::create_directories(prefix.drive_c() / "Program Files (x86)/Steam");
  EXPECT_EQ(qp::probe_launcher_status(side, "steam", none),
            status("steam", true, R"(C:\Program Files (x86)\Steam)"));
  fs::create_directories(prefix.drive_c() / "ProgramData/Epic/EpicGamesLauncher");
  EXPECT_EQ(qp::probe_launcher_status(side, "epic", none),
            status("epic", true, R"(C:\ProgramData\Epic\EpicGamesLauncher)"));
  fs::create_directories(prefix.drive_c() / "users/root/AppData/Roaming/heroic");
  EXPECT_EQ(qp::probe_launcher_status(side, "heroic", none),
            status("heroic", true, R"(C:\users\root\AppData\Roaming\heroic)"));
  // The other launchers' folders made above must not count as evidence for this one.
  EXPECT_EQ(qp::probe_launcher_status(side, "rockstar", none),
            status("rockstar", false, std::nullopt, "not-installed"));
}

TEST(ProbeLauncherStatus, HeroicOnLinuxInTheUsersHome) {
  quorlane::testing::TestPrefix prefix;
  // The home is placed inside the temporary prefix, so the test never depends on the real user's
  // folders.
  const fs::path home = prefix.root() / "home" / "player";
  fs::create_directories(home / ".var/app/com.heroicgameslauncher.hgl");
  // The second argument gives the Linux user's home and its .config folder; the prefix root alone,
  // as in the last check, leaves both out.
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root(), {home, home / ".config"});
  const std::vector<qp::KnownGame> none;
  // The home is available here because one was passed in. Its Windows spelling is joined to the
  // Flatpak folder, whose forward slashes stay as they are.
  const std::string flatpak = *side.host_home() + R"(\.var/app/com.heroicgameslauncher.hgl)";
  EXPECT_EQ(qp::probe_launcher_status(side, "heroic", none), status("heroic", true, flatpak))
      << "the prefix has no HOME: the Linux user's home stands in for it";
  // The same prefix without a home finds nothing, so the hit above came from the home alone.
  EXPECT_EQ(qp::probe_launcher_status(qw::WindowsSide::from_prefix(prefix.root()), "heroic", none),
            status("heroic", false, std::nullopt, "not-installed"));
}

}  // namespace

namespace {

// Steam for Linux and the Java Edition installed natively, with a prefix
// and without one: the probes look where the scanners read them.
TEST(ProbeLauncherStatus, TheLinuxUsersOwnLaunchersWithAndWithoutAPrefix) {
  quorlane::testing::TestPrefix prefix;
  const fs::path home = prefix.root() / "home" / "player";
  fs::create_directories(home / ".minecraft");
  fs::create_directories(home / ".local/share/Steam/steamapps");
  const std::vector<qp::KnownGame> none;
  // The same expectations hold for both sides, so a native launcher is found whether or not a Wine
  // prefix exists.
  for (const qw::WindowsSide& side : {qw::WindowsSide::from_prefix(prefix.root(), {home, home / ".config"}),
                                      qw::WindowsSide::host_only({home, home / ".config"})}) {
    const std::string windows_home = *side.host_home();
    // Minecraft is checked through the bare install probe and then through the full status, which
    // must agree on the folder.
    EXPECT_EQ(probe_install("minecraft", side), found(windows_home + R"(\.minecraft)"));
    EXPECT_EQ(qp::probe_launcher_status(side, "minecraft", none),
              status("minecraft", true, windows_home + R"(\.minecraft)"));
    // The prefix's own SteamPath names a folder that was never made in this test, so it does not
    // stand in the way of the native Steam.
    EXPECT_EQ(qp::probe_launcher_status(side, "steam", none),
              status("steam", true, windows_home + R"(\.local\share\Steam)"));
  }
  // With neither a prefix nor a home there is nowhere to look, and the probe reports that instead
  // of failing.
  EXPECT_EQ(probe_install("minecraft", qw::WindowsSide::host_only({})), not_installed);

  // Another Minecraft launcher's data folder is a Minecraft too.
  fs::create_directories(prefix.drive_c() / "users/root/AppData/Roaming/PrismLauncher");
  // This side is given no home, so the native .minecraft is out of reach and only the
  // PrismLauncher folder can be the hit.
  EXPECT_EQ(probe_install("minecraft", qw::WindowsSide::from_prefix(prefix.root())),
            found(R"(C:\users\root\AppData\Roaming\PrismLauncher)"));
}

}  // namespace
