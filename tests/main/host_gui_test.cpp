// The host's windows, tray, hotkeys and pages in the real web view, on an
// X server of this test's own with openbox: what the windows do as the
// desktop sees them (xwininfo, xprop, xdotool), and what the pages show.
// QT_SCALE_FACTOR=1.5 runs the overlay placement at that scale.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineHistory>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/web_fixture.hpp"
#include "main/host_app.hpp"
#include "main/host_windows.hpp"
#include "main/setup_hook.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/linux/support.hpp"
#include "platform/linux/xcb_global_shortcuts.hpp"
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "state/app_state.hpp"
#include "wire/reader.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double scale() {
  const char* factor = std::getenv("QT_SCALE_FACTOR");
  return factor == nullptr ? 1.0 : std::atof(factor);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string id_text(framework::Window& window) { return std::to_string(window.native_id()); }

std::string active_window() { return trimmed(x_tool({"xdotool", "getactivewindow"})); }

std::string wm_state(framework::Window& window) {
  return x_tool({"xprop", "-id", id_text(window), "_NET_WM_STATE"});
}

bool mapped(framework::Window& window) {
  return x_tool({"xwininfo", "-id", id_text(window)}).find("Map State: IsViewable") != std::string::npos;
}

std::pair<long, long> position(framework::Window& window) {
  const std::string info = x_tool({"xwininfo", "-id", id_text(window)});
  return {number_after(info, "Absolute upper-left X:"), number_after(info, "Absolute upper-left Y:")};
}

std::pair<long, long> size(framework::Window& window) {
  const std::string info = x_tool({"xwininfo", "-id", id_text(window)});
  return {number_after(info, "Width:"), number_after(info, "Height:")};
}

// openbox 3.6 flashes the frame of a window that asks for attention on a
// 600 ms timer that outlives the frame: a tick after the window is gone
// reads freed memory and can bring the window manager down (SIGSEGV in
// frame_adjust_focus, seen on a loaded machine), which leaves the rest of
// the process without one. The host's requests pass through here, so that
// a test's end can let that timer run out before the windows go.
std::atomic<std::chrono::steady_clock::rep> last_attention_request{0};

class AttentionClock final : public platform::WindowQueries {
 public:
  std::optional<platform::WindowId> foreground_window() override { return inner_.foreground_window(); }
  std::optional<platform::WindowRect> window_rect(platform::WindowId window) override {
    return inner_.window_rect(window);
  }
  std::optional<std::uint32_t> window_pid(platform::WindowId window) override {
    return inner_.window_pid(window);
  }
  std::optional<std::string> window_title(platform::WindowId window) override {
    return inner_.window_title(window);
  }
  Status set_attention(platform::WindowId window, bool demands) override {
    auto done = inner_.set_attention(window, demands);
    last_attention_request = std::chrono::steady_clock::now().time_since_epoch().count();
    return done;
  }

 private:
  platform::linux_backend::XcbWindowQueries inner_;
};

// No window asks for attention any more, and the last request (the host's
// or this one's) is older than the window manager's flash timer.
void let_flashing_end() {
  AttentionClock windows;
  const std::string clients = x_tool({"xprop", "-root", "_NET_CLIENT_LIST"});
  for (std::size_t at = clients.find("0x"); at != std::string::npos; at = clients.find("0x", at + 2)) {
    const platform::WindowId id = std::stoull(clients.substr(at), nullptr, 16);
    if (x_tool({"xprop", "-id", std::to_string(id), "_NET_WM_STATE"}).find("DEMANDS_ATTENTION") !=
        std::string::npos) {
      (void)windows.set_attention(id, false);
    }
  }
  const auto last =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_attention_request));
  const auto quiet_from = last + 700ms;
  const auto now = std::chrono::steady_clock::now();
  if (now < quiet_from) {
    wait_until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(quiet_from - now));
  }
}

main_app::HostBackends gui_backends() {
  main_app::HostBackends b;
  b.shortcuts = std::make_unique<platform::linux_backend::XcbGlobalShortcuts>();
  b.windows = std::make_unique<AttentionClock>();
  b.notifier = std::make_unique<platform::fake::FakeNotifier>();
  b.autostart = std::make_unique<platform::fake::FakeAutostart>();
  b.processes = [] { return std::unique_ptr<platform::ProcessTable>(); };
  b.exe_path_text = "unknown";
  b.install_diagnostics = [] { return std::unexpected(std::string("not here")); };
  return b;
}

class HostGui : public ::testing::Test {
 protected:
  void SetUp() override { test_application(); }
  void TearDown() override {
    if (host_) let_flashing_end();
    host_.reset();
    // Let the deleted windows go before the next test's.
    wait_until([] { return false; }, 200ms);
  }

  // The host with `main` (and any further windows) on the test page.
  framework::Window& start(std::vector<framework::WindowConfig> windows = {test_main_window()}) {
    host_ = std::make_unique<HostApp>(gui_backends(), std::move(windows));
    host_->add_page_script(fake_clock_script());
    framework::Window* main = host_->window("main");
    if (main != nullptr) wait_ready(*main);
    return *main;
  }
  static void wait_ready(framework::Window& window) {
    EXPECT_TRUE(wait_for_page(window, "quorlane://localhost/test/main.html"));
    EXPECT_EQ(eval_async(window, "window.__ready.then(() => true)"), R"({"ok":true})");
    EXPECT_TRUE(wait_until([&] { return mapped(window); }, 10s));
  }
  int count(framework::Window& page, const std::string& event) {
    return std::stoi(eval_sync(page, "window.__count('" + event + "')"));
  }
  std::vector<wire::Json> events(framework::Window& page, const std::string& event) {
    const wire::Json all =
        wire::parse_json(eval_sync(page, "window.__events.filter(e => e.event === '" + event + "')")).value();
    return {all.elements().begin(), all.elements().end()};
  }
  bool in_front(framework::Window& window) { return active_window() == id_text(window); }
  void activate(framework::Window& window) {
    x_tool({"xdotool", "windowactivate", "--sync", id_text(window)});
    ASSERT_TRUE(wait_until([&] { return in_front(window); }, 10s));
  }

  std::unique_ptr<HostApp> host_;
};

// ---------------------------------------------------------------- setup

TEST_F(HostGui, SetupSendsMainOnAndBringsUpTheHiddenOverlayTheTrayAndTheClipStore) {
  framework::Window& main = start();
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(main_app::setup_app(host_->handle()).has_value());
  const std::string requested = main.web_view().page()->requestedUrl().toString().toStdString();
  EXPECT_TRUE(requested.starts_with("https://quorlane.test/?_cb=")) << requested;
  const long long cb = std::stoll(requested.substr(requested.find('=') + 1));
  EXPECT_NEAR(static_cast<double>(cb),
              static_cast<double>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count()),
              5000.0);

  framework::Window* overlay = host_->window("overlay");
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(overlay->is_shown());
  EXPECT_FALSE(mapped(*overlay));
  EXPECT_EQ(trimmed(x_tool({"xdotool", "getwindowname", id_text(*overlay)})), "Quorlane Overlay");

  // The clip store is prepared off the event loop.
  const auto clip_list = [&] {
    std::ifstream clips(host_->data_dir() / "clips.json");
    std::stringstream text;
    text << clips.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(wait_until([&] { return clip_list() == "[]"; }, 10s)) << clip_list();
  EXPECT_TRUE(fs::is_directory(host_->data_dir() / "clips"));

  // The tray menu: nine items in order (a bare desktop has no tray host,
  // which does not stop the tray from being built).
  QMenu* menu = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* m = qobject_cast<QMenu*>(w); m != nullptr && m->actions().size() == 9) menu = m;
  }
  ASSERT_NE(menu, nullptr);
  std::vector<std::string> items;
  for (QAction* a : menu->actions())
    items.push_back(a->objectName().toStdString() + "=" + a->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{
                       "open_quorlane=Open Quorlane", "show=Show window", "hide=Hide window",
                       "dashboard=Open dashboard", "screenshot=Save screenshot", "clip=Save clip",
                       "overlay=Toggle overlay", "settings=Settings", "quit=Quit Quorlane"}));
}

TEST_F(HostGui, SetupWithoutAMainWindowStillMakesTheOverlayAndTheTray) {
  host_ = std::make_unique<HostApp>(gui_backends(), std::vector<framework::WindowConfig>{});
  ASSERT_TRUE(main_app::setup_app(host_->handle()).has_value());
  EXPECT_NE(host_->window("overlay"), nullptr);
  EXPECT_EQ(host_->window("main"), nullptr);
}

// ---------------------------------------------------------------- main window

TEST_F(HostGui, ShowHideFocusAndCloseToTray) {
  framework::Window& main = start({test_main_window(), other_window()});
  framework::Window& other = *host_->window("other");
  EXPECT_TRUE(wait_until([&] { return mapped(other); }, 10s));

  EXPECT_EQ(host_->call("hide_main_window"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return !mapped(main); }, 10s));
  x_tool({"xdotool", "windowmap", "--sync", id_text(main)});
  x_tool({"xdotool", "windowminimize", "--sync", id_text(main)});
  activate(other);
  // Hidden and minimised: shown, restored and focused.
  EXPECT_EQ(host_->call("show_main_window"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return mapped(main) && in_front(main); }, 10s));
  EXPECT_EQ(wm_state(main).find("_NET_WM_STATE_HIDDEN"), std::string::npos);

  activate(other);
  EXPECT_EQ(host_->call("focus_main_window"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return in_front(main); }, 10s));
  activate(other);
  EXPECT_EQ(host_->call("open_quorlane_web", R"({"url":"https://elsewhere.test/x"})"),
            (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return in_front(main); }, 10s));
  EXPECT_EQ(main.web_view().url().toString().toStdString(), "quorlane://localhost/test/main.html");

  // The window manager's close (Alt+F4 in openbox) only hides `main`. On a
  // loaded machine openbox can miss the first key of a new X server even
  // with `main` in front (no close request reaches the window); the user
  // presses again.
  bool hidden = false;
  for (int press = 0; press < 3 && !hidden; ++press) {
    x_tool({"xdotool", "key", "--clearmodifiers", "alt+F4"});
    hidden = wait_until([&] { return !mapped(main); }, 5s);
  }
  EXPECT_TRUE(hidden);
  ASSERT_EQ(host_->window("main"), &main);
  // Another window closes as any window does.
  other.close();
  EXPECT_TRUE(wait_until([&] { return host_->window("other") == nullptr; }, 10s));

  // With close-to-tray off, `main` closes; then only open_quorlane_web fails.
  EXPECT_EQ(host_->call("show_main_window"), (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(host_->call("set_close_to_tray", R"({"enabled":false})"), (HarnessAnswer{"ok", "null"}));
  main.close();
  EXPECT_TRUE(wait_until([&] { return host_->window("main") == nullptr; }, 10s));
  EXPECT_EQ(host_->call("open_quorlane_web", "{}", "overlay"),
            (HarnessAnswer{"err", "main window not available"}));
  EXPECT_EQ(host_->call("show_main_window", "{}", "overlay"), (HarnessAnswer{"ok", "null"}));
}

TEST_F(HostGui, FocusAndFlashingPreferTheWebWindow) {
  framework::Window& main = start({test_main_window(), other_window()});
  framework::Window& other = *host_->window("other");
  EXPECT_TRUE(wait_until([&] { return mapped(other); }, 10s));
  activate(other);

  EXPECT_EQ(host_->call("flash_taskbar", R"({"on":true})"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return wm_state(main).find("DEMANDS_ATTENTION") != std::string::npos; }, 10s));
  EXPECT_EQ(host_->call("flash_taskbar", R"({"on":false})"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return wm_state(main).find("DEMANDS_ATTENTION") == std::string::npos; }, 10s));
  // Stopping what does not flash is fine too.
  EXPECT_EQ(host_->call("flash_taskbar", R"({"on":false})"), (HarnessAnswer{"ok", "null"}));

  auto web = host_->handle().create_window(test_main_window("quorlane-web"));
  ASSERT_TRUE(web.has_value());
  wait_ready(**web);
  activate(other);
  EXPECT_EQ(host_->call("focus_main_window"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return in_front(**web); }, 10s));
  activate(other);
  EXPECT_EQ(host_->call("flash_taskbar", R"({"on":true})"), (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(
      wait_until([&] { return wm_state(**web).find("DEMANDS_ATTENTION") != std::string::npos; }, 10s));
  EXPECT_EQ(wm_state(main).find("DEMANDS_ATTENTION"), std::string::npos);
}

// ---------------------------------------------------------------- incoming call

// Waits until the ring page has started (its auto-close armed).
framework::Window& ring_page(HostApp& host) {
  framework::Window* ring = nullptr;
  EXPECT_TRUE(wait_until([&] { return (ring = host.window("ring")) != nullptr; }));
  EXPECT_TRUE(
      wait_until([&] { return eval_sync(*ring, "window.__clock && window.__clock.pending()") == "1"; }));
  return *ring;
}

std::string ring_texts(framework::Window& ring) {
  return eval_sync(
      ring, "['banner','avatar','name','kind'].map(id => document.getElementById(id).textContent).join('|')");
}

TEST_F(HostGui, AnIncomingCallRingsIsAnsweredAndStopsFlashing) {
  framework::Window& main = start({test_main_window(), other_window()});
  framework::Window& other = *host_->window("other");
  EXPECT_TRUE(wait_until([&] { return mapped(other); }, 10s));
  activate(other);

  const std::string payload = R"({"inviteId":"abc","fromName":"ann","kind":"video"})";
  EXPECT_EQ(host_->call("open_ring_window", R"({"payload":)" + payload + "}"), (HarnessAnswer{"ok", "null"}));
  framework::Window& ring = ring_page(*host_);
  EXPECT_TRUE(wait_until([&] { return count(main, "ring://show") == 2; }));
  const auto shows = events(main, "ring://show");
  EXPECT_EQ(
      shows[0]["payload"],
      wire::parse_json(
          R"({"inviteId":"abc","fromName":"ann","kind":"video","fromAvatarColor":null,"roomName":null,"expiresAt":null})")
          .value());
  EXPECT_GE(shows[1]["at"].as_double() - shows[0]["at"].as_double(), 100.0);
  wait_until([] { return false; }, 400ms);
  EXPECT_EQ(count(main, "ring://show"), 2);  // one repeat only

  // The window: 360 x 560, no frame, on top, in the taskbar, focused.
  EXPECT_TRUE(wait_until([&] { return mapped(ring) && in_front(ring); }, 10s));
  EXPECT_EQ(size(ring),
            (std::pair<long, long>{static_cast<long>(360 * scale()), static_cast<long>(560 * scale())}));
  const std::string state = wm_state(ring);
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_EQ(state.find("SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_EQ(x_tool({"xprop", "-id", id_text(ring), "_NET_FRAME_EXTENTS"}).find("= 0, 0, 0, 0") !=
                    std::string::npos ||
                x_tool({"xprop", "-id", id_text(ring), "_NET_FRAME_EXTENTS"}).find("not found") !=
                    std::string::npos,
            true);
  EXPECT_NE(wm_state(main).find("DEMANDS_ATTENTION"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return ring_texts(ring) == R"("Incoming VIDEO Call|A|ann|VIDEO")"; }));

  // While it rings, a second call fills the card anew: one broadcast.
  EXPECT_EQ(
      host_->call("open_ring_window", R"({"payload":{"inviteId":"def","fromName":"Bo","kind":"voice"}})"),
      (HarnessAnswer{"ok", "null"}));
  EXPECT_TRUE(wait_until([&] { return ring_texts(ring) == R"("Incoming VOICE Call|B|Bo|VOICE")"; }));
  wait_until([] { return false; }, 400ms);
  EXPECT_EQ(count(main, "ring://show"), 3);
  EXPECT_EQ(host_->window("ring"), &ring);

  // "Accept": the web application hears it and comes forward; the window
  // closes and the flashing stops.
  eval_sync(ring, "document.getElementById('accept').click(), 0");
  EXPECT_TRUE(wait_until([&] { return count(main, "ring://accept") == 1; }));
  EXPECT_EQ(events(main, "ring://accept")[0]["payload"], wire::parse_json(R"({"inviteId":"def"})").value());
  EXPECT_TRUE(wait_until([&] { return host_->window("ring") == nullptr; }));
  EXPECT_TRUE(wait_until([&] { return in_front(main); }, 10s));
  EXPECT_TRUE(wait_until([&] { return wm_state(main).find("DEMANDS_ATTENTION") == std::string::npos; }, 10s));

  // "Decline" leaves the web application where it is.
  activate(other);
  EXPECT_EQ(
      host_->call("open_ring_window", R"({"payload":{"inviteId":"ghi","fromName":"Cy","kind":"voice"}})"),
      (HarnessAnswer{"ok", "null"}));
  framework::Window& again = ring_page(*host_);
  EXPECT_TRUE(wait_until([&] { return count(main, "ring://show") == 5; }));
  eval_sync(again, "document.getElementById('decline').click(), 0");
  EXPECT_TRUE(wait_until([&] { return count(main, "ring://decline") == 1; }));
  EXPECT_EQ(events(main, "ring://decline")[0]["payload"], wire::parse_json(R"({"inviteId":"ghi"})").value());
  EXPECT_TRUE(wait_until([&] { return host_->window("ring") == nullptr; }));
  EXPECT_FALSE(in_front(main));

  // A bad payload opens nothing.
  EXPECT_EQ(host_
                ->call("open_ring_window",
                       R"({"payload":{"inviteId":"x","fromName":"y","kind":"voice","expiresAt":1.5}})")
                .kind,
            "err");
  EXPECT_EQ(host_->window("ring"), nullptr);
  EXPECT_EQ(host_->call("close_ring_window"), (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(host_->call("close_ring_window"), (HarnessAnswer{"ok", "null"}));
}

TEST_F(HostGui, TheRingPageShowsWhoCallsAndClosesItself) {
  framework::Window& main = start();
  EXPECT_EQ(
      host_->call("open_ring_window", R"({"payload":{"inviteId":"id1","fromName":"Ann","kind":"voice"}})"),
      (HarnessAnswer{"ok", "null"}));
  framework::Window& ring = ring_page(*host_);
  EXPECT_TRUE(wait_until([&] { return count(main, "ring://show") == 2; }));
  EXPECT_TRUE(wait_until([&] { return ring_texts(ring) == R"("Incoming VOICE Call|A|Ann|VOICE")"; }));

  // What the page makes of other payloads (emitted as another page would).
  struct Case {
    const char* payload;
    const char* texts;
  };
  const Case cases[] = {
      {"null", R"("Incoming VOICE Call|?|Unknown caller|VOICE")"},
      {R"({"fromName":"   ","kind":"video"})", R"("Incoming VIDEO Call|?|   |VIDEO")"},
      {R"({"fromName":"  bea","kind":""})", R"("Incoming VOICE Call|B|  bea|VOICE")"},
      {R"({"fromName":"\ud835\udc9cda <b>x</b>"})",
       "\"Incoming VOICE Call|\xF0\x9D\x92\x9C|\xF0\x9D\x92\x9C"
       "da <b>x</b>|VOICE\""},
  };
  for (const Case& c : cases) {
    eval_async(main, std::string("window.__QUORLANE__.event.emit('ring://show', ") + c.payload + ")");
    EXPECT_TRUE(wait_until([&] { return ring_texts(ring) == c.texts; }))
        << c.payload << " -> " << ring_texts(ring);
  }
  EXPECT_EQ(eval_sync(ring, "document.getElementById('name').children.length"), "0");

  // The avatar: a gradient from the colour to its OKLab mix with #1a1233.
  const auto avatar = [&] {
    return eval_sync(ring, "getComputedStyle(document.getElementById('avatar')).backgroundImage");
  };
  eval_async(main, "window.__QUORLANE__.event.emit('ring://show', null)");
  EXPECT_TRUE(wait_until([&] { return avatar().find("rgb(100, 54, 153)") != std::string::npos; }))
      << avatar();
  EXPECT_NE(avatar().find("rgb(168, 85, 247)"), std::string::npos);
  eval_async(main, R"(window.__QUORLANE__.event.emit('ring://show', {fromAvatarColor: '#ff0000'}))");
  EXPECT_TRUE(wait_until([&] { return avatar().find("rgb(144, 38, 52)") != std::string::npos; })) << avatar();
  eval_async(main, R"(window.__QUORLANE__.event.emit('ring://show', {fromAvatarColor: 'not a colour'}))");
  wait_until([] { return false; }, 300ms);
  EXPECT_NE(avatar().find("rgb(144, 38, 52)"), std::string::npos) << avatar();

  // Without a new id the first one stays; the 35 s close comes once.
  eval_sync(ring, "window.__clock.advance(34999), 0");
  EXPECT_NE(host_->window("ring"), nullptr);
  eval_sync(ring, "document.getElementById('accept').click(), 0");
  EXPECT_TRUE(wait_until([&] { return count(main, "ring://accept") == 1; }));
  EXPECT_EQ(events(main, "ring://accept")[0]["payload"], wire::parse_json(R"({"inviteId":"id1"})").value());
  EXPECT_TRUE(wait_until([&] { return host_->window("ring") == nullptr; }));

  // Unanswered, the page closes its window 35 s after it started.
  EXPECT_EQ(
      host_->call("open_ring_window", R"({"payload":{"inviteId":"id2","fromName":"Ann","kind":"voice"}})"),
      (HarnessAnswer{"ok", "null"}));
  framework::Window& unanswered = ring_page(*host_);
  eval_sync(unanswered, "window.__clock.advance(34999), 0");
  wait_until([] { return false; }, 300ms);
  EXPECT_NE(host_->window("ring"), nullptr);
  eval_sync(unanswered, "window.__clock.advance(1), 0");
  EXPECT_TRUE(wait_until([&] { return host_->window("ring") == nullptr; }));

  // "ring://dismiss" from another page closes it too.
  EXPECT_EQ(
      host_->call("open_ring_window", R"({"payload":{"inviteId":"id3","fromName":"Ann","kind":"voice"}})"),
      (HarnessAnswer{"ok", "null"}));
  (void)ring_page(*host_);
  eval_async(main, "window.__QUORLANE__.event.emit('ring://dismiss', null)");
  EXPECT_TRUE(wait_until([&] { return host_->window("ring") == nullptr; }));
}

// ---------------------------------------------------------------- overlay

// The overlay window as the setup hook makes it: hidden, and without its
// page (and so without a renderer) until it is first shown.
framework::Window& overlay_page(HostApp& host) {
  auto made = host.handle().create_window(main_app::overlay_window_config());
  EXPECT_TRUE(made.has_value());
  framework::Window& overlay = **made;
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(overlay.web_view().page()->requestedUrl().isEmpty())
      << overlay.web_view().page()->requestedUrl().toString().toStdString();
  return overlay;
}

std::string toast(framework::Window& overlay) {
  return eval_sync(
      overlay,
      "(document.getElementById('toast').classList.contains('shown') ? 'shown' : 'hidden') + '|' + "
      "['kind','title','body'].map(id => document.getElementById(id).innerText).join('|')");
}

// Shown for the first time, the page loads and greets for 2 s.
TEST_F(HostGui, TheOverlayPageGreetsWhenFirstShown) {
  start();
  framework::Window& overlay = overlay_page(*host_);
  EXPECT_EQ(host_->call("update_overlay_settings", R"({"patch":{"enabled":true}})").kind, "ok");
  ASSERT_TRUE(
      wait_until([&] { return eval_sync(overlay, "window.__clock && window.__clock.pending()") == "1"; }));
  EXPECT_EQ(toast(overlay), R"("shown|QUORLANE|Overlay ready|Notifications will appear here.")");
  eval_sync(overlay, "window.__clock.advance(1999), 0");
  EXPECT_TRUE(toast(overlay).starts_with("\"shown"));
  eval_sync(overlay, "window.__clock.advance(1), 0");
  EXPECT_TRUE(toast(overlay).starts_with("\"hidden"));
}

TEST_F(HostGui, TheOverlayPageShowsEachNotificationForItsTime) {
  framework::Window& main = start();
  framework::Window& overlay = overlay_page(*host_);
  EXPECT_FALSE(overlay.is_shown());

  activate(main);
  const auto notify = [&](const std::string& kind, const std::string& title, const std::string& body) {
    EXPECT_EQ(host_->call("show_overlay_notification", R"({"payload":{"id":"n","kind":")" + kind +
                                                           R"(","title":")" + title + R"(","body":")" + body +
                                                           R"(","createdAt":1}})"),
              (HarnessAnswer{"ok", "null"}));
  };
  // The first one reaches the page that its show loads, once it listens,
  // and the greeting gives way to it at once: only its own time runs.
  notify("friend_request", "<b>Hi</b>", "from ann");
  EXPECT_TRUE(wait_until([&] { return toast(overlay) == R"("shown|FRIEND REQUEST|<b>Hi</b>|from ann")"; }))
      << toast(overlay);
  EXPECT_EQ(eval_sync(overlay, "window.__clock.pending()"), "1");
  EXPECT_EQ(eval_sync(overlay, "document.getElementById('title').children.length"), "0");
  // The window came up without taking the focus, and out of the taskbar.
  EXPECT_TRUE(wait_until([&] { return mapped(overlay); }, 10s));
  EXPECT_TRUE(in_front(main));
  const std::string state = wm_state(overlay);
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;

  eval_sync(overlay, "window.__clock.advance(1000), 0");
  notify("a_b_c", "second", "");
  EXPECT_TRUE(wait_until([&] { return toast(overlay) == R"("shown|A B C|second|")"; })) << toast(overlay);
  eval_sync(overlay, "window.__clock.advance(4499), 0");
  EXPECT_TRUE(toast(overlay).starts_with("\"shown"));
  eval_sync(overlay, "window.__clock.advance(1), 0");
  EXPECT_TRUE(toast(overlay).starts_with("\"hidden"));
  // The window stays shown; only the toast went.
  EXPECT_TRUE(overlay.is_shown());

  eval_async(main, "window.__QUORLANE__.event.emit('overlay://notify', null)");
  EXPECT_TRUE(wait_until([&] { return toast(overlay) == R"("shown|NOTIFICATION|Quorlane|")"; }))
      << toast(overlay);
}

// What the screen shows, and the colour at one of its points.
struct Screen {
  platform::RgbaImage image;
  [[nodiscard]] std::uint32_t at(long x, long y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
    return (std::uint32_t{image.pixels[i]} << 16) | (std::uint32_t{image.pixels[i + 1]} << 8) |
           image.pixels[i + 2];
  }
};

Screen capture_screen() {
  platform::linux_backend::XcbScreenCapture capture;
  const auto displays = capture.displays();
  if (!displays || displays->empty()) return {};
  auto image = capture.capture_display(displays->front());
  return {image ? std::move(*image) : platform::RgbaImage{}};
}

// Whether two colours differ by at most 16 in each channel.
bool near_colour(std::uint32_t a, std::uint32_t b) {
  for (const int shift : {16, 8, 0}) {
    const int x = static_cast<int>((a >> shift) & 0xff), y = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(x - y) > 16) return false;
  }
  return true;
}

// The overlay's corner of the screen, sampled every 12 pixels: the points
// that show something else than `desktop` did.
std::vector<std::string> differences(const Screen& now, const Screen& desktop, std::pair<long, long> at,
                                     std::pair<long, long> size) {
  std::vector<std::string> differ;
  if (now.image.pixels.empty() || desktop.image.pixels.empty()) return {"no capture"};
  for (long y = at.second; y < at.second + size.second; y += 12) {
    for (long x = at.first; x < at.first + size.first; x += 12) {
      if (now.at(x, y) != desktop.at(x, y)) differ.push_back(std::to_string(x) + "," + std::to_string(y));
    }
  }
  return differ;
}

// The overlay over the bare desktop, with a compositing manager (xcompmgr)
// or without one: a toast shows, and after its 4.5 s the corner shows the
// desktop again, never a black box.
void overlay_over_the_desktop(std::unique_ptr<HostApp>& host, bool compositor) {
  // A desktop that is not black, as a black box would be.
  x_tool({"xsetroot", "-solid", "#3a6ea5"});
  host = std::make_unique<HostApp>(gui_backends(), std::vector<framework::WindowConfig>{});
  host->add_page_script(fake_clock_script());
  std::optional<platform::testing::Daemon> manager;
  platform::linux_backend::XcbConnector connector;
  if (compositor) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    manager.emplace(pid);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        auto session = connector.session();
        return session && platform::linux_backend::compositing_manager_running(*session) == compositor;
      },
      10s));
  framework::Window& overlay = overlay_page(*host);
  std::this_thread::sleep_for(500ms);
  const Screen desktop = capture_screen();

  EXPECT_EQ(
      host->call(
          "show_overlay_notification",
          R"({"payload":{"id":"n","kind":"friend_request","title":"Hi","body":"from ann","createdAt":1}})"),
      (HarnessAnswer{"ok", "null"}));
  ASSERT_TRUE(wait_until([&] { return mapped(overlay) && toast(overlay).starts_with("\"shown"); }, 10s));
  const auto at = position(overlay);
  const auto area = size(overlay);
  // The toast shows (its middle is not the desktop) and nothing around
  // its card covers the desktop (the window's corner shows the desktop;
  // with a compositor the card's soft shadow, 40 px wide, darkens it a
  // little once the toast has faded in, as a black box never would).
  const long mid_x = at.first + area.first / 2, mid_y = at.second + area.second / 2;
  const long corner_x = at.first + 3, corner_y = at.second + 3;
  std::string seen;
  EXPECT_TRUE(wait_until(
      [&] {
        const Screen now = capture_screen();
        seen = fmt::format("middle {:06x} (desktop {:06x}), corner {:06x} (desktop {:06x})",
                           now.at(mid_x, mid_y), desktop.at(mid_x, mid_y), now.at(corner_x, corner_y),
                           desktop.at(corner_x, corner_y));
        return now.at(mid_x, mid_y) != desktop.at(mid_x, mid_y) &&
               near_colour(now.at(corner_x, corner_y), desktop.at(corner_x, corner_y));
      },
      10s))
      << (compositor ? "with" : "without") << " a compositor: " << seen;

  eval_sync(overlay, "window.__clock.advance(4500), 0");
  EXPECT_TRUE(toast(overlay).starts_with("\"hidden"));
  std::vector<std::string> differ;
  EXPECT_TRUE(
      wait_until([&] { return (differ = differences(capture_screen(), desktop, at, area)).empty(); }, 10s))
      << (compositor ? "with" : "without") << " a compositor, " << differ.size()
      << " points differ, the first " << (differ.empty() ? "" : differ.front());
  EXPECT_TRUE(overlay.is_shown()) << "the window stays shown; only the toast went";
}

TEST_F(HostGui, TheOverlayWithoutACompositorShowsOnlyItsToast) { overlay_over_the_desktop(host_, false); }

TEST_F(HostGui, TheOverlayWithACompositorShowsOnlyItsToast) { overlay_over_the_desktop(host_, true); }

TEST_F(HostGui, OverlayPlacementPerCorner) {
  start();
  framework::Window& overlay = overlay_page(*host_);
  const double s = scale();
  const long w = static_cast<long>(360 * s), h = static_cast<long>(120 * s);
  struct Case {
    const char* position;
    long x, y;
  };
  const Case cases[] = {{"top-right", 1920 - w - 40, 40},
                        {"bottom-left", 40, 1080 - h - 40},
                        {"bottom-right", 1920 - w - 40, 1080 - h - 40},
                        {"top-left", 40, 40},
                        {"Top-Left", 1920 - w - 40, 40}};
  for (const Case& c : cases) {
    const auto got =
        host_->call("update_overlay_settings",
                    std::string(R"({"patch":{"enabled":true,"position":")") + c.position + "\"}}");
    EXPECT_EQ(got.kind, "ok") << got.value;
    EXPECT_TRUE(wait_until([&] { return mapped(overlay) && position(overlay) == std::pair(c.x, c.y); }, 10s))
        << c.position << ": at " << position(overlay).first << "," << position(overlay).second << ", want "
        << c.x << "," << c.y;
  }
  EXPECT_EQ(size(overlay), (std::pair<long, long>{w, h}));
  EXPECT_EQ(host_->call("update_overlay_settings", R"({"patch":{"enabled":false}})").kind, "ok");
  EXPECT_TRUE(wait_until([&] { return !mapped(overlay); }, 10s));
}

TEST_F(HostGui, OverlayPlacementOnItsOwnMonitor) {
  // Two monitors side by side, set up before the windows exist (Qt moves
  // windows of its own when screens come and go).
  x_tool({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
  x_tool({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"});
  ASSERT_TRUE(wait_until([] { return QGuiApplication::screens().size() == 2; }, 10s));
  start();
  framework::Window& overlay = overlay_page(*host_);
  const double s = scale();
  const long w = static_cast<long>(360 * s), h = static_cast<long>(120 * s);
  const auto place = [&](const char* patch, long x, long y) {
    EXPECT_EQ(host_->call("update_overlay_settings", patch).kind, "ok");
    EXPECT_TRUE(wait_until([&] { return position(overlay) == std::pair(x, y); }, 10s))
        << patch << ": at " << position(overlay).first << "," << position(overlay).second << ", want " << x
        << "," << y;
  };
  // Made on the left one, it takes that one's corners.
  place(R"({"patch":{"enabled":true,"position":"top-right"}})", 960 - w - 40, 40);
  // Moved onto the right one, the corner is that one's: its origin added.
  ASSERT_TRUE(overlay.set_position(1300, 500).has_value());
  EXPECT_TRUE(wait_until([&] { return position(overlay) == std::pair(1300L, 500L); }, 10s));
  place(R"({"patch":{"position":"top-left"}})", 1000, 40);
  place(R"({"patch":{"position":"bottom-right"}})", 1920 - w - 40, 1080 - h - 40);
  host_.reset();
  x_tool({"xrandr", "--delmonitor", "right"});
  x_tool({"xrandr", "--delmonitor", "left"});
  EXPECT_TRUE(wait_until([] { return QGuiApplication::screens().size() == 1; }, 10s));
}

// ---------------------------------------------------------------- hotkeys

TEST_F(HostGui, APressedHotkeyArrivesOncePerPress) {
  framework::Window& main = start();
  EXPECT_EQ(
      host_->call("register_hotkey", R"({"binding":{"id":"toggle-mic","accelerator":"Ctrl+Shift+F8"}})"),
      (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(host_->call("register_hotkey", R"({"binding":{"id":"second","accelerator":"ctrl+shift+f8"}})"),
            (HarnessAnswer{"ok", "null"}));
  EXPECT_EQ(host_->call("register_hotkey", R"({"binding":{"id":"a.b","accelerator":"Alt+F7"}})"),
            (HarnessAnswer{"ok", "null"}));
  x_tool({"xdotool", "key", "ctrl+shift+F8"});
  x_tool({"xdotool", "key", "ctrl+shift+F8"});
  x_tool({"xdotool", "key", "alt+F7"});  // its name is no event name: nothing is sent
  EXPECT_TRUE(wait_until([&] { return count(main, "hotkey://toggle-mic") == 2; }));
  EXPECT_TRUE(wait_until([&] { return count(main, "hotkey://second") == 2; }));
  wait_until([] { return false; }, 300ms);
  EXPECT_EQ(count(main, "hotkey://toggle-mic"), 2);
  EXPECT_EQ(events(main, "hotkey://toggle-mic")[0]["payload"], nullptr);
  EXPECT_EQ(eval_sync(main, "window.__events.length"), "4");

  // One of two owners gone: the keys stay grabbed for the other.
  EXPECT_EQ(host_->call("unregister_hotkey", R"({"id":"toggle-mic"})"), (HarnessAnswer{"ok", "null"}));
  x_tool({"xdotool", "key", "ctrl+shift+F8"});
  EXPECT_TRUE(wait_until([&] { return count(main, "hotkey://second") == 3; }));
  EXPECT_EQ(count(main, "hotkey://toggle-mic"), 2);
}

// ---------------------------------------------------------------- loader page

std::string loader_texts(framework::Window& page) {
  return eval_sync(
      page,
      "[...document.querySelectorAll('.loader-label, .loader-heading, .loader-text, .loader-retry')]"
      ".map(e => e.innerText).join('|')");
}

TEST_F(HostGui, TheLoaderPageForwardsToTheWebApplicationWithoutAHistoryEntry) {
  framework::WindowConfig config = test_main_window();
  config.url = "index.html";
  host_ = std::make_unique<HostApp>(gui_backends(), std::vector<framework::WindowConfig>{config});
  framework::Window& main = *host_->window("main");
  QWebEnginePage& page = *main.web_view().page();
  std::optional<std::chrono::steady_clock::time_point> loaded;
  QObject::connect(&page, &QWebEnginePage::loadFinished, &page, [&](bool) {
    if (!loaded) loaded = std::chrono::steady_clock::now();
  });
  // On to the web application's root, without a cache key; the address
  // changes once the navigation has started, after the loader was drawn.
  ASSERT_TRUE(wait_until([&] { return page.url().toString() == "https://quorlane.test/"; }, 20s))
      << page.url().toString().toStdString();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - *loaded, 380ms);
  // The loader replaced itself: nothing to go back to.
  EXPECT_FALSE(page.history()->canGoBack());
  EXPECT_EQ(page.history()->count(), 1);
}

TEST_F(HostGui, TheLoaderPageOffersRetryWhenTheNavigationIsRefused) {
  framework::WindowConfig config = test_main_window();
  config.url = "test/loader.html";
  host_ = std::make_unique<HostApp>(gui_backends(), std::vector<framework::WindowConfig>{config});
  framework::Window& main = *host_->window("main");
  ASSERT_TRUE(wait_until([&] { return eval_sync(main, "typeof window.__navigations") == R"("object")"; }));
  EXPECT_EQ(loader_texts(main), "\"QUORLANE|Loading Quorlane\u2026|Connecting you to your account.\"");
  ASSERT_TRUE(wait_until([&] { return eval_sync(main, "window.__navigations.length") == "1"; }));
  EXPECT_EQ(eval_sync(main, "window.__navigations[0].url"), R"("https://quorlane.test/")");
  EXPECT_GE(std::stod(eval_sync(main, "window.__navigations[0].at")), 400.0);
  EXPECT_EQ(loader_texts(main),
            "\"QUORLANE|Couldn't reach Quorlane|We couldn't connect right now. Check your internet "
            "connection and try "
            "again.|RETRY\"");
  // Retry: loading again at once, and the same address.
  eval_sync(main, "window.__refuse = false, document.querySelector('.loader-retry').click(), 0");
  EXPECT_EQ(eval_sync(main, "window.__navigations.length"), "2");
  EXPECT_EQ(eval_sync(main, "window.__navigations[1].url"), R"("https://quorlane.test/")");
  EXPECT_EQ(loader_texts(main), "\"QUORLANE|Loading Quorlane\u2026|Connecting you to your account.\"");
}

// ---------------------------------------------------------------- context menu

// Right-clicks the page at (x, y) of its viewport; answers the menu that
// opened (nullptr: none), which the caller closes.
QMenu* context_menu_at(framework::Window& window, int x, int y) {
  const auto [left, top] = position(window);
  x_tool({"xdotool", "mousemove", "--sync", std::to_string(left + x), std::to_string(top + y), "click", "3"});
  QMenu* menu = nullptr;
  wait_until(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (auto* m = qobject_cast<QMenu*>(w);
              m != nullptr && m->isVisible() && m->objectName() != "quorlane-tray") {
            menu = m;
          }
        }
        return menu != nullptr;
      },
      10s);
  return menu;
}

TEST_F(HostGui, ThePagesContextMenuOffersNothingOnlyABrowserDoes) {
  framework::WindowConfig config = test_main_window();
  config.url = "test/menu.html";
  host_ = std::make_unique<HostApp>(gui_backends(), std::vector<framework::WindowConfig>{config});
  framework::Window& main = *host_->window("main");
  ASSERT_TRUE(wait_for_page(main, "quorlane://localhost/test/menu.html"));
  ASSERT_TRUE(wait_until([&] { return mapped(main); }, 10s));
  activate(main);
  QWebEnginePage& page = *main.web_view().page();
  using A = QWebEnginePage::WebAction;

  struct Case {
    const char* where;
    int x, y;
    const char* before;  // a script run first
    std::vector<A> kept;
  };
  const std::vector<A> dropped = {A::ViewSource,          A::SavePage,
                                  A::InspectElement,      A::DownloadLinkToDisk,
                                  A::DownloadImageToDisk, A::DownloadMediaToDisk};
  const Case cases[] = {
      {"the page", 400, 300, "0", {A::Back, A::Forward, A::Reload}},
      {"a text field",
       60,
       35,
       "document.getElementById('field').select(), 0",
       {A::Cut, A::Copy, A::Paste, A::SelectAll, A::Undo, A::Redo}},
      {"a link", 30, 108, "0", {A::CopyLinkToClipboard, A::OpenLinkInNewWindow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    eval_sync(main, c.before);
    const double s = scale();
    QMenu* menu = context_menu_at(main, static_cast<int>(c.x * s), static_cast<int>(c.y * s));
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> items = menu->actions();
    for (A action : c.kept) EXPECT_TRUE(items.contains(page.action(action))) << "missing item " << action;
    for (A action : dropped) EXPECT_FALSE(items.contains(page.action(action))) << "browser item " << action;
    ASSERT_FALSE(items.isEmpty());
    EXPECT_FALSE(items.front()->isSeparator());
    EXPECT_FALSE(items.back()->isSeparator());
    for (qsizetype i = 1; i < items.size(); ++i)
      EXPECT_FALSE(items[i]->isSeparator() && items[i - 1]->isSeparator());
    menu->close();
    EXPECT_TRUE(wait_until([&] { return !menu->isVisible(); }, 5s));
  }
}

// ---------------------------------------------------------------- tray

QAction* tray_action(QSystemTrayIcon& tray, const char* id) {
  for (QAction* a : tray.contextMenu()->actions()) {
    if (a->objectName() == id) return a;
  }
  ADD_FAILURE() << "no tray item " << id;
  return nullptr;
}

TEST_F(HostGui, TrayItemsActOnMainAndTellTheWebApplication) {
  framework::Window& main = start({test_main_window(), other_window()});
  framework::Window& other = *host_->window("other");
  EXPECT_TRUE(wait_until([&] { return mapped(other); }, 10s));
  auto tray = main_app::build_tray(host_->handle());
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ((*tray)->objectName().toStdString(), "quorlane-tray");
  EXPECT_EQ((*tray)->toolTip().toStdString(), "Quorlane");
  EXPECT_FALSE((*tray)->icon().isNull());

  tray_action(**tray, "hide")->trigger();
  EXPECT_TRUE(wait_until([&] { return !mapped(main); }, 10s));
  tray_action(**tray, "overlay")->trigger();  // no window action: `main` stays hidden
  EXPECT_TRUE(wait_until([&] { return count(main, "tray://toggle-overlay") == 1; }));
  EXPECT_FALSE(mapped(main));
  tray_action(**tray, "show")->trigger();
  EXPECT_TRUE(wait_until([&] { return mapped(main) && in_front(main); }, 10s));

  struct Item {
    const char* id;
    const char* event;
  };
  for (const Item& item :
       {Item{"open_quorlane", "tray://open-quorlane"}, Item{"dashboard", "tray://open-dashboard"},
        Item{"screenshot", "tray://save-screenshot"}, Item{"clip", "tray://save-clip"},
        Item{"settings", "tray://open-settings"}}) {
    activate(other);
    tray_action(**tray, item.id)->trigger();
    EXPECT_TRUE(wait_until([&] { return in_front(main); }, 10s)) << item.id;
    EXPECT_TRUE(wait_until([&] { return count(main, item.event) == 1; })) << item.id;
  }
  // A left click on the icon brings `main` forward and says nothing.
  activate(other);
  const auto before = eval_sync(main, "window.__events.length");
  main_app::on_tray_left_click(host_->handle());
  EXPECT_TRUE(wait_until([&] { return in_front(main); }, 10s));
  EXPECT_EQ(eval_sync(main, "window.__events.length"), before);

  // "Quit Quorlane" ends the event loop with 0.
  QEventLoop loop;
  QTimer::singleShot(0, [&] { tray_action(**tray, "quit")->trigger(); });
  QTimer::singleShot(10000, [&] { loop.exit(7); });
  EXPECT_EQ(loop.exec(), 0);
}

}  // namespace
}  // namespace quorlane::testing

// This test has an X server and window manager of its own: it changes the
// monitor layout, relies on focus and grabs keys.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto server = quorlane::platform::testing::start_x_server("1920x1080x24", true);
  if (!server) {
    std::fprintf(stderr, "cannot start the test's X server: %s\n", server.error().c_str());
    return 1;
  }
  setenv("DISPLAY", server->display.c_str(), 1);
  return RUN_ALL_TESTS();
}
