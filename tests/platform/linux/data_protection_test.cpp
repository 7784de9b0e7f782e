// The data protection of the OBS password on Linux: a key file where the
// session has no keyring, the Secret Service (gnome-keyring on a private
// bus) where it has one; both recover what they sealed after a restart.
// Callers while the keyring hangs or prompts share its calls in flight.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/linux/linux_data_protection.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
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
  EXPECT_EQ(restarted.unprotect(sealed).value(), "pässword \"1\"");
  EXPECT_EQ(restarted.unprotect(restarted.protect("").value()).value(), "");
  EXPECT_EQ(restarted.unprotect("plain text").value(), std::nullopt);
  // A sealed form that does not open here is never plain text: it says why.
  const std::string payload = sealed.substr(24);
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {sealed.substr(0, sealed.size() - 4) + "AAAA", "it does not open with the key of the key file"},
      {"quorlane-sealed:v1:file:", "it does not open with the key of the key file"},
      {"quorlane-sealed:v1:file:***", "it was sealed with the key file and is damaged"},
      {"quorlane-sealed:v1:ss:" + payload,
       "the keyring (Secret Service) that sealed it is not available: the session has no Secret Service"},
      {"quorlane-sealed:v1:tpm:" + payload, "it is sealed in a form this version does not know"},
      {"quorlane-sealed:v1:", "it is sealed in a form this version does not know"},
  };
  for (const auto& [text, why] : unreadable) {
    auto opened = restarted.unprotect(text);
    ASSERT_FALSE(opened) << text;
    EXPECT_EQ(opened.error(), why) << text;
  }
  // Another user's key (another file) does not open it; no key file at all
  // says that the key is missing.
  LinuxDataProtection stranger({temp.path() / "elsewhere.key", false});
  ASSERT_TRUE(stranger.protect("x"));
  EXPECT_EQ(stranger.unprotect(sealed).error(), "it does not open with the key of the key file");
  LinuxDataProtection keyless({temp.path() / "gone.key", false});
  EXPECT_EQ(keyless.unprotect(sealed).error(), "the key file that sealed it is not available: the key file " +
                                                   (temp.path() / "gone.key").string() + " cannot be read");
  EXPECT_FALSE(fs::exists(temp.path() / "gone.key")) << "opening never makes a key";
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
    return protection.unprotect(sealed_in) == Result<std::optional<std::string>>("obs-pw") ? 0 : 3;
  auto sealed = protection.protect("obs-pw");
  if (!sealed) return 4;
  testing::write_text(dir / "sealed.txt", *sealed);
  (void)sealed_out;
  return 0;
}

TEST(DataProtection, SecretServiceKeepsTheKeyAcrossKeyringRestarts) {
  TempDir temp;
  auto bus = testing::start_session_bus(temp.path());
  ASSERT_TRUE(bus) << bus.error();
  {
    auto keyring = testing::start_keyring(temp.path() / "home", bus->address);
    ASSERT_TRUE(keyring) << keyring.error();
    EXPECT_EQ(testing::run_in_child([&] { return keyring_round(temp.path(), bus->address, "", nullptr); }),
              0);
  }
  const std::string sealed = testing::read_text(temp.path() / "sealed.txt");
  EXPECT_TRUE(sealed.starts_with("quorlane-sealed:v1:ss:")) << sealed;
  EXPECT_FALSE(fs::exists(temp.path() / "unused.key"));
  // The keyring daemon stopped and started again, from its files.
  testing::wait_until([] { return !testing::keyring_on_bus(); });
  auto again = testing::start_keyring(temp.path() / "home", bus->address);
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
              return protection.unprotect(*sealed) == Result<std::optional<std::string>>("pw") ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(fs::exists(temp.path() / "fallback.key"));
}

// tests/support/bus_peer.py in `mode` on `bus`, once it owns its names.
std::expected<testing::Daemon, std::string> start_bus_peer(const std::string& bus, const std::string& mode) {
  const quorlane::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
  auto started = testing::start_daemon(
      {"/usr/bin/python3", QUORLANE_SOURCE_DIR "/tests/support/bus_peer.py", mode, "/dev/stdout"});
  if (!started) return std::unexpected(started.error());
  if (started->second != "ready") return std::unexpected("the bus peer said " + started->second);
  return std::move(started->first);
}

// The threads of this process named as the Secret Service's calls.
int keyring_threads() {
  int named = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    named += testing::read_text(task.path() / "comm") == "quorlane-secret\n" ? 1 : 0;
  return named;
}

// Runs `body` in a child, with a protection over the Secret Service of
// bus_peer.py in `mode` on a private bus in `dir`, each of its keyring
// calls bound by `bound`; the child's exit code (-2: no bus or peer).
int with_keyring_peer(const fs::path& dir, const std::string& mode, std::chrono::milliseconds bound,
                      const std::function<int(LinuxDataProtection&)>& body) {
  auto bus = testing::start_session_bus(dir);
  if (!bus) {
    ADD_FAILURE() << bus.error();
    return -2;
  }
  auto peer = start_bus_peer(bus->address, mode);
  if (!peer) {
    ADD_FAILURE() << peer.error();
    return -2;
  }
  return testing::run_in_child([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    LinuxDataProtection protection({dir / "unused.key", true, bound});
    return body(protection);
  });
}

TEST(DataProtection, CallersWhileTheKeyringNeverAnswersShareOneLookup) {
  TempDir temp;
  const std::string sealed = "quorlane-sealed:v1:ss:" + base64_encode(std::string(44, 's'));
  EXPECT_EQ(with_keyring_peer(temp.path(), "silent", std::chrono::milliseconds(300),
                              [&](LinuxDataProtection& protection) {
                                // Rounds of callers side by side, each round after the
                                // bound of the one before: each fails at its bound, and
                                // one lookup is in flight all along.
                                for (int round = 0; round < 3; ++round) {
                                  std::atomic<int> unanswered{0};
                                  std::vector<std::thread> callers;
                                  for (int i = 0; i < 4; ++i) {
                                    callers.emplace_back([&] {
                                      auto opened = protection.unprotect(sealed);
                                      if (!opened && is_keyring_unanswered(opened.error())) ++unanswered;
                                    });
                                  }
                                  for (auto& caller : callers) caller.join();
                                  if (unanswered != 4) return 1;
                                }
                                return 10 + keyring_threads();
                              }),
            11)
      << "10 + the threads that wait on the keyring";
}

// A keyring that answers a new key's storing late (its prompt open): the
// caller after the first, while that key is still being stored, takes that
// key instead of storing another one, and what it sealed opens with the
// key that the keyring keeps.
TEST(DataProtection, ACallerWhileAKeyIsBeingStoredTakesThatKey) {
  TempDir temp;
  EXPECT_EQ(with_keyring_peer(
                temp.path(), "slow-keyring:1.5", std::chrono::milliseconds(1000),
                [](LinuxDataProtection& protection) {
                  auto first = protection.protect("one");
                  if (first || !is_keyring_unanswered(first.error())) return 1;
                  auto second = protection.protect("two");
                  if (!second) return 2;
                  if (!second->starts_with("quorlane-sealed:v1:ss:")) return 3;
                  return protection.unprotect(*second) == Result<std::optional<std::string>>("two") ? 0 : 4;
                }),
            0);
  EXPECT_FALSE(fs::exists(temp.path() / "unused.key"));
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
