#pragma once
// The setup hook, the tray, the window-event handler and the watchdog's
// driver: what the host does once the event loop is ready, and how the
// desktop's tray and the main window's close button reach it.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"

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
    {"open_quorlane", "Open Quorlane"}, {"show", "Show window"},     {"hide", "Hide window"},
    {"dashboard", "Open dashboard"},    {"screenshot", "Save screenshot"}, {"clip", "Save clip"},
    {"overlay", "Toggle overlay"},      {"settings", "Settings"},       {"quit", "Quit Quorlane"},
};
inline constexpr std::string_view kTrayId = "quorlane-tray";
inline constexpr std::string_view kTrayTooltip = "Quorlane";

// Runs once on the event loop: points `main` at the web application
// (with `_cb`), logs the modules, prepares the clip store, makes the hidden
// overlay window, builds the tray and starts the watchdog. Only the tray
// can fail it.
std::expected<void, std::string> setup_app(framework::AppHandle app);

// The tray icon with its menu (object name "quorlane-tray"; each action is
// named after its item id). A desktop without a tray host still gets one;
// it just shows nowhere.
std::expected<QSystemTrayIcon*, std::string> build_tray(const framework::AppHandle& app);

void on_tray_menu_event(const framework::AppHandle& app, std::string_view id);
// A left click (released) on the icon brings `main` forward.
void on_tray_left_click(const framework::AppHandle& app);

// Closing `main` with close-to-tray on only hides it.
void on_main_window_event(framework::Window& window, framework::WindowEvent& event);

// Starts the renderer watchdog for the application's main window: its
// waits are timers of the event loop, each step runs there.
void start_watchdog(const framework::AppHandle& app);

// The remote web application's root with the cache-busting key.
[[nodiscard]] std::string remote_app_url(std::int64_t now_ms);

}  // namespace quorlane::main_app
