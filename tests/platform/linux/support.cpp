/*
 * Gives the Linux tests real surroundings to run against, such as temporary folders, an X server,
 * a session bus, a keyring, an HTTPS server and forked children. The servers go through
 * start_daemon(), which waits for one line of output and returns it, often an address or display
 * number, with a Daemon that owns the process; openbox is spawned apart, as it needs its own
 * environment. Other waiting is polling through wait_until(), with a bound. Most setup failures
 * come back as text. isolate_xdg_desktop() and start_keyring() change the environment of the whole
 * test process, so call them before starting what should inherit it.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/xcb_session.hpp"

// The live environment, handed to spawned programs; changes made with setenv() show in it.
extern char** environ;

namespace quorlane::platform::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp() writes the final name over the six X, so it needs a string of its own that it may
  // change. A constructor has no error to return, hence the abort.
  std::string pattern = (fs::temp_directory_path() / "quorlane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// The error code form does not throw on a failed removal, which would end the program from a
// destructor. What cannot be removed stays.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The source is left with -1, which stop() ignores, so just one object ever ends the process.
Daemon::Daemon(Daemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// Ends the process held so far, which nobody could stop once its pid is overwritten. Without the
// self check, moving an object onto itself would kill its own process.
Daemon& Daemon::operator=(Daemon&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Asks with SIGTERM, allows three seconds, then kills. Can be called again at no cost. The check
// for a positive pid matters: kill() takes 0 and -1 as whole groups of processes.
void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // With WNOHANG waitpid() gives 0 while the process runs and its pid once it has ended, which
  // also reaps it.
  const bool ended =
      wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::milliseconds(3000));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Once reaped, the number may belong to another process, so it must not be signalled again.
  pid_ = -1;
}

// Runs body in a forked copy of the test, so changes of user, mounts or environment do not reach
// the test itself. An exit status holds 8 bits, so body should return 0 to 255: 256 would arrive
// as 0. A failed fork or a death by signal gives -1.
int run_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // _exit() skips the exit handlers and stream flushes inherited from the parent, which would
  // otherwise run twice.
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs body with a file system of limited size at folder, for example to let a disk fill up.
// Mounting needs rights that an ordinary user often lacks.
int run_with_tmpfs(const fs::path& folder, const std::string& size, const std::function<int()>& body) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return run_in_child([&] {
    // A private mount namespace: the tmpfs goes with this process.
    const std::string options = "size=" + size;
    // The order counts: a new mount namespace first, then all mounts made private, and only then
    // the tmpfs. Without the middle step the mount could spread back to the namespace outside.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("quorlane-test", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      // Tells a refused mount from a result of body, provided that body does not return this value
      // itself.
      return kNoTmpfs;
    }
    return body();
  });
}

// Asks before it looks at the clock, so done runs at least once even with a bound of zero. The
// bound is not exact: a slow done or the last 10 ms sleep can run past it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts a program that announces itself with a line on standard output, and returns that line
// without its newline. argv must hold at least the program's name, which is looked up in PATH.
std::expected<std::pair<Daemon, std::string>, std::string> start_daemon(const std::vector<std::string>& argv,
                                                                        std::chrono::milliseconds bound) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except the copy made on descriptor 1,
  // which does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected("cannot start " + argv[0]);
  }
  // From here on the process has an owner, so each early return below also stops it.
  Daemon daemon(pid);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The line may come in pieces. Our write end is closed by now, so a program that exits without a
  // line ends the loop at once through end of file instead of using up the bound.
  while (line.find('\n') == std::string::npos) {
    // Only the time still left is given to poll(), so the bound covers the whole line and not each
    // piece of it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The read end is closed too: output the program writes later is met with SIGPIPE or a write
  // error.
  const std::size_t end = line.find('\n');
  if (end == std::string::npos) return std::unexpected(argv[0] + " printed no line");
  line.resize(end);
  return std::pair{std::move(daemon), line};
}

// Runs a program to its end without a shell, so arguments need no quoting. Gives its standard
// output, or an error text when it cannot be run or does not succeed. An empty argv throws from
// at().
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& argv) {
  linux_backend::PosixChildRunner runner;
  ChildSpec spec;
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.out = Stdio::capture;
  spec.err = Stdio::capture;
  spec.time_limit = std::chrono::milliseconds(20000);
  auto result = runner.run(spec);
  if (!result) return std::unexpected(result.error());
  if (!result->status.success()) return std::unexpected(argv[0] + ": " + result->err);
  return result->out;
}

void make_loopback_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Clients match an IP address against the subjectAltName, not the common name, so the address
  // has to be listed here.
  write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  const std::string p = dir.string();
  // Each step uses files of the ones before: the authority's key and certificate, then the
  // server's key and request, then the signature that joins them.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p + "/ca.key", "-out",
       p + "/ca.crt", "-days", "2", "-subj", "/CN=Quorlane Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p + "/server.key", "-out",
       p + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", p + "/server.csr", "-CA", p + "/ca.crt", "-CAkey", p + "/ca.key",
       "-CAcreateserial", "-out", p + "/server.crt", "-days", "2", "-extfile", p + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    if (auto done = run_tool(argv); !done) throw std::runtime_error("test certificates: " + done.error());
  }
}

std::expected<HttpsTestServer, std::string> start_https_test_server(const std::filesystem::path& root,
                                                                    const std::filesystem::path& reports,
                                                                    const std::filesystem::path& certs,
                                                                    int lifetime,
                                                                    const std::filesystem::path& log) {
  // Port 0 lets the system choose a free one, so servers of parallel tests do not collide. The
  // chosen port comes back in the server's first line.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   QUORLANE_SOURCE_DIR "/tests/support/https_server.py",
                                   "--port",
                                   "0",
                                   "--root",
                                   root.string(),
                                   "--reports",
                                   reports.string(),
                                   "--cert",
                                   (certs / "server.crt").string(),
                                   "--key",
                                   (certs / "server.key").string(),
                                   "--lifetime",
                                   std::to_string(lifetime)};
  if (!log.empty()) {
    argv.emplace_back("--log");
    argv.push_back(log.string());
  }
  auto started = start_daemon(argv);
  if (!started) return std::unexpected(started.error());
  // This check also guards the substr(6) below: from "ready 40123" it takes "40123", which ends
  // the URL.
  if (!started->second.starts_with("ready "))
    return std::unexpected("the HTTPS test server said " + started->second);
  return HttpsTestServer{std::move(started->first), "https://127.0.0.1:" + started->second.substr(6)};
}

// Without -noreset the server would start afresh whenever its last client leaves, and lose the
// state set up so far. With a window manager asked for, it returns only after openbox has framed a
// window.
std::expected<XServer, std::string> start_x_server(const std::string& screen, bool with_window_manager,
                                                   bool randr) {
  // -displayfd: the server picks a free display and prints its number.
  auto started = start_daemon({"Xvfb", "-displayfd", "1", "-screen", "0", screen,
                               randr ? "+extension" : "-extension", "RANDR", "-nolisten", "tcp", "-noreset"});
  if (!started) return std::unexpected(started.error());
  XServer server;
  server.xvfb = std::move(started->first);
  // The number alone is printed, so "99" becomes the display name ":99".
  server.display = ":" + started->second;
  if (!with_window_manager) return server;

  const std::string display_env = "DISPLAY=" + server.display;
  char* const args[] = {const_cast<char*>("openbox"), nullptr};
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited DISPLAY is left out, since with two entries a lookup would usually find the
    // first, the wrong one.
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env_storage.emplace_back(*e);
  }
  env_storage.push_back(display_env);
  std::vector<char*> env;
  // Pointers are taken only once the list is complete; a vector that grows can move its strings
  // and leave earlier pointers dangling.
  for (std::string& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "openbox", &actions, nullptr, args, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("cannot start openbox"));
  server.window_manager.emplace(pid);

  linux_backend::XcbConnector connector(server.display);
  // A window manager that follows the EWMH standard sets this property on the root window when it
  // takes over the screen.
  const bool managed = wait_until([&] {
    const auto session = connector.session();
    return session && session->property(session->root(), "_NET_SUPPORTING_WM_CHECK").has_value();
  });
  if (!managed) return std::unexpected(std::string("openbox did not take the screen"));
  // It is ready once it frames a window; one mapped while it was still
  // starting may never be framed, so each probe gets a second.
  const auto session = connector.session();
  if (!session) return std::unexpected(std::string("lost the X server"));
  bool framed = false;
  // Twenty probes of one second each bound the wait to about 20 s. Each probe is destroyed again,
  // so the caller does not find it on the screen.
  for (int attempt = 0; attempt < 20 && !framed; ++attempt) {
    const std::uint32_t probe = make_window(*session, WindowSpec{});
    framed = wait_until([&] { return session->property(probe, "_NET_FRAME_EXTENTS").has_value(); },
                        std::chrono::milliseconds(1000));
    xcb_destroy_window(session->connection(), probe);
    sync(*session);
  }
  if (!framed) return std::unexpected(std::string("openbox does not manage windows"));
  return server;
}

std::uint32_t make_window(linux_backend::XcbSession& session, const WindowSpec& spec) {
  xcb_connection_t* c = session.connection();
  const xcb_window_t window = xcb_generate_id(c);
  // The values must stand in the order of their mask bits, lowest first: the background pixel
  // comes before override-redirect.
  const std::uint32_t values[] = {spec.background, spec.override_redirect ? 1U : 0U};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, session.root(), spec.x, spec.y, spec.width, spec.height,
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, session.screen().root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  if (spec.map) xcb_map_window(c, window);
  // Once this returns the server knows the window, so another connection can use its id.
  sync(session);
  return window;
}

// Format 8 means that the length counts bytes; the value needs no closing NUL and may hold one.
void set_text_property(linux_backend::XcbSession& session, std::uint32_t window, const char* name,
                       const char* type, std::string_view value) {
  xcb_change_property(session.connection(), XCB_PROP_MODE_REPLACE, window, session.atom(name),
                      session.atom(type), 8, static_cast<std::uint32_t>(value.size()), value.data());
  sync(session);
}

void set_cardinal_property(linux_backend::XcbSession& session, std::uint32_t window, const char* name,
                           std::uint32_t value) {
  // Format 32 with a length of 1: one 32-bit number, not four bytes.
  xcb_change_property(session.connection(), XCB_PROP_MODE_REPLACE, window, session.atom(name),
                      XCB_ATOM_CARDINAL, 32, 1, &value);
  sync(session);
}

// A server handles the requests of one connection in order, so the reply to this small question
// shows that all earlier ones were dealt with. The caller owns the reply, and free() accepts the
// null that a broken connection gives.
void sync(linux_backend::XcbSession& session) {
  std::free(
      xcb_get_input_focus_reply(session.connection(), xcb_get_input_focus(session.connection()), nullptr));
}

std::expected<SessionBus, std::string> start_session_bus(const std::filesystem::path& dir) {
  // No service folders: nothing is started on demand, so the only
  // services on this bus are the ones a test puts there.
  const fs::path config = dir / "bus.conf";
  FILE* file = std::fopen(config.c_str(), "w");
  if (file == nullptr) return std::unexpected(std::string("cannot write the bus configuration"));
  const std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:path=" +
      (dir / "bus-socket").string() +
      "</listen>\n"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  std::fputs(text.c_str(), file);
  std::fclose(file);
  // The printed line is the bus address, which clients need to connect. --nofork keeps the daemon
  // in the process we spawned, so that the Daemon stops the right one.
  auto started =
      start_daemon({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
  if (!started) return std::unexpected(started.error());
  return SessionBus{std::move(started->first), started->second};
}

void write_text(const std::filesystem::path& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement. The text is therefore on file
  // before a script is made executable and run; Linux refuses to execute a file still open for
  // writing.
  std::ofstream(path) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A file that does not exist reads as empty, so tests can poll for a record before anything has
// written it.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void isolate_xdg_desktop(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "data" / "applications");
  std::filesystem::create_directories(home / "config");
  // Stays empty and stands in for the system's data folders, so applications installed on the
  // machine are not found.
  std::filesystem::create_directories(home / "sysdata");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home / "sysdata").c_str(), 1);
  // These variables tell xdg-open which desktop or browser to hand over to. Without them it takes
  // its generic way, which reads the folders set above.
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
        "MATE_DESKTOP_SESSION_ID", "BROWSER", "WAYLAND_DISPLAY"}) {
    ::unsetenv(name);
  }
  if (std::getenv("DISPLAY") == nullptr) ::setenv("DISPLAY", ":4093", 1);  // only its presence counts
}

// Asks the bus named in DBUS_SESSION_BUS_ADDRESS whether the secrets service has an owner. A
// dbus-send that cannot run or connect counts as no.
bool keyring_on_bus() {
  auto answer = run_tool({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          "string:org.freedesktop.secrets"});
  return answer && answer->find("boolean true") != std::string::npos;
}

std::expected<Daemon, std::string> start_keyring(const fs::path& home, const std::string& bus) {
  fs::create_directories(home / ".cache");
  // The paths and the bus address stand in single quotes in a shell command, so none of them may
  // contain a single quote.
  const std::string command = "printf 'login-pw' | HOME='" + home.string() + "' XDG_DATA_HOME='" +
                              home.string() + "/data' DBUS_SESSION_BUS_ADDRESS='" + bus +
                              "' exec gnome-keyring-daemon --foreground --unlock --components=secrets";
  // The word "started" comes from the shell and says nothing about the keyring yet. The keyring's
  // own output is discarded, so it cannot be taken for that line.
  auto started = start_daemon({"bash", "-c", command + " >/dev/null 2>&1 & echo started; wait"});
  if (!started) return std::unexpected(started.error());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  // The real sign of readiness. The bus address has to be in our own environment by now, because
  // the dbus-send that asks inherits it.
  if (!wait_until([] { return keyring_on_bus(); }))
    return std::unexpected(std::string("gnome-keyring-daemon did not take the bus name"));
  return std::move(started->first);
}

}  // namespace quorlane::platform::testing
