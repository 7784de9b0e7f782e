/*
 * Checks how a WindowsSide presents a Wine prefix, or the Linux host alone, as Windows folders,
 * drives, registry keys and paths. Most tests fill a TestPrefix, set host variables through
 * ScopedEnv, build a side with from_prefix, from_environment or empty, and then query it. The
 * variables belong to the whole process, so the guards are named locals that stay in force until
 * their scope ends. The last test builds its side from a FakeWindowsSide, whose environment is
 * filled by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/fake/fake_windows_side.hpp"
#include "platform/winside/test_prefix.hpp"
#include "platform/winside/windows_side.hpp"

namespace qw = quorlane::platform::winside;
namespace fs = std::filesystem;
using qw::EnvState;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The pointer from getenv may stop being valid once the variable is changed, so the old value
    // is copied into a string before setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while "" leaves it set but empty; the tests below use both.
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Guards in one scope are destroyed in reverse order, so two on the same name nest: the later
  // one puts back the earlier one's value, and the earlier one then restores the original.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty means the variable was not set before, which is distinct from a variable set to "".
  std::optional<std::string> old_;
};

// An unset variable and one that is not Unicode both come back as nullopt here, so tests that must
// tell them apart look at the state of env() instead.
std::optional<std::string> folder(const qw::WindowsSide& side, const char* name) {
  return side.env(name).unicode();
}

TEST(WindowsSide, EnvironmentFoldersComeFromThePrefix) {
  quorlane::testing::TestPrefix prefix;
  const ScopedEnv home("HOME", "/home/linux-user");
  // The host has its own APPDATA here, yet the table below expects the folder of the prefix: the
  // prefix wins over the Linux process.
  const ScopedEnv appdata("APPDATA", "/not/from/linux");
  const ScopedEnv own("QUORLANE_EXTRA_SCAN_ROOTS", "D:\\Games;E:\\");
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root());
  EXPECT_EQ(side.prefix(), fs::absolute(prefix.root()));
  // The lower-case programfiles row shows that names are matched whatever their case. HOME is set
  // on the host and still has to read as unset, while QUORLANE_EXTRA_SCAN_ROOTS comes through
  // unchanged.
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"ProgramFiles", R"(C:\Program Files)"},
      {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
      {"ProgramW6432", R"(C:\Program Files)"},
      {"ProgramData", R"(C:\ProgramData)"},
      {"USERPROFILE", R"(C:\users\root)"},
      {"APPDATA", R"(C:\users\root\AppData\Roaming)"},
      {"LOCALAPPDATA", R"(C:\users\root\AppData\Local)"},
      {"programfiles", R"(C:\Program Files)"},
      {"HOME", std::nullopt},
      {"SystemRoot", std::nullopt},
      {"QUORLANE_EXTRA_SCAN_ROOTS", R"(D:\Games;E:\)"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(folder(side, name), value) << name;
  EXPECT_EQ(side.env("HOME").state, EnvState::unset);
  EXPECT_EQ(side.env("PATH").text, std::getenv("PATH"));
  EXPECT_EQ(side.drive_letters(), std::vector<char>{'C'});
  // A round trip: the Windows path given by env() leads files() back to a real directory.
  EXPECT_TRUE(side.files().is_directory(*folder(side, "APPDATA")));
}

TEST(WindowsSide, FoldersWithoutHivesAndValuesThatAreNoUnicode) {
  quorlane::testing::TestPrefix bare(false);
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(bare.root());
  EXPECT_EQ(folder(side, "USERPROFILE"), R"(C:\users\root)") << "the one user folder besides Public";
  EXPECT_EQ(folder(side, "APPDATA"), R"(C:\users\root\AppData\Roaming)");
  EXPECT_EQ(folder(side, "ProgramData"), R"(C:\ProgramData)");

  quorlane::testing::TestPrefix odd(false);
  // Backslashes are escaped twice, once for C++ and once for the registry file, so four here stand
  // for one in the key name. The str(2) type marks an expandable string, which is why
  // %SystemDrive%\Data is expected as C:\Data.
  odd.write("system.reg",
            "WINE REGISTRY Version 2\n#arch=win64\n"
            "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\ProfileList] 1\n"
            "\"ProgramData\"=str(2):\"%SystemDrive%\\\\Data\"\n");
  // The file holds \xd800 followed by a plain d. The escape takes four hex digits and yields a
  // lone surrogate, which no valid Unicode text can contain.
  odd.write(
      "user.reg",
      "WINE REGISTRY Version 2\n[Volatile Environment] 1\n\"USERPROFILE\"=\"C:\\\\users\\\\b\\xd800d\"\n");
  const qw::WindowsSide side2 = qw::WindowsSide::from_prefix(odd.root());
  EXPECT_EQ(folder(side2, "ProgramData"), R"(C:\Data)") << "references are expanded";
  const qw::EnvValue profile = side2.env("USERPROFILE");
  EXPECT_EQ(profile.state, EnvState::not_unicode);
  // The text stays readable, with the bytes of U+FFFD in place of the surrogate. The literal is
  // split before "d" because d is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(profile.text,
            "C:\\users\\b\xEF\xBF\xBD"
            "d");
  EXPECT_FALSE(side2.env("APPDATA").is_set()) << "nothing is built on a profile that is no Unicode";
}

TEST(WindowsSide, NoPrefixGivesAnEmptySide) {
  const fs::path nowhere = fs::temp_directory_path() / "quorlane-no-such-prefix";
  const fs::path not_a_prefix = fs::temp_directory_path() / "quorlane-not-a-prefix";
  // The folder exists and is not empty, so it differs from the missing path above and must be
  // turned down for what it contains.
  fs::create_directories(not_a_prefix / "something");
  const ScopedEnv own("QUORLANE_TEST_FLAG", "on");
  // The three ways to end up without a prefix must be indistinguishable to a caller, so they share
  // one set of checks.
  for (const qw::WindowsSide& side : {qw::WindowsSide::empty(), qw::WindowsSide::from_prefix(nowhere),
                                      qw::WindowsSide::from_prefix(not_a_prefix)}) {
    EXPECT_FALSE(side.prefix().has_value());
    EXPECT_TRUE(side.drive_letters().empty());
    EXPECT_FALSE(side.files().exists(R"(C:\)"));
    EXPECT_FALSE(
        side.registry().open_key(qw::RegistryHive::current_user, u"Software", qw::RegistryView::native));
    EXPECT_FALSE(side.env("ProgramFiles").is_set());
    // Even a side without a prefix passes this host variable on.
    EXPECT_EQ(folder(side, "QUORLANE_TEST_FLAG"), "on");
  }
  // EXPECT goes on after a failed check, so the folder is removed in that case too.
  fs::remove_all(not_a_prefix);
}

TEST(WindowsSide, PrefixFromTheEnvironment) {
  quorlane::testing::TestPrefix named;
  quorlane::testing::TestPrefix home_prefix;
  const fs::path home = home_prefix.root() / "home";
  fs::create_directories(home);
  {
    const ScopedEnv wine("WINEPREFIX", named.root().c_str());
    EXPECT_EQ(qw::WindowsSide::prefix_from_environment(), named.root());
    // Finding a Steam key shows that the registry of the named prefix was really loaded, beyond
    // its path being returned.
    EXPECT_TRUE(qw::WindowsSide::from_environment().registry().open_key(
        qw::RegistryHive::current_user, u"Software\\Valve\\Steam", qw::RegistryView::native));
  }
  // An empty WINEPREFIX counts as not given, so the search moves on to .wine under HOME, which
  // does not exist until the link is made below.
  const ScopedEnv wine("WINEPREFIX", "");
  const ScopedEnv user_home("HOME", home.c_str());
  EXPECT_EQ(qw::WindowsSide::prefix_from_environment(), std::nullopt) << "no ~/.wine";
  fs::create_directory_symlink(home_prefix.root(), home / ".wine");
  // The answer is the path of the link itself, not the folder it points to.
  EXPECT_EQ(qw::WindowsSide::prefix_from_environment(), home / ".wine");
  const ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(qw::WindowsSide::prefix_from_environment(), std::nullopt);
  EXPECT_TRUE(qw::WindowsSide::from_environment().drive_letters().empty());
}

TEST(WindowsSide, TheLinuxUsersFoldersByTheirWindowsPaths) {
  quorlane::testing::TestPrefix prefix;
  const fs::path home = prefix.root() / "home" / "ann";
  fs::create_directories(home / ".config");
  // A second route to the same home, used below to show that homes/ann and home/ann give one
  // Windows path.
  fs::create_directory_symlink(prefix.root() / "home", prefix.root() / "homes");
  // Z: stands for the root of the host, so /a/home/ann becomes Z:\a\home\ann.
  std::string expected_home = "Z:";
  for (const char c : home.string()) expected_home.push_back(c == '/' ? '\\' : c);

  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root(), {home, home / ".config"});
  EXPECT_EQ(side.host_home(), expected_home);
  EXPECT_EQ(side.host_config_home(), expected_home + "\\.config");
  EXPECT_TRUE(side.files().is_directory(*side.host_config_home())) << "the path names the folder";
  EXPECT_EQ(side.windows_path_of(prefix.drive_c() / "Games" / "Racer"), R"(C:\Games\Racer)")
      << "a folder of drive C: by its drive, not by Z:";
  EXPECT_EQ(side.windows_path_of(prefix.root() / "homes" / "ann"), expected_home) << "links resolved";
  // A relative path has no fixed place on a drive, so there is nothing to translate.
  EXPECT_EQ(side.windows_path_of("relative/path"), std::nullopt);

  EXPECT_FALSE(qw::WindowsSide::from_prefix(prefix.root()).host_home()) << "no user unless one is given";
  const qw::WindowsSide empty = qw::WindowsSide::empty();
  EXPECT_EQ(empty.windows_path_of(home), std::nullopt) << "no drives, no Windows path";

  const ScopedEnv user_home("HOME", home.c_str());
  const ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  const qw::HostUser user = qw::HostUser::from_environment();
  EXPECT_EQ(user.home, home);
  EXPECT_EQ(user.config_home, home / ".config") << "a relative XDG_CONFIG_HOME does not count";
  // A relative HOME is dropped as well, and unlike the configuration folder it has no fallback.
  const ScopedEnv no_home("HOME", "not/absolute");
  EXPECT_EQ(qw::HostUser::from_environment().home, std::nullopt);
}

// Without a prefix the side holds the host alone, through Z:, so that the
// launchers of the Linux user (Steam for Linux) are still read.
TEST(WindowsSide, WithoutAPrefixTheHostThroughZ) {
  quorlane::testing::TestPrefix folders(false);
  const fs::path home = folders.root() / "home" / "ann";
  fs::create_directories(home / ".local/share/Steam/steamapps");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // side reads it.
  std::ofstream(home / ".local/share/Steam/steamapps/libraryfolders.vdf") << "\"libraryfolders\"\n{\n}\n";
  std::string expected_home = "Z:";
  for (const char c : home.string()) expected_home.push_back(c == '/' ? '\\' : c);

  // The named folder is not created, so WINEPREFIX is set but leads to no prefix.
  const ScopedEnv wine("WINEPREFIX", (folders.root() / "no prefix").c_str());
  const ScopedEnv user_home("HOME", home.c_str());
  const ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  const qw::WindowsSide side = qw::WindowsSide::from_environment();
  EXPECT_FALSE(side.prefix());
  EXPECT_TRUE(side.drive_letters().empty()) << "Z: is never a drive to scan";
  EXPECT_EQ(side.host_home(), expected_home);
  // The .config folder was not created in this test; the path follows from the home folder alone.
  EXPECT_EQ(side.host_config_home(), expected_home + "\\.config");
  const std::string library = expected_home + R"(\.local\share\Steam\steamapps)";
  EXPECT_TRUE(side.files().is_directory(library));
  EXPECT_EQ(side.files().read_file(library + R"(\libraryfolders.vdf)", 100), "\"libraryfolders\"\n{\n}\n");
  EXPECT_FALSE(side.env("APPDATA").is_set()) << "no Windows folders";
  EXPECT_FALSE(
      side.registry().open_key(qw::RegistryHive::current_user, u"Software", qw::RegistryView::native));
  // Drive letters are empty here, yet a drive map exists and carries Z:. The last check of this
  // test shows the contrast, where an empty side has a null map.
  ASSERT_NE(side.drive_map(), nullptr);
  EXPECT_EQ(side.windows_path_of(home / "Games"), expected_home + R"(\Games)");

  // A folder that holds nothing of a prefix is none either.
  fs::create_directories(folders.root() / "not a prefix");
  const ScopedEnv not_prefix("WINEPREFIX", (folders.root() / "not a prefix").c_str());
  EXPECT_EQ(qw::WindowsSide::from_environment().host_home(), expected_home);
  EXPECT_EQ(qw::WindowsSide::empty().drive_map(), nullptr) << "an empty side has nothing at all";
}

TEST(WindowsSide, AWinePrefixHasNoAppPackages) {
  quorlane::testing::TestPrefix prefix;
  const auto listing = qw::WindowsSide::from_prefix(prefix.root()).app_packages().list_packages();
  // The result is dereferenced next, so a failed listing must end the test here.
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->exit_code, 0U);
  EXPECT_EQ(listing->output, "[]");

  auto fake = std::make_shared<qw::FakeAppPackages>();
  fake->answer("[{}]", 3);
  const qw::WindowsSide side = qw::WindowsSide::from_prefix(prefix.root()).with_app_packages(fake);
  // A non-zero exit code is still a result with a value; error() is for a query that gave no
  // listing, as with fail() below.
  EXPECT_EQ(side.app_packages().list_packages()->exit_code, 3U);
  EXPECT_TRUE(side.registry().open_key(qw::RegistryHive::current_user, u"Software\\Valve\\Steam",
                                       qw::RegistryView::native))
      << "the rest of the side stays";
  // The side shares this fake, so a change made after the side was built alters its next answer.
  fake->fail("The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(side.app_packages().list_packages().error(),
            "The system cannot find the file specified. (os error 2)");
  // One query for the exit code and one for the error; the first listing above came from the
  // prefix's own source and is not counted.
  EXPECT_EQ(fake->queries(), 2);
}

TEST(FakeWindowsSide, EnvironmentStates) {
  qw::FakeWindowsSide fake;
  // An empty value still counts as set and as Unicode, unlike a variable that is missing.
  fake.environment->set("APPDATA", "");
  fake.environment->set_not_unicode("LOCALAPPDATA");
  fake.environment->set("ProgramData", "X");
  // This replaces the value "X", because both spellings name the same variable.
  fake.environment->set("PROGRAMDATA", R"(C:\ProgramData)");
  const qw::WindowsSide side = fake.side();
  EXPECT_EQ(side.env("appdata").state, EnvState::unicode);
  EXPECT_EQ(folder(side, "APPDATA"), "");
  EXPECT_EQ(side.env("LOCALAPPDATA").state, EnvState::not_unicode);
  EXPECT_EQ(folder(side, "LOCALAPPDATA"), std::nullopt);
  EXPECT_EQ(folder(side, "ProgramData"), R"(C:\ProgramData)") << "one variable whatever the case";
  EXPECT_FALSE(side.env("PATH").is_set()) << "the fake takes nothing from the real environment";
  // The side was built before this call and still sees the change, so it reads the fake's
  // variables live.
  fake.environment->unset("appData");
  EXPECT_FALSE(side.env("APPDATA").is_set());
}

}  // namespace
