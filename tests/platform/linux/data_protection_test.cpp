// The data protection of the OBS password on Linux: a key file where the
// session has no keyring, the Secret Service (gnome-keyring on a private
// bus) where it has one; both recover what they sealed after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/linux_data_protection.hpp"
#include "support.hpp"
#include "support/stale_temporary.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(DataProtection, KeyFileSealsAndRecoversAcrossRestarts) {
  TempDir temp;
  const fs::path key = temp.path() / "config" / "com.quorlane.pc" / "data-protection.key";
  std::string sealed;
  {
    LinuxDataProtection protection({key, false});
    auto made = protection.protect("pässword \"1\"");
    ASSERT_TRUE(made) << made.error();
    sealed = *made;
  }
  EXPECT_TRUE(sealed.starts_with("quorlane-sealed:v1:file:"));
  EXPECT_EQ(sealed.find("pässword"), std::string::npos);
  EXPECT_EQ(mode_of(key), 0600U);
  EXPECT_EQ(mode_of(key.parent_path()), 0700U);

  LinuxDataProtection restarted({key, false});
  EXPECT_EQ(restarted.unprotect(sealed), "pässword \"1\"");
  EXPECT_EQ(restarted.unprotect(restarted.protect("").value()), "");
  for (const std::string& other :
       {std::string("plain text"), sealed.substr(0, sealed.size() - 4) + "AAAA",
        "quorlane-sealed:v1:ss:" + sealed.substr(24), std::string("quorlane-sealed:v1:file:")}) {
    EXPECT_EQ(restarted.unprotect(other), std::nullopt) << other;
  }
  // Another user's key (another file) does not open it.
  LinuxDataProtection stranger({temp.path() / "elsewhere.key", false});
  ASSERT_TRUE(stranger.protect("x"));
  EXPECT_EQ(stranger.unprotect(sealed), std::nullopt);
}

TEST(DataProtection, AKeyFileWriteKilledBeforeLeavesNothingBehindTheNext) {
  TempDir temp;
  const fs::path key = temp.path() / "data-protection.key";
  const fs::path stale = quorlane::testing::plant_stale_temporary(key);
  LinuxDataProtection protection({key, false});
  ASSERT_TRUE(protection.protect("x"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(key));
}

// Runs in a child: the bus address is the process's, and GLib keeps its
// session connection for the life of the process.
int keyring_round(const fs::path& dir, const std::string& bus_address, const std::string& sealed_in,
                  std::string* sealed_out) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
  LinuxDataProtection protection({dir / "unused.key", true});
  if (!sealed_in.empty())
    return protection.unprotect(sealed_in) == std::optional<std::string>("obs-pw") ? 0 : 3;
  auto sealed = protection.protect("obs-pw");
  if (!sealed) return 4;
  testing::write_text(dir / "sealed.txt", *sealed);
  (void)sealed_out;
  return 0;
}

std::expected<testing::Daemon, std::string> start_keyring(const fs::path& home, const std::string& bus) {
  fs::create_directories(home / ".cache");
  const std::string command = "printf 'login-pw' | HOME='" + home.string() + "' XDG_DATA_HOME='" +
                              home.string() + "/data' DBUS_SESSION_BUS_ADDRESS='" + bus +
                              "' exec gnome-keyring-daemon --foreground --unlock --components=secrets";
  auto started = testing::start_daemon({"bash", "-c", command + " >/dev/null 2>&1 & echo started; wait"});
  if (!started) return std::unexpected(started.error());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  const bool owned = testing::wait_until([] {
    auto answer = testing::run_tool({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                     "string:org.freedesktop.secrets"});
    return answer && answer->find("boolean true") != std::string::npos;
  });
  if (!owned) return std::unexpected(std::string("gnome-keyring-daemon did not take the bus name"));
  return std::move(started->first);
}

TEST(DataProtection, SecretServiceKeepsTheKeyAcrossKeyringRestarts) {
  TempDir temp;
  auto bus = testing::start_session_bus(temp.path());
  ASSERT_TRUE(bus) << bus.error();
  {
    auto keyring = start_keyring(temp.path() / "home", bus->address);
    ASSERT_TRUE(keyring) << keyring.error();
    EXPECT_EQ(testing::run_in_child([&] { return keyring_round(temp.path(), bus->address, "", nullptr); }),
              0);
  }
  const std::string sealed = testing::read_text(temp.path() / "sealed.txt");
  EXPECT_TRUE(sealed.starts_with("quorlane-sealed:v1:ss:")) << sealed;
  EXPECT_FALSE(fs::exists(temp.path() / "unused.key"));
  // The keyring daemon stopped and started again, from its files.
  testing::wait_until([&] {
    auto answer = testing::run_tool({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                     "string:org.freedesktop.secrets"});
    return answer && answer->find("boolean false") != std::string::npos;
  });
  auto again = start_keyring(temp.path() / "home", bus->address);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testing::run_in_child([&] { return keyring_round(temp.path(), bus->address, sealed, nullptr); }),
            0);
}

TEST(DataProtection, ABusWithoutAKeyringFallsBackToTheKeyFile) {
  TempDir temp;
  auto bus = testing::start_session_bus(temp.path());
  ASSERT_TRUE(bus) << bus.error();
  EXPECT_EQ(testing::run_in_child([&] {
              ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
              LinuxDataProtection protection({temp.path() / "fallback.key", true});
              auto sealed = protection.protect("pw");
              if (!sealed || !sealed->starts_with("quorlane-sealed:v1:file:")) return 1;
              return protection.unprotect(*sealed) == std::optional<std::string>("pw") ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(fs::exists(temp.path() / "fallback.key"));
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
