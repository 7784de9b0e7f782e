/*
 * Applies JSON patches to the overlay settings, turns the corner they name into a window position,
 * and cuts a rounded card into pixel rectangles. An update runs from patch to stored record to
 * window under the store's lock, so two updates cannot interleave their window calls. The geometry
 * functions touch no shared state; they work in doubles and convert to 32-bit pixels late.
 */
#include "desktop/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorlane::desktop {

namespace {

std::int32_t to_pixel(double value) {
  // NaN must be caught first: it fails both range comparisons below and would reach the cast,
  // which is undefined for values an int32 cannot hold.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

void apply_overlay_patch(OverlaySettings& settings, const wire::Json& patch) {
  if (!patch.is_object()) return;
  if (const auto it = patch.find("enabled"); it != nullptr && it->is_boolean())
    settings.enabled = it->as_bool();
  if (const auto it = patch.find("position"); it != nullptr && it->is_string()) {
    settings.position = it->as_string();
  }
  if (const auto it = patch.find("opacity"); it != nullptr && it->is_number()) {
    settings.opacity = static_cast<float>(it->as_double());
  }
  if (const auto it = patch.find("doNotDisturb"); it != nullptr && it->is_boolean()) {
    settings.doNotDisturb = it->as_bool();
  }
}

std::pair<std::int32_t, std::int32_t> overlay_position(std::string_view position, const MonitorInfo& monitor,
                                                       std::optional<PhysicalSize> outer) {
  const double W = monitor.width;
  const double H = monitor.height;
  const double w =
      outer ? static_cast<double>(outer->width) : kOverlayWidth * static_cast<double>(monitor.scale);
  const double h =
      outer ? static_cast<double>(outer->height) : kOverlayHeight * static_cast<double>(monitor.scale);
  // The starting values are the top-right corner, and each branch replaces only the coordinates
  // that differ. For a 1920 x 1080 monitor at origin (1920, 0) with scale 1.5 and no outer size, w
  // is 540 and h is 180, so "bottom-right" gives x = 1340 and y = 860, returned as (3260, 860).
  double x = W - w - kOverlayMargin;
  double y = kOverlayMargin;
  if (position == "bottom-right") {
    y = H - h - kOverlayMargin;
  } else if (position == "bottom-left") {
    x = kOverlayMargin;
    y = H - h - kOverlayMargin;
  } else if (position == "top-left") {
    x = kOverlayMargin;
  }
  return {to_pixel(x + monitor.x), to_pixel(y + monitor.y)};
}

OverlaySettings update_overlay_settings(OverlaySettingsStore& store, OverlayWindow* window,
                                        const wire::Json& patch) {
  // Nothing here fails while holding the lock; a poison mark could only
  // come from a failure outside this code, and the settings stay usable.
  auto guard = store.settings.lock();
  // Even a patch that changes nothing leaves a record behind from here on, with the window hidden
  // if it is new, because `enabled` starts as false.
  if (!guard->has_value()) guard->emplace();
  OverlaySettings& settings = **guard;
  apply_overlay_patch(settings, patch);
  if (window != nullptr) {
    if (settings.enabled) {
      window->show();
      auto monitor = window->current_monitor();
      // The first test is for a failed query, the second for a window on no monitor; either way
      // the window stays shown where it was. A failed size query is milder and only selects the
      // default size.
      if (monitor && *monitor) {
        const auto outer = window->outer_size();
        const auto [x, y] = overlay_position(settings.position, **monitor,
                                             outer ? std::optional<PhysicalSize>(*outer) : std::nullopt);
        window->set_position(x, y);
      }
    } else {
      window->hide();
    }
  }
  return settings;
}

std::vector<platform::WindowRect> overlay_card_shape(const OverlayCard& card, double scale) {
  std::vector<platform::WindowRect> rows;
  const double values[] = {card.x, card.y, card.width, card.height, card.radius, scale};
  // Checked before the sign tests because NaN would pass those: `NaN <= 0` is false.
  for (const double v : values) {
    if (!std::isfinite(v)) return rows;
  }
  if (!card.visible || card.width <= 0 || card.height <= 0 || scale <= 0) return rows;
  // The limit keeps the cast defined and also the subtractions below: `right - left` is at most
  // 2e9, which still fits in 32 bits.
  const auto pixel = [](double v) { return static_cast<std::int32_t>(std::clamp(v, -1e9, 1e9)); };
  const std::int32_t left = pixel(std::floor(card.x * scale));
  const std::int32_t top = pixel(std::floor(card.y * scale));
  const std::int32_t right = pixel(std::ceil((card.x + card.width) * scale));
  const std::int32_t bottom = pixel(std::ceil((card.y + card.height) * scale));
  const double radius = std::clamp(card.radius * scale, 0.0, std::min(right - left, bottom - top) / 2.0);
  // Capped at half the height so the top and bottom corner rows never overlap. A wide box 5 pixels
  // high with radius 2.5 would need 3 rows per corner, gets 2, and leaves the middle row to the
  // body rectangle.
  const auto corner_rows = std::min(static_cast<std::int32_t>(std::ceil(radius)), (bottom - top) / 2);
  // How far row `i` of a corner (0: the outermost) lies inside the box's
  // side, measured at the row's middle.
  const auto inset = [&](std::int32_t i) {
    // Circle equation at the row's middle: radius 4 gives insets 2, 1, 0, 0 for rows 0 to 3. With
    // a fractional radius the last row's middle can lie past the arc, as with 2.3 and row 2, and
    // then nothing is cut.
    const double dy = radius - (i + 0.5);
    if (dy <= 0) return std::int32_t{0};
    return static_cast<std::int32_t>(std::lround(radius - std::sqrt(radius * radius - dy * dy)));
  };
  for (std::int32_t i = 0; i < corner_rows; ++i) {
    rows.push_back({left + inset(i), top + i, right - inset(i), top + i + 1});
  }
  if (bottom - top > 2 * corner_rows) rows.push_back({left, top + corner_rows, right, bottom - corner_rows});
  // Counts down so that the rectangles continue from top to bottom, with the widest corner row
  // next to the body.
  for (std::int32_t i = corner_rows - 1; i >= 0; --i) {
    rows.push_back({left + inset(i), bottom - i - 1, right - inset(i), bottom - i});
  }
  return rows;
}

}  // namespace quorlane::desktop
