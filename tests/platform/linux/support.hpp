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

#include "platform/linux/xcb_session.hpp"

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

// Runs `body` in a forked child (for tests that change who they are, their
// namespaces or their limits) and returns its exit code, or -1 when it did
// not exit normally. The body ends with the code it returns.
int run_in_child(const std::function<int()>& body);

// The exit code of run_with_tmpfs when no tmpfs can be mounted here.
inline constexpr int kNoTmpfs = 77;

// As run_in_child, in a mount namespace of the child's own in which
// `folder` (made when missing) is a fresh tmpfs of `size` (mount's size=,
// e.g. "1m"): a small file system a test can fill. kNoTmpfs when the
// mount cannot be made (not root, no namespaces).
int run_with_tmpfs(const std::filesystem::path& folder, const std::string& size,
                   const std::function<int()>& body);

// Writes a whole text file, making its folders; `executable` makes it
// runnable by its owner. read_text() gives a file's whole text ("" when
// it cannot be read).
void write_text(const std::filesystem::path& path, const std::string& text, bool executable = false);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

// Points xdg-open and the desktop-file lookup of this process (and of the
// children it starts) at private folders below `home`: data/, config/ and
// sysdata/. The test writes its .desktop handlers and mimeapps.list into
// home/data/applications; nothing of the machine's own desktop leaks in.
void isolate_xdg_desktop(const std::filesystem::path& home);

// Polls `done` every 10 ms until it holds or `bound` has passed.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

// Starts `argv` with standard output on a pipe and returns it with the
// first line it prints (within `bound`).
std::expected<std::pair<Daemon, std::string>, std::string> start_daemon(
    const std::vector<std::string>& argv, std::chrono::milliseconds bound = std::chrono::milliseconds(30000));

// Runs a program to its end and returns its standard output, or an error
// with its standard error.
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv);

// A throw-away CA and a server certificate for 127.0.0.1, made with openssl
// in `dir`: ca.crt, server.crt, server.key. Throws when openssl fails.
void make_loopback_certificates(const std::filesystem::path& dir);

// The HTTPS test server (tests/support/https_server.py) on 127.0.0.1 with
// the certificates of make_loopback_certificates in `certs`, serving `root`
// (POSTs to /report/<name> kept in `reports`), for `lifetime` seconds; with
// `log`, every GET is appended there. `origin` is "https://127.0.0.1:<port>".
struct HttpsTestServer {
  Daemon daemon;
  std::string origin;
};
std::expected<HttpsTestServer, std::string> start_https_test_server(const std::filesystem::path& root,
                                                                    const std::filesystem::path& reports,
                                                                    const std::filesystem::path& certs,
                                                                    int lifetime,
                                                                    const std::filesystem::path& log = {});

struct XServer {
  Daemon xvfb;
  std::optional<Daemon> window_manager;
  std::string display;  // ":N"
};

// An Xvfb of its own (no reset when clients leave; RandR unless turned
// off), optionally with openbox, which is waited for until it manages
// windows.
std::expected<XServer, std::string> start_x_server(const std::string& screen = "800x600x24",
                                                   bool with_window_manager = false, bool randr = true);

// Test windows of this process, for the X11 backends.
struct WindowSpec {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 100;
  std::uint16_t height = 100;
  std::uint32_t background = 0;    // a pixel value of the root visual
  bool override_redirect = false;  // placed exactly, never managed
  bool map = true;
};
std::uint32_t make_window(linux_backend::XcbSession& session, const WindowSpec& spec);
void set_text_property(linux_backend::XcbSession& session, std::uint32_t window, const char* name,
                       const char* type, std::string_view value);
void set_cardinal_property(linux_backend::XcbSession& session, std::uint32_t window, const char* name,
                           std::uint32_t value);
// A round trip: every request sent before has been handled.
void sync(linux_backend::XcbSession& session);

struct SessionBus {
  Daemon daemon;
  std::string address;
};

// A private bus whose configuration and socket live in `dir` (one bus at a
// time per folder; a bus started again there has the same address).
std::expected<SessionBus, std::string> start_session_bus(const std::filesystem::path& dir);

// Whether some program owns org.freedesktop.secrets on the session bus of
// this process's DBUS_SESSION_BUS_ADDRESS.
[[nodiscard]] bool keyring_on_bus();

// gnome-keyring's Secret Service on `bus`, its keyrings below `home`,
// unlocked with a login password of its own; waited for until it owns its
// name. Points this process's DBUS_SESSION_BUS_ADDRESS at `bus`.
std::expected<Daemon, std::string> start_keyring(const std::filesystem::path& home, const std::string& bus);

}  // namespace quorlane::platform::testing
