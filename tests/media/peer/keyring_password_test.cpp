// The OBS password sealed with the desktop's keyring (gnome-keyring on a
// private session bus) across runs of the program without it, against the
// real OBS Studio. Its own binary: GLib's threads, which ThreadSanitizer
// does not see into, stay out of the tree that runs the transport's tests
// under it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "obs_user.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "real_obs.hpp"
#include "support/scoped_env.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using peer::kPassword;
using peer::User;
using platform::testing::TempDir;
using platform::testing::write_text;

// One run of the program's settings and OBS code for the user of `home`,
// in a child of its own (GLib keeps its bus connection for the life of a
// process): with the session bus `bus` (none: a login without one), it
// saves the password, or loads the settings, asks OBS to stop its replay
// buffer (which reaches OBS only with the password) and saves them back
// with another length, as the page does. What it saw is in report.txt.
int settings_run(const fs::path& home, const char* bus, std::uint16_t port, bool first) {
  if (bus != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  User user(home / "data");
  platform::fake::CapturedLog log;
  std::string report;
  const auto saved_text = [](const Result<ReplaySettings>& saved) { return saved ? "saved" : saved.error(); };
  if (first) {
    report = saved_text(save_replay_settings(user.library, user.protection,
                                             ReplaySettings{"127.0.0.1", port, kPassword, 10, 30}));
  } else {
    ReplaySettings settings = load_replay_settings(user.library, user.protection);
    report += settings.obsPassword.value_or("(no password)") + "\n";
    auto stopped = user.run(stop_replay_buffer(user.services, user.state));
    report += (stopped ? wire::to_json(*stopped) : stopped.error()) + "\n";
    settings.defaultSeconds = 60;
    report += saved_text(save_replay_settings(user.library, user.protection, settings)) + "\n";
    for (const auto& line : log.lines()) report += line + "\n";
  }
  write_text(home / "report.txt", report);
  return 0;
}

// The password sealed with the desktop's keyring, then two runs without a
// session bus (a login over ssh): each gets no password, tells the user
// that it cannot be read, logs why, and keeps the sealed text as it is
// through the page's round trip; with the keyring back, it is the
// password again.
TEST(KeyringPassword, SurvivesTwoRunsWithoutTheKeyring) {
  auto obs = testing::RealObs::start({true, kPassword});
  ASSERT_TRUE(obs) << obs.error();
  TempDir temp;
  testing::ScopedEnv keep_bus("DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  auto bus = platform::testing::start_session_bus(temp.path());
  ASSERT_TRUE(bus) << bus.error();
  auto keyring = platform::testing::start_keyring(temp.path() / "keyring", bus->address);
  ASSERT_TRUE(keyring) << keyring.error();
  const fs::path home = temp.path() / "user";
  const fs::path report = home / "report.txt";
  const auto stored_password = [&] {
    const auto file = wire::parse_json(platform::testing::read_text(home / "data" / "replay_settings.json"));
    return file ? std::string((*file)["obsPassword"].as_string()) : std::string();
  };
  const std::uint16_t port = (*obs)->port();

  ASSERT_EQ(
      platform::testing::run_in_child([&] { return settings_run(home, bus->address.c_str(), port, true); }),
      0);
  ASSERT_EQ(platform::testing::read_text(report), "saved");
  const std::string sealed = stored_password();
  ASSERT_TRUE(sealed.starts_with("quorlane-sealed:v1:ss:")) << sealed;

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(platform::testing::run_in_child([&] { return settings_run(home, nullptr, port, false); }), 0);
    EXPECT_EQ(
        platform::testing::read_text(report),
        fmt::format("(no password)\n"
                    "OBS at 127.0.0.1:{} asks for a password, and the password cannot be read: the key it "
                    "was sealed with is not available. Enter the OBS password again in the settings.\n"
                    "saved\n"
                    "[media] the stored OBS password cannot be read (the keyring (Secret Service) that "
                    "sealed it is not available: the session has no Secret Service); it stays in "
                    "replay_settings.json as it is and counts as absent until its key is back or a new "
                    "password is saved\n",
                    port));
    EXPECT_EQ(stored_password(), sealed);
  }
  ASSERT_EQ(
      platform::testing::run_in_child([&] { return settings_run(home, bus->address.c_str(), port, false); }),
      0);
  EXPECT_EQ(platform::testing::read_text(report),
            std::string(kPassword) + "\n" +
                R"({"enabled":false,"bufferSeconds":60,"status":"idle","message":null})" + "\nsaved\n");
  EXPECT_TRUE(stored_password().starts_with("quorlane-sealed:v1:ss:"));
}

}  // namespace
}  // namespace quorlane::media
