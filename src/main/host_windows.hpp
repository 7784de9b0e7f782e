#pragma once
// The host's work on its windows: bringing one forward, flashing the web
// application's taskbar entry, the overlay and incoming-call windows with
// their events, and the hotkey events. GUI thread throughout; a missing
// window is nothing to do.

#include <string>
#include <string_view>

#include "desktop/incoming_call.hpp"
#include "desktop/overlay.hpp"
#include "framework/app.hpp"
#include "platform/result.hpp"

namespace quorlane::framework {
class Window;
}

namespace quorlane::main_app {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWebLabel = "quorlane-web";
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kRingLabel = "ring";

// Show, unminimize, focus: each sent whatever the one before did.
void bring_forward(framework::Window& window);

// `quorlane-web` when there is one, else `main`, else nullptr.
[[nodiscard]] framework::Window* web_app_window(const framework::AppHandle& app);

// Flashes (or stops flashing) the web application's taskbar entry.
void flash_app_window(const framework::AppHandle& app, bool on);

[[nodiscard]] framework::WindowConfig overlay_window_config();
[[nodiscard]] framework::WindowConfig ring_window_config();

// The overlay window as the settings command drives it.
class OverlayWindowAdapter final : public desktop::OverlayWindow {
 public:
  explicit OverlayWindowAdapter(framework::Window& window) : window_(window) {}
  void show() override;
  void hide() override;
  Result<std::optional<desktop::MonitorInfo>> current_monitor() override;
  Result<desktop::PhysicalSize> outer_size() override;
  void set_position(std::int32_t x, std::int32_t y) override;

 private:
  framework::Window& window_;
};

// The call is said once more to a new ring page: 150 ms after the window
// was made, or later, as soon as the page listens (its page may take longer
// to start than that), but no later than 10 s after.
inline constexpr int kRingResendMs = 150;
inline constexpr int kRingResendPollMs = 50;
inline constexpr int kRingResendGiveUpMs = 10000;

Status open_ring_window(const framework::AppHandle& app, const desktop::RingPayload& payload);
void ring_accept(const framework::AppHandle& app, const desktop::RingResolveInput& input);
void ring_decline(const framework::AppHandle& app, const desktop::RingResolveInput& input);
void close_ring_window(const framework::AppHandle& app);

void show_overlay_notification(const framework::AppHandle& app,
                               const desktop::OverlayNotificationPayload& payload);

// The overlay never covers a game: it takes the pointer's input only where
// its page's toast card is, and nowhere while no toast shows (X Shape's
// input region), so clicks reach the window below. Without a compositing
// manager the clear pixels of a transparent window are drawn black: it
// then also shows only the card, and nothing at all between toasts. The
// overlay's shows call this first; it then follows the page while the
// window is shown (every 100 ms while a toast shows, else every 2 s, and
// at once when a notification reaches the page), and stops once the
// window is hidden.
void follow_overlay_shape(framework::Window& overlay);

inline constexpr int kOverlayShapeToastMs = 100;
inline constexpr int kOverlayShapeIdleMs = 2000;

// "hotkey://<id>" to every web view, while `main` exists and the name is valid.
void emit_hotkey_event(const framework::AppHandle& app, const std::string& id);

}  // namespace quorlane::main_app
