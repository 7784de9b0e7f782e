// The real program on desktops of this test's own: an X server with
// openbox alone (no tray, like a default GNOME session) and then with a
// tray host (trayer), and no display at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "framework/web_fixture.hpp"
#include "main/host_app.hpp"
#include "main/setup_hook.hpp"
#include "main/startup.hpp"
#include "platform/linux/support.hpp"
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "support/https_origin.hpp"
#include "support/log_stamp.hpp"
#include "support/test_folder.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const QString kProgram = QUORLANE_BINARY_DIR "/src/main/quorlane";

class ProgramDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_application();
    root_ = fs::temp_directory_path() / ("quorlane-desktop-" + std::to_string(::getpid()));
    remove_test_folder(root_);
    for (const char* dir : {"home", "run", "bus"}) fs::create_directories(root_ / dir);
    ::chmod((root_ / "run").c_str(), 0700);
  }
  void TearDown() override {
    for (QProcess* p : {&program_, &tray_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(5000);
    }
    bus_.reset();
    remove_test_folder(root_);
  }

  // A private home, runtime folder and session bus (no StatusNotifier host
  // on it), and the test domains sent to 127.0.0.1 where nothing answers.
  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("HOME", QString::fromStdString((root_ / "home").string()));
    e.insert("XDG_RUNTIME_DIR", QString::fromStdString((root_ / "run").string()));
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      e.remove(name);
    }
    e.insert("QTWEBENGINE_CHROMIUM_FLAGS", kResolverFlags);
    if (bus_) e.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_->address));
    return e;
  }

  // A tray host: trayer's panel, at the top right.
  void start_tray() {
    tray_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                           "--height", "24"});
    ASSERT_TRUE(tray_.waitForStarted(5000));
  }
  // The program, its output read with output().
  void start_program() { start_program(env()); }
  void start_program(const QProcessEnvironment& e) {
    program_.setProcessEnvironment(e);
    program_.setProcessChannelMode(QProcess::MergedChannels);
    program_.start(kProgram, {});
    ASSERT_TRUE(program_.waitForStarted(5000));
  }

  std::string output() { return said_ += program_.readAll().toStdString(), said_; }
  std::size_t times_said(const std::string& line) {
    const std::string text = output();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  fs::path root_;
  std::optional<platform::testing::SessionBus> bus_;
  QProcess program_;
  QProcess tray_;
  std::string said_;
};

std::string x(const std::vector<std::string>& argv) {
  std::string out = x_tool(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "Normal", "Iconic" (minimised) or "" (withdrawn: hidden), as the window
// manager keeps it in WM_STATE.
std::string wm_state(const std::string& id) {
  const std::string text = x({"xprop", "-id", id, "WM_STATE"});
  for (const char* state : {"Normal", "Iconic"}) {
    if (text.find(std::string("window state: ") + state) != std::string::npos) return state;
  }
  return "";
}

// The window manager's close (Alt+F4 in openbox), as a user closes `main`.
void close_from_the_desktop(const std::string& id) {
  x({"xdotool", "windowactivate", "--sync", id});
  x({"xdotool", "key", "--clearmodifiers", "alt+F4"});
}

// Closes `main` from the desktop until the window reaches `state` (an empty
// text: withdrawn). On a loaded machine the key can come before the window
// manager has given the window the focus, and is then lost; the user
// presses again.
bool close_until(const std::string& id, const std::string& state) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    close_from_the_desktop(id);
    if (wait_until([&] { return wm_state(id) == state; }, 5s)) return true;
  }
  return false;
}

TEST_F(ProgramDesktop, ClosingMainMinimisesItWithoutATrayAndHidesItWithOne) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  auto bus = platform::testing::start_session_bus(root_ / "bus");
  ASSERT_TRUE(bus.has_value()) << bus.error();
  bus_.emplace(std::move(*bus));
  ASSERT_NO_FATAL_FAILURE(start_program());
  std::string id;
  ASSERT_TRUE(wait_until(
      [&] {
        id = x({"xdotool", "search", "--onlyvisible", "--name", "^Quorlane$"});
        return !id.empty() && id.find('\n') == std::string::npos;
      },
      60s))
      << output();
  const std::string line(main_app::kNoTrayLine);
  // The tray is built once setup ran; the overlay window comes just before it.
  ASSERT_TRUE(wait_until(
      [&] {
        return !x({"xdotool", "search", "--name", "^Quorlane Overlay$"}).empty();
      },
      30s));
  ASSERT_TRUE(wait_until([&] { return output().find("[quorlane-core]") != std::string::npos; }, 30s));

  // Openbox alone: no tray host, so closing minimises (the taskbar still
  // has it), and the log says why, once.
  EXPECT_TRUE(close_until(id, "Iconic")) << wm_state(id);
  // Restored from the desktop, closed again: minimised again.
  x({"xdotool", "windowactivate", "--sync", id});
  EXPECT_TRUE(wait_until([&] { return wm_state(id) == "Normal"; }, 10s));
  EXPECT_TRUE(close_until(id, "Iconic")) << wm_state(id);
  // The window can change before the line has come through the pipe.
  EXPECT_TRUE(wait_until([&] { return times_said(line) > 0; }, 10s)) << output();
  EXPECT_EQ(times_said(line), 1u) << output();
  x({"xdotool", "windowactivate", "--sync", id});
  EXPECT_TRUE(wait_until([&] { return wm_state(id) == "Normal"; }, 10s));

  // A tray host comes: the icon docks in it, and closing hides the window.
  ASSERT_NO_FATAL_FAILURE(start_tray());
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string tree = x({"xwininfo", "-root", "-tree"});
        const auto panel = tree.find("\"panel\": (\"panel\" \"trayer\")");
        return panel != std::string::npos && tree.find("\"com.quorlane.pc\"", panel) != std::string::npos;
      },
      20s))
      << "the tray icon did not dock";
  EXPECT_TRUE(close_until(id, "")) << wm_state(id);
  EXPECT_EQ(program_.state(), QProcess::Running);
  // A second start brings it back, shown as a normal window (not minimised,
  // as it was when the desktop last restored it).
  EXPECT_EQ(run_program(kProgram, {}, 30000, env()), 0);
  EXPECT_TRUE(wait_until([&] { return wm_state(id) == "Normal"; }, 10s)) << wm_state(id);

  // The tray host goes: closing minimises again, and nothing more is said.
  tray_.kill();
  tray_.waitForFinished(5000);
  EXPECT_TRUE(close_until(id, "Iconic")) << wm_state(id);
  EXPECT_EQ(times_said(line), 1u) << output();
}

TEST_F(ProgramDesktop, QuitFromTheTrayEndsWithZeroAndTearsThePagesDownFirst) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  auto bus = platform::testing::start_session_bus(root_ / "bus");
  ASSERT_TRUE(bus.has_value()) << bus.error();
  bus_.emplace(std::move(*bus));
  ASSERT_NO_FATAL_FAILURE(start_tray());
  ASSERT_NO_FATAL_FAILURE(start_program());
  std::string icon;
  ASSERT_TRUE(wait_until([&] { return !(icon = docked_tray_icon()).empty(); }, 60s)) << output();
  ASSERT_TRUE(wait_until([&] { return output().find("[quorlane-core]") != std::string::npos; }, 30s));
  ASSERT_TRUE(wait_until(
      [&] {
        return !x({"xdotool", "search", "--name", "^Quorlane Overlay$"}).empty();
      },
      30s));

  // The icon's menu, then its last item, "Quit Quorlane". The menu may not
  // open on a click that comes before the panel has settled, and the
  // toolkit may dock its icon anew meanwhile: look for it, click again.
  bool ended = false;
  for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
    if (const std::string now = docked_tray_icon(); !now.empty()) icon = now;
    x({"xdotool", "mousemove", "--window", icon, "5", "5", "click", "3"});
    std::this_thread::sleep_for(1s);
    x({"xdotool", "key", "Up", "Return"});
    ended = program_.waitForFinished(5000);
  }
  ASSERT_TRUE(ended) << "icon " << icon << ": " << output();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_.exitCode(), 0);
  const std::string said = output();
  EXPECT_EQ(said.find("WebEnginePage still not deleted"), std::string::npos) << said;
  // The program's own lines carry the local time first.
  const std::regex stamped(R"(\d\d:\d\d:\d\d\.\d\d\d \[quorlane-core\] initialized )");
  EXPECT_TRUE(std::regex_search(said, stamped)) << said;
}

const fs::path kPages = QUORLANE_SOURCE_DIR "/tests/main/program_desktop";

// A whole number of a report, -1 when it has none there.
long number_of(const wire::Json& report, std::string_view key) {
  const wire::Json* value = report.find(key);
  return value != nullptr && value->is_number_integer() ? static_cast<long>(value->as_i64()) : -1;
}

// The main window's page on the test origin: a CA of the test's own that
// the engine trusts, and the HTTPS test server on port 443 serving a copy
// of tests/main/program_desktop whose mode.txt says what the page does.
class ProgramOnItsOrigin : public ProgramDesktop {
 protected:
  void serve(const std::string& mode) {
    make_test_ca(root_ / "certs", root_ / "home");
    fs::create_directories(root_ / "reports");
    fs::copy(kPages, root_ / "pages", fs::copy_options::recursive);
    control("mode.txt", mode);
    server_ = std::make_unique<HttpsServer>(root_ / "pages", root_ / "reports", root_ / "certs", 443);
  }
  void TearDown() override {
    for (QProcess* p : {&program_, &spy_, &compositor_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(5000);
    }
    server_.reset();
    ProgramDesktop::TearDown();
  }
  void control(const std::string& file, const std::string& text) {
    const fs::path path = root_ / "pages" / file;
    std::ofstream(path.string() + ".new") << text << "\n";
    fs::rename(path.string() + ".new", path);
  }
  // The report the page posted under `name` once `wanted` holds for it
  // (the page may post a name again), parsed; null on a time-out.
  wire::Json report(const std::string& name, const std::function<bool(const wire::Json&)>& wanted,
                    std::chrono::milliseconds timeout = 90s) {
    wire::Json got = report_within(name, wanted, timeout);
    if (got.is_null()) ADD_FAILURE() << "no report " << name << "; program output:\n" << output();
    return got;
  }
  // The same, null on a time-out.
  wire::Json report_within(const std::string& name, const std::function<bool(const wire::Json&)>& wanted,
                           std::chrono::milliseconds timeout) {
    const fs::path path = root_ / "reports" / (name + ".json");
    wire::Json got(nullptr);
    (void)wait_until(
        [&] {
          std::ifstream in(path);
          std::ostringstream text;
          text << in.rdbuf();
          auto parsed = wire::parse_json(text.str());
          if (!parsed || !wanted(*parsed)) return false;
          got = *parsed;
          return true;
        },
        timeout);
    return got;
  }
  wire::Json report(const std::string& name) {
    return report(name, [](const wire::Json&) { return true; });
  }
  // The program's one window named so (--all: xdotool joins its conditions
  // with "or" unless told otherwise), "" while there is none.
  std::string program_window(const std::string& title) {
    const std::string id = x({"xdotool", "search", "--all", "--pid", std::to_string(program_.processId()),
                              "--name", "^" + title + "$"});
    return id.find('\n') == std::string::npos ? id : "";
  }

  std::unique_ptr<HttpsServer> server_;
  QProcess spy_;
  QProcess compositor_;
};

// What the screen shows at one point.
std::uint32_t pixel(const platform::RgbaImage& image, long x, long y) {
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
  if (i + 2 >= image.pixels.size()) return 0xffffffff;
  return (std::uint32_t{image.pixels[i]} << 16) | (std::uint32_t{image.pixels[i + 1]} << 8) |
         image.pixels[i + 2];
}

platform::RgbaImage screen() {
  platform::linux_backend::XcbScreenCapture capture;
  const auto displays = capture.displays();
  if (!displays || displays->empty()) return {};
  auto image = capture.capture_display(displays->front());
  return image ? std::move(*image) : platform::RgbaImage{};
}

TEST_F(ProgramOnItsOrigin, TheOverlayWithACompositorLetsClicksThroughAndNeverTakesTheFocus) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  serve("overlay");
  compositor_.start("xcompmgr", {});
  ASSERT_TRUE(compositor_.waitForStarted(5000));
  platform::linux_backend::XcbConnector connector;
  ASSERT_TRUE(wait_until(
      [&] {
        auto session = connector.session();
        return session && platform::linux_backend::compositing_manager_running(*session);
      },
      10s));
  // Every window that is ever the active one, from before the overlay is.
  spy_.setProcessChannelMode(QProcess::MergedChannels);
  spy_.start("xprop", {"-root", "-spy", "_NET_ACTIVE_WINDOW"});
  ASSERT_TRUE(spy_.waitForStarted(5000));

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(report("ready").is_object());
  std::string main;
  ASSERT_TRUE(wait_until([&] { return !(main = program_window("Quorlane")).empty(); }, 30s)) << output();
  // The main window lies below the overlay's corner, (40, 40) to (400, 160),
  // and is the active window.
  x({"xdotool", "windowmove", "--sync", main, "0", "0"});
  x({"xdotool", "windowactivate", "--sync", main});
  ASSERT_TRUE(wait_until([&] { return x({"xdotool", "getactivewindow"}) == main; }, 10s));
  platform::RgbaImage before;
  ASSERT_TRUE(wait_until(
      [&] {
        // Settled: the same picture twice in a row.
        platform::RgbaImage now = screen();
        const bool same = !now.pixels.empty() && now.pixels == before.pixels;
        before = std::move(now);
        return same;
      },
      20s));

  control("toast.txt", "on");
  EXPECT_EQ(report("toast-on"), wire::parse_json(R"({"ok":null})").value());
  std::string overlay;
  ASSERT_TRUE(wait_until(
      [&] {
        overlay = program_window("Quorlane Overlay");
        return !overlay.empty() &&
               x({"xwininfo", "-id", overlay}).find("Map State: IsViewable") != std::string::npos;
      },
      30s));
  const std::string info = x({"xwininfo", "-id", overlay});
  const long left = number_after(info, "Absolute upper-left X:"),
             top = number_after(info, "Absolute upper-left Y:");
  const long middle_x = left + number_after(info, "Width:") / 2,
             middle_y = top + number_after(info, "Height:") / 2;
  EXPECT_NE(x({"xprop", "-id", overlay, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
            std::string::npos);

  // While a toast shows, its card shows over the page and takes the click
  // on it: the page below does not get it, and the overlay is not focused.
  EXPECT_TRUE(wait_until(
      [&] { return pixel(screen(), middle_x, middle_y) != pixel(before, middle_x, middle_y); }, 20s))
      << "the toast's card did not show";
  x({"xdotool", "mousemove", std::to_string(middle_x), std::to_string(middle_y), "click", "1"});
  // A click on the page beside the overlay comes through as the first.
  x({"xdotool", "mousemove", "600", "400", "click", "1"});
  const auto first = report("clicks", [](const wire::Json& r) { return number_of(r, "count") >= 1; });
  EXPECT_EQ(number_of(first, "count"), 1);
  EXPECT_EQ(number_of(first, "x"), 600) << "the click on the card reached the page";

  // After the toast, the overlay's corner and middle let clicks through to
  // the page below, and the active window stays the page's.
  control("toast.txt", "off");
  EXPECT_TRUE(wait_until(
      [&] { return pixel(screen(), middle_x, middle_y) == pixel(before, middle_x, middle_y); }, 30s))
      << "the toast did not go";
  const std::pair<long, long> points[] = {{left + 3, top + 3}, {middle_x, middle_y}};
  int count = 1;
  for (const auto& [px, py] : points) {
    x({"xdotool", "mousemove", std::to_string(px), std::to_string(py), "click", "1"});
    ++count;
    const auto got = report("clicks", [&](const wire::Json& r) { return number_of(r, "count") >= count; });
    EXPECT_EQ(number_of(got, "count"), count);
    EXPECT_EQ(number_of(got, "x"), px);
    EXPECT_EQ(number_of(got, "y"), py);
  }
  EXPECT_EQ(x({"xdotool", "getactivewindow"}), main);
  EXPECT_TRUE(program_window("Quorlane Overlay") == overlay &&
              x({"xwininfo", "-id", overlay}).find("Map State: IsViewable") != std::string::npos)
      << "the overlay stays shown";
  spy_.kill();
  spy_.waitForFinished(5000);
  const std::string active = spy_.readAll().toStdString();
  std::ostringstream overlay_hex;
  overlay_hex << "0x" << std::hex << std::stoul(overlay);
  EXPECT_EQ(active.find(overlay_hex.str() + "\n"), std::string::npos)
      << "the overlay was the active window:\n"
      << active;
  EXPECT_NE(active.find("window id # "), std::string::npos) << active;
}

// Whether the window `id` is on screen.
bool viewable(const std::string& id) {
  return !id.empty() && x({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
}

class ProgramWindows : public ProgramOnItsOrigin {
 protected:
  // Runs `command` with `args` in the main window's page; its answer.
  wire::Json step(const std::string& command, const std::string& args = "{}") {
    const std::string n = std::to_string(++steps_);
    control("step.txt", n + " " + command + " " + args);
    return report(
        "step-" + n, [](const wire::Json&) { return true; }, 60s);
  }
  // The program runs on: the tray keeps its icon, and the page's status
  // call is answered (the event loop still turns). False once anything
  // failed.
  bool still_running(const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(program_.state(), QProcess::Running) << output();
    EXPECT_FALSE(docked_tray_icon().empty()) << "the tray icon is gone";
    const wire::Json status = step("quorlane_core_status");
    const wire::Json* ok = status.find("ok");
    EXPECT_TRUE(ok != nullptr && ok->is_object()) << wire::dump_json(status);
    EXPECT_EQ(program_.state(), QProcess::Running) << output();
    return !HasFailure();
  }
  // A call rings: the call window is on screen; its id.
  std::string ring(const std::string& invite) {
    const wire::Json opened = step("open_ring_window", R"({"payload":{"inviteId":")" + invite +
                                                           R"(","fromName":"Ann","kind":"voice"}})");
    EXPECT_EQ(opened, wire::parse_json(R"({"ok":null})").value());
    std::string id;
    EXPECT_TRUE(wait_until([&] { return viewable(id = program_window(kRingTitle)); }, 30s)) << output();
    return id;
  }
  bool ring_gone(std::chrono::milliseconds within) {
    return wait_until([&] { return program_window(kRingTitle).empty(); }, within);
  }

  static constexpr char kRingTitle[] = "Incoming Call.*Quorlane";
  int steps_ = 0;
};

TEST_F(ProgramWindows, ClosingACallWindowOrTheMainWindowNeverEndsTheProgram) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  serve("windows");
  ASSERT_NO_FATAL_FAILURE(start_tray());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(report("ready").is_object());
  ASSERT_TRUE(wait_until([&] { return !docked_tray_icon().empty(); }, 60s)) << output();
  std::string main;
  ASSERT_TRUE(wait_until([&] { return viewable(main = program_window("Quorlane")); }, 30s)) << output();

  // `main` in the tray, the overlay hidden: a call window is the one window
  // on screen while it rings.
  EXPECT_EQ(step("hide_main_window"), wire::parse_json(R"({"ok":null})").value());
  ASSERT_TRUE(wait_until([&] { return !viewable(main); }, 10s));
  ASSERT_FALSE(viewable(program_window("Quorlane Overlay")));

  // Declined with its button, as the user does: the web application hears
  // of it. The button may be clicked before the page has set it up.
  {
    const std::string id = ring("a");
    wire::Json declined(nullptr);
    for (int click = 0; click < 10 && declined.is_null(); ++click) {
      x({"xdotool", "mousemove", "--window", id, "100", "508", "click", "1"});
      declined = report_within(
          "declined", [](const wire::Json&) { return true; }, 3s);
    }
    ASSERT_TRUE(declined.is_object()) << output();
    EXPECT_EQ(declined["payload"], wire::parse_json(R"({"inviteId":"a"})").value());
    EXPECT_TRUE(ring_gone(10s));
    ASSERT_TRUE(still_running("declined"));
  }
  // Closed by the web application.
  ring("b");
  EXPECT_EQ(step("close_ring_window"), wire::parse_json(R"({"ok":null})").value());
  EXPECT_TRUE(ring_gone(10s));
  ASSERT_TRUE(still_running("closed"));
  // Unanswered: the call page closes its window by itself after 35 s.
  ring("c");
  EXPECT_TRUE(ring_gone(60s)) << output();
  ASSERT_TRUE(still_running("unanswered"));

  // Close-to-tray off: closing `main` closes it, and the program stays in
  // the tray; "Show window" makes the window again, on the web application.
  EXPECT_EQ(step("set_close_to_tray", R"({"enabled":false})"), wire::parse_json(R"({"ok":null})").value());
  EXPECT_EQ(step("show_main_window"), wire::parse_json(R"({"ok":null})").value());
  ASSERT_TRUE(wait_until([&] { return viewable(main); }, 10s));
  for (int attempt = 0; attempt < 3 && !program_window("Quorlane").empty(); ++attempt) {
    close_from_the_desktop(main);
    wait_until([&] { return program_window("Quorlane").empty(); }, 5s);
  }
  ASSERT_TRUE(program_window("Quorlane").empty()) << "the main window was not closed";
  EXPECT_EQ(program_.state(), QProcess::Running) << output();
  EXPECT_FALSE(docked_tray_icon().empty()) << "the tray icon is gone";
  const auto pid = program_.processId();
  std::string again;
  for (int attempt = 0; attempt < 5 && again.empty(); ++attempt) {
    if (!open_tray_menu(pid, [&] { (void)output(); })) continue;
    x({"xdotool", "key", "Down", "Down", "Return"});
    wait_until([&] { return viewable(again = program_window("Quorlane")); }, 10s);
  }
  ASSERT_TRUE(viewable(again)) << "no main window came back\n" << output();
  EXPECT_NE(again, main);
  EXPECT_EQ(
      number_of(report("ready", [](const wire::Json& r) { return number_of(r, "loads") == 2; }), "loads"), 2);
  ASSERT_TRUE(still_running("main made again"));

  // The program may end before the page can tell of the answer.
  control("step.txt", std::to_string(++steps_) + " quit_app {}");
  ASSERT_TRUE(program_.waitForFinished(10000)) << output();
  EXPECT_EQ(program_.exitCode(), 0) << output();
}

TEST_F(ProgramOnItsOrigin, WithoutASessionBusANotificationFailsAndNothingOutlivesTheProgram) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  serve("nobus");
  QProcessEnvironment e = env();
  e.remove("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NO_FATAL_FAILURE(start_program(e));
  EXPECT_EQ(report("notified"), wire::parse_json(R"({"err":"no session bus"})").value());
  ASSERT_TRUE(program_.waitForFinished(60000)) << output();
  EXPECT_EQ(program_.exitCode(), 0) << output();
  // Nothing that the program started outlives it (a bus daemon started for
  // it would run on in its home), and nothing of D-Bus was written there.
  std::vector<pid_t> left;
  EXPECT_TRUE(wait_until([&] { return (left = processes_using(root_ / "home")).empty(); }, 20s))
      << left.size() << " processes of the program's home are left, the first "
      << x({"cat", "/proc/" + std::to_string(left.empty() ? 0 : left.front()) + "/cmdline"});
  EXPECT_FALSE(fs::exists(root_ / "home" / ".dbus"));
}

TEST_F(ProgramDesktop, WithoutADisplayItSaysWhatToDoAndEnds) {
  using Settings = std::vector<std::pair<const char*, const char*>>;
  for (const Settings& settings :
       {Settings{}, Settings{{"DISPLAY", ""}}, Settings{{"QT_QPA_PLATFORM", "xcb"}}}) {
    QProcessEnvironment e = env();
    e.remove("DISPLAY");
    for (const auto& [name, value] : settings) e.insert(name, value);
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kProgram, {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    // That one line (after its time) and nothing else: no web engine started.
    EXPECT_EQ(unstamped(p.readAll().toStdString()), std::string(main_app::kNoDisplayLine) + "\n");
  }
  // Nothing of it was left behind.
  EXPECT_FALSE(fs::exists(root_ / "home" / ".local"));
}

// Run without a display, as the run command runs it: on the private
// display of scripts/with-desktop.sh, ended by a Ctrl-C in its terminal
// (SIGINT to the whole foreground job) or by SIGTERM to the script alone.
// The program ends as on the tray's quit, with its display still there
// (no X connection breaks under it), and the display, its window manager
// and the session bus go after it.
TEST_F(ProgramDesktop, AHeadlessRunEndsOnCtrlCOrSigtermAndItsDisplayGoesAfter) {
  const QString script = QUORLANE_SOURCE_DIR "/scripts/with-desktop.sh";
  struct Case {
    const char* what;
    int signal;
    bool whole_job;
  };
  for (const Case& c : {Case{"Ctrl-C", SIGINT, true}, Case{"SIGTERM to the script", SIGTERM, false}}) {
    SCOPED_TRACE(c.what);
    QProcessEnvironment e = env();
    e.remove("DISPLAY");
    e.remove("DBUS_SESSION_BUS_ADDRESS");
    QProcess run;
    run.setProcessEnvironment(e);
    run.setProcessChannelMode(QProcess::MergedChannels);
    // A terminal's foreground job: a process group of its own.
    run.setChildProcessModifier([] { ::setpgid(0, 0); });
    run.start(script, {kProgram});
    ASSERT_TRUE(run.waitForStarted(5000));
    std::string said;
    const auto read = [&] { return said += run.readAll().toStdString(), said; };
    ASSERT_TRUE(wait_until([&] { return read().find("[quorlane-core]") != std::string::npos; }, 60s)) << said;
    const auto pid = static_cast<pid_t>(run.processId());
    ASSERT_EQ(::kill(c.whole_job ? -pid : pid, c.signal), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          (void)read();
          return run.state() == QProcess::NotRunning;
        },
        20s))
        << said;
    (void)read();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(run.exitCode(), 0) << said;
    for (const char* broken : {"X11 connection broke", "XIO", "I/O error"})
      EXPECT_EQ(said.find(broken), std::string::npos) << said;
    std::vector<pid_t> left;
    EXPECT_TRUE(wait_until([&] { return (left = processes_using(root_)).empty(); }, 10s))
        << left.size() << " processes of the run are left, the first "
        << x({"cat", "/proc/" + std::to_string(left.empty() ? 0 : left.front()) + "/cmdline"});
  }
}

TEST(MissingDisplay, OnlyWhereTheToolkitWouldNeedOne) {
  struct Case {
    std::map<std::string, std::string> env;
    bool missing;
  };
  const Case cases[] = {
      {{}, true},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
      {{{"DISPLAY", ":5"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"QT_QPA_PLATFORM", "xcb"}}, true},
      {{{"QT_QPA_PLATFORM", "wayland-egl"}}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, false},
      {{{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, false},
  };
  for (const Case& c : cases) {
    const auto got = main_app::missing_display([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.has_value(), c.missing) << c.env.size();
  }
}

}  // namespace
}  // namespace quorlane::testing

// The tray test starts and stops a tray host: it has an X server and window
// manager of its own.
int main(int argc, char** argv) {
  return quorlane::testing::run_tests_on_own_x_server(argc, argv, "1280x800x24");
}
