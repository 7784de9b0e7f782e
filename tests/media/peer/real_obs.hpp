/*
 * Gives the peer tests an OBS to talk to, either the real program or a Python script in its place,
 * run as a child process on a port that free_port picked. Both are started by spawn_with, which
 * merges the environment and sends the child's output to a file. Readiness is found by polling for
 * a phrase the process writes, so the waits depend on that wording. RealObs::start does its own
 * waiting, while a FakeObsPeer is only launched by its constructor: call ready() before connecting
 * to it.
 */
#pragma once
// OBS Studio as a real peer: a private Xvfb, a throw-away HOME holding the
// profile of tests/fixtures/obs (simple output, replay buffer of 5 s, mkv,
// 320x240, one colour source), and obs-websocket on a free port.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/support.hpp"

// POSIX leaves this declaration to the program; it stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace quorlane::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, which makes bind choose an unused port; getsockname then reads the choice
  // back. The socket is closed before the return so that the child can bind the same number.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The program's text for an OBS at 127.0.0.1:`port` that cannot be reached.
inline std::string obs_unreachable(std::uint16_t port, std::string_view why) {
  // `why` lands in the parentheses: port 4455 with "failed to connect to the obs-websocket plugin"
  // gives the text the replay buffer tests expect. The comparison is exact, so a change of the
  // program's wording has to be made here too.
  return fmt::format(
      "Could not reach OBS at 127.0.0.1:{} ({}). Open OBS Studio, then Tools → WebSocket Server Settings → "
      "Enable "
      "WebSocket server.",
      port, why);
}

// Starts `argv` with these variables changed, its output in `log`.
inline platform::testing::Daemon spawn_with(const std::vector<std::string>& argv,
                                            const std::vector<std::pair<std::string, std::string>>& vars,
                                            const std::filesystem::path& log) {
  std::vector<std::string> storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The "=" belongs to the match: HOME replaces "HOME=/root" but leaves a variable such as
    // "HOMEPAGE=x" alone.
    for (const auto& [name, value] : vars) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) storage.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) storage.push_back(name + "=" + value);
  std::vector<char*> env;
  // Pointers are taken only once `storage` is complete, since a later push_back could move the
  // strings and leave them dangling. Both pointer arrays must end in a null.
  for (auto& e : storage) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  // The spawn interface wants char* but does not write to the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: stdout must already be the log when stderr is
  // made a copy of it, or errors would go to the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // A name without a slash, such as "obs", is looked up in PATH. On failure the pid is set back to
  // -1, which RealObs::start tests for.
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return platform::testing::Daemon(pid);
}

// The fake OBS peer (fake_obs_peer.py) on a free port of 127.0.0.1, naming
// `named`, its environment with `vars` changed; what it prints is in `log`.
struct FakeObsPeer {
  // The order of these members matters: the log's name and the arguments need the port, and the
  // daemon needs the log. Port 40123 writes to peer-40123.txt.
  std::uint16_t port = free_port();
  std::filesystem::path log;
  platform::testing::Daemon daemon;
  FakeObsPeer(const std::filesystem::path& dir, const std::string& named,
              const std::vector<std::pair<std::string, std::string>>& vars = {})
      : log(dir / fmt::format("peer-{}.txt", port)),
        daemon(spawn_with(
            {"/usr/bin/python3", std::string(QUORLANE_SOURCE_DIR) + "/tests/media/peer/fake_obs_peer.py",
             std::to_string(port), named},
            vars, log)) {}
  [[nodiscard]] bool said(std::string_view word) const {
    return platform::testing::read_text(log).find(word) != std::string::npos;
  }
  // Whether it listens, within a few seconds.
  [[nodiscard]] bool ready() const {
    return platform::testing::wait_until([&] { return said("listening"); });
  }
};

struct ObsSettings {
  bool websocket = true;
  // Without a value the server is configured with AuthRequired=false.
  std::optional<std::string> password;
};

class RealObs {
 public:
  // Starts OBS and waits (at most 45 s) until its websocket server listens,
  // or, with the server off, until OBS has loaded.
  static std::expected<std::unique_ptr<RealObs>, std::string> start(const ObsSettings& settings) {
    // The constructor is private, so make_unique cannot be used. An early return below destroys
    // whatever has been set up so far.
    auto obs = std::unique_ptr<RealObs>(new RealObs());
    namespace fs = std::filesystem;
    const fs::path config = obs->home_.path() / "home" / ".config" / "obs-studio";
    fs::create_directories(obs->recordings());
    fs::create_directories(config);
    fs::copy(fs::path(QUORLANE_SOURCE_DIR) / "tests" / "fixtures" / "obs" / "basic", config / "basic",
             fs::copy_options::recursive);
    const fs::path profile = config / "basic" / "profiles" / "Untitled" / "basic.ini";
    std::string ini = platform::testing::read_text(profile);
    // 15 is the length of "@RECORDING_DIR@". The fixture must contain it: otherwise find gives
    // npos and replace throws std::out_of_range.
    ini.replace(ini.find("@RECORDING_DIR@"), 15, obs->recordings().string());
    platform::testing::write_text(profile, ini);
    obs->port_ = free_port();
    // Has to be on disk before OBS starts, as the port, the password and the server switch reach
    // it only through this file.
    platform::testing::write_text(
        config / "global.ini",
        fmt::format("[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\n"
                    "Pre19Defaults=false\nPre21Defaults=false\nPre23Defaults=false\nPre24.1Defaults=false\n\n"
                    "[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\n"
                    "SceneCollectionFile=Untitled\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled={}\n"
                    "ServerPort={}\nAlertsEnabled=false\nAuthRequired={}\nServerPassword={}\n",
                    settings.websocket ? "true" : "false", obs->port_, settings.password ? "true" : "false",
                    settings.password.value_or("")));
    auto x = platform::testing::start_x_server("1280x720x24");
    if (!x) return std::unexpected("Xvfb: " + x.error());
    obs->x_ = std::move(*x);
    // XDG_CONFIG_HOME is set along with HOME because an inherited value would win over
    // HOME/.config and lead OBS to the user's own profile.
    obs->process_ =
        spawn_with({"obs", "--minimize-to-tray", "--disable-updater", "--multi", "--disable-shutdown-check"},
                   {{"HOME", (obs->home_.path() / "home").string()},
                    {"XDG_CONFIG_HOME", (obs->home_.path() / "home" / ".config").string()},
                    {"DISPLAY", obs->x_->display},
                    {"LIBGL_ALWAYS_SOFTWARE", "1"},
                    {"QT_QPA_PLATFORM", "xcb"}},
                   obs->home_.path() / "obs-output.txt");
    if (obs->process_.pid() <= 0) return std::unexpected(std::string("obs cannot be started"));
    // With the server on, the phrase includes the port, so a server that came up on another one
    // does not count as ready.
    const std::string ready = settings.websocket
                                  ? fmt::format("Server started successfully on port {}", obs->port_)
                                  : std::string("Switched to scene");
    const bool up = platform::testing::wait_until([&] { return obs->log().find(ready) != std::string::npos; },
                                                  std::chrono::seconds(45));
    if (!up) return std::unexpected("OBS did not get ready; its log:\n" + obs->log());
    return obs;
  }

  // Set even when the websocket server is off; this OBS then does not listen on it.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::filesystem::path recordings() const { return home_.path() / "recordings"; }
  // OBS's own log of this run.
  [[nodiscard]] std::string log() const {
    namespace fs = std::filesystem;
    const fs::path logs = home_.path() / "home" / ".config" / "obs-studio" / "logs";
    std::string text;
    // Until OBS has made the folder the iterator is simply empty and the text too, so the polling
    // in start goes on instead of ending in an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec))
      text += platform::testing::read_text(entry.path());
    return text;
  }

 private:
  RealObs() = default;
  // Members go in reverse order: the process handle first, then the display, and last the folder
  // that OBS writes to.
  platform::testing::TempDir home_;
  std::optional<platform::testing::XServer> x_;
  platform::testing::Daemon process_;
  std::uint16_t port_ = 0;
};

}  // namespace quorlane::testing
