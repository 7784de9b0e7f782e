#pragma once
// Real peers for the Linux backend tests: temporary folders, daemons that
// are always stopped, a private X server and a private session bus.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::platform::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A background program that is stopped (SIGTERM, then SIGKILL) and reaped
// when the object goes.
class Daemon {
 public:
  Daemon() = default;
  explicit Daemon(pid_t pid) : pid_(pid) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&& other) noexcept;
  ~Daemon() { stop(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Polls `done` every 10 ms until it holds or `bound` has passed.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

// Starts `argv` with standard output on a pipe and returns it with the
// first line it prints (within `bound`).
std::expected<std::pair<Daemon, std::string>, std::string> start_daemon(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

// Runs a program to its end and returns its standard output, or an error
// with its standard error.
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv);

struct XServer {
  Daemon xvfb;
  std::optional<Daemon> window_manager;
  std::string display;  // ":N"
};

// An Xvfb of its own (RandR on, no reset when clients leave), optionally
// with openbox, which is waited for until it manages the screen.
std::expected<XServer, std::string> start_x_server(const std::string& screen = "800x600x24",
                                                   bool with_window_manager = false);

struct SessionBus {
  Daemon daemon;
  std::string address;
};

// A private bus whose configuration lives in `dir`.
std::expected<SessionBus, std::string> start_session_bus(const std::filesystem::path& dir);

}  // namespace quorlane::platform::testing
