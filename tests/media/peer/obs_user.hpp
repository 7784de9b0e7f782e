#pragma once
// One user of the replay commands for the peer tests: a library, the data
// protection, the real WebSocket transport and a task runner of its own,
// with the version gate lowered to the OBS of this machine (29 with
// obs-websocket 5.1).

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "media/replay.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/linux/beast_websocket.hpp"
#include "platform/linux/linux_data_protection.hpp"
#include "platform/linux/support.hpp"
#include "support/tasks.hpp"

namespace quorlane::media::peer {

inline constexpr const char* kPassword = "correct horse 42";

// One user's library, reaching OBS at `port`.
struct User {
  testing::TaskRunner tasks;
  platform::testing::TempDir temp;
  MediaLibrary library;
  platform::linux_backend::LinuxDataProtection protection;
  platform::linux_backend::BeastWebSocketConnector connector;
  platform::fake::FakeNotifier notifier;
  state::AppState state;
  ReplayServices services{library,
                          protection,
                          connector,
                          notifier,
                          platform::system_clock(),
                          [](std::chrono::milliseconds d) { return platform::sleep_for(d); },
                          platform::inline_runner(),
                          {},
                          [](std::function<void()> job) { job(); }};

  // Settings of its own for OBS at `port`, its key in a key file, its
  // library in `data` (by default a folder of its own).
  explicit User(std::uint16_t port, std::optional<std::string> password = kPassword,
                std::uint32_t max_gb = 10, const std::optional<std::filesystem::path>& data = std::nullopt)
      : library(data.value_or(temp.path() / "data")),
        protection({temp.path() / "config" / "data-protection.key", false}) {
    lower_gate();
    EXPECT_TRUE(
        save_replay_settings(library, protection, ReplaySettings{"127.0.0.1", port, password, max_gb, 30}));
  }
  // The program's own keys (the session's keyring, else a key file in
  // XDG_CONFIG_HOME) and the library in `data`, whatever it holds.
  explicit User(const std::filesystem::path& data)
      : library(data),
        protection(platform::linux_backend::default_data_protection_options("com.quorlane.pc")) {
    lower_gate();
  }
  void lower_gate() {
    services.obs.gate = obs::VersionGate{29, 0, 5, 1};
    services.obs.timeouts.open = std::chrono::seconds(5);
    services.obs.timeouts.handshake = std::chrono::seconds(5);
    services.obs.timeouts.request = std::chrono::seconds(10);
  }
  template <class T>
  T run(platform::Task<T> task) {
    return tasks.run(std::move(task));
  }
  auto connect() {
    auto stored = read_replay_settings(library, protection);
    return run(obs::Connection::connect(connector, std::move(stored.settings), services.obs,
                                        stored.password_unreadable));
  }
};

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(no error)") : result.error();
}

}  // namespace quorlane::media::peer
