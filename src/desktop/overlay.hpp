#pragma once
// The overlay: its process-wide settings, their patching, the placement of
// the overlay window in a corner of its monitor, and the notification
// record its page shows.
//
// Placement is in physical pixels, 40 from the monitor's edges, and the
// monitor's own origin is added, so the overlay lands in the corner of the
// monitor it is on, not of the primary one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/capture.hpp"
#include "platform/poisonable.hpp"
#include "platform/result.hpp"
#include "platform/window_queries.hpp"
#include "wire/record.hpp"

namespace quorlane::desktop {

struct OverlaySettings {
  bool enabled = false;
  std::string position = "top-right";
  float opacity = 0.9F;
  bool doNotDisturb = false;
  friend bool operator==(const OverlaySettings&, const OverlaySettings&) = default;
};

inline auto wire_record(wire::Tag<OverlaySettings>) {
  return wire::record<OverlaySettings>("OverlaySettings",
                                       wire::required("enabled", &OverlaySettings::enabled),
                                       wire::required("position", &OverlaySettings::position),
                                       wire::required("opacity", &OverlaySettings::opacity),
                                       wire::required("doNotDisturb", &OverlaySettings::doNotDisturb));
}

struct OverlayNotificationPayload {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> actorUsername;
  std::int64_t createdAt = 0;
  friend bool operator==(const OverlayNotificationPayload&, const OverlayNotificationPayload&) = default;
};

inline auto wire_record(wire::Tag<OverlayNotificationPayload>) {
  using P = OverlayNotificationPayload;
  return wire::record<P>("OverlayNotificationPayload", wire::required("id", &P::id),
                         wire::required("kind", &P::kind), wire::required("title", &P::title),
                         wire::required("body", &P::body), wire::optional("actorUsername", &P::actorUsername),
                         wire::required("createdAt", &P::createdAt));
}

// Changes the members of `patch` that carry the right JSON type (booleans
// for `enabled` and `doNotDisturb`, a string for `position`, a number for
// `opacity`, narrowed to 32 bits); anything else is left alone.
void apply_overlay_patch(OverlaySettings& settings, const wire::Json& patch);

// A monitor in physical pixels of the virtual screen, with the scale of
// the window on it (logical to physical).
using MonitorInfo = platform::DisplayInfo;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr double kOverlayMargin = 40;
inline constexpr double kOverlayWidth = 360;   // logical
inline constexpr double kOverlayHeight = 120;  // logical

// Where the overlay's top-left corner goes: the corner `position` names
// ("bottom-right", "bottom-left", "top-left"; anything else is top-right),
// 40 pixels in from the monitor's edges. Without the window's outer size,
// 360 x 120 logical pixels at the monitor's scale. Rounded half away from
// zero and saturated to 32 bits (not a number: 0).
[[nodiscard]] std::pair<std::int32_t, std::int32_t> overlay_position(std::string_view position,
                                                                     const MonitorInfo& monitor,
                                                                     std::optional<PhysicalSize> outer);

// Where the overlay page's toast card is, as the page tells it: whether
// any of it shows (it fades in and out), its box in CSS pixels of the page
// and its corner radius.
struct OverlayCard {
  bool visible = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
  friend bool operator==(const OverlayCard&, const OverlayCard&) = default;
};

inline auto wire_record(wire::Tag<OverlayCard>) {
  using C = OverlayCard;
  return wire::record<C>("OverlayCard", wire::required("visible", &C::visible), wire::required("x", &C::x),
                         wire::required("y", &C::y), wire::required("width", &C::width),
                         wire::required("height", &C::height), wire::defaulted("radius", &C::radius));
}

// The card as rectangles in physical pixels of the window at `scale`
// (logical to physical), its box widened to whole pixels and its rounded
// corners followed row by row; none when the card does not show or has no
// area. Shaped to these, a window without a compositing manager shows the
// card and nothing around it.
[[nodiscard]] std::vector<platform::WindowRect> overlay_card_shape(const OverlayCard& card, double scale);

// The overlay window, as the settings command drives it.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  virtual void show() = 0;  // not focused, not moved
  virtual void hide() = 0;
  virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual void set_position(std::int32_t x, std::int32_t y) = 0;
};

// The one settings record of the process; absent until first patched.
struct OverlaySettingsStore {
  platform::Poisonable<std::optional<OverlaySettings>> settings;
};

// The body of `update_overlay_settings`: patches the settings (made with
// the defaults on first use), then shows and places the window (enabled)
// or hides it; `window` is nullptr when there is no overlay window. Holds
// the settings' lock throughout; answers the settings after the change.
[[nodiscard]] OverlaySettings update_overlay_settings(OverlaySettingsStore& store, OverlayWindow* window,
                                                      const wire::Json& patch);

}  // namespace quorlane::desktop
