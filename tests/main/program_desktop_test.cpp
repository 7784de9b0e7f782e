// The real program on desktops of this test's own: an X server with
// openbox alone (no tray, like a default GNOME session) and then with a
// tray host (trayer), and no display at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "framework/web_fixture.hpp"
#include "main/host_app.hpp"
#include "main/setup_hook.hpp"
#include "main/startup.hpp"
#include "platform/linux/support.hpp"
#include "support/https_origin.hpp"
#include "support/log_stamp.hpp"
#include "support/test_folder.hpp"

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
  program_.setProcessEnvironment(env());
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(kProgram, {});
  ASSERT_TRUE(program_.waitForStarted(5000));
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
  tray_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                         "--height", "24"});
  ASSERT_TRUE(tray_.waitForStarted(5000));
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
  tray_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                         "--height", "24"});
  ASSERT_TRUE(tray_.waitForStarted(5000));
  program_.setProcessEnvironment(env());
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(kProgram, {});
  ASSERT_TRUE(program_.waitForStarted(5000));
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
