#pragma once
// The setup hook, the tray, the window-event handler and the watchdog's
// driver: what the host does once the event loop is ready, and how the
// desktop's tray and the main window's close button reach it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "platform/result.hpp"
#include "quorlane_core/watchdog.hpp"

class QObject;
class QSystemTrayIcon;

namespace quorlane::framework {
class Window;
}

namespace quorlane::main_app {

// The tray's items, in menu order: id and text.
struct TrayItem {
  std::string_view id;
  std::string_view text;
};
inline constexpr TrayItem kTrayItems[] = {
    {"open_quorlane", "Open Quorlane"}, {"show", "Show window"},           {"hide", "Hide window"},
    {"dashboard", "Open dashboard"},    {"screenshot", "Save screenshot"}, {"clip", "Save clip"},
    {"overlay", "Toggle overlay"},      {"settings", "Settings"},          {"quit", "Quit Quorlane"},
};
inline constexpr std::string_view kTrayId = "quorlane-tray";
inline constexpr std::string_view kTrayTooltip = "Quorlane";

// Runs once on the event loop: points `main` at the web application
// (with `_cb`), logs the modules, prepares the clip store, makes the hidden
// overlay window, builds the tray and starts the watchdog. Only the tray
// can fail it.
Status setup_app(framework::AppHandle app);

// The tray icon with its menu (object name "quorlane-tray"; each action is
// named after its item id). A desktop without a tray host still gets one;
// it just shows nowhere.
Result<QSystemTrayIcon*> build_tray(const framework::AppHandle& app);

// A click on a tray item. While `main` is gone (closed with close-to-tray
// off) "Show window" makes it again, as the program made it at start, and
// brings it forward; the other items but "Quit Quorlane" do nothing then.
void on_tray_menu_event(const framework::AppHandle& app, std::string_view id);
// A left click (released) on the icon brings `main` forward.
void on_tray_left_click(const framework::AppHandle& app);

// Whether the desktop offers a tray host (a system tray or a
// StatusNotifier host) now.
[[nodiscard]] bool tray_host_available();

// Written once per run, the first time closing `main` minimises it.
inline constexpr std::string_view kNoTrayLine =
    "[tray] the desktop has no system tray: closing the main window minimises it instead of hiding it";

// Closing `main` with close-to-tray on only hides it; where the desktop
// has no tray host (nothing would show the window again) it minimises it.
void on_main_window_event(framework::Window& window, framework::WindowEvent& event);

// How the watchdog measures and waits: its monotonic clock, and how many
// seconds of that clock pass in one second of the event loop's timers
// (1 in the program; a test speeds the whole timeline up).
struct WatchdogPace {
  std::function<quorlane_core::MonotonicInstant()> clock = [] { return std::chrono::steady_clock::now(); };
  double speed = 1.0;
};

// The watchdog's waits on precise timers of the event loop, owned by
// `context` (gone with it); a wait never ends before its due time on the
// pace's clock.
[[nodiscard]] std::shared_ptr<quorlane_core::WatchdogScheduler> event_loop_scheduler(QObject* context,
                                                                                     WatchdogPace pace);

// Starts the renderer watchdog for the application's main window: its
// waits are timers of the event loop, each step runs there.
void start_watchdog(const framework::AppHandle& app);

// The remote web application's root with the cache-busting key.
[[nodiscard]] std::string remote_app_url(std::int64_t now_ms);

}  // namespace quorlane::main_app
