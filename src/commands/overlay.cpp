#include "commands/overlay.hpp"

#include <cmath>
#include <limits>

namespace quorlane::commands {

namespace {

std::int32_t to_pixel(double value) {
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
  if (const auto it = patch.find("enabled"); it != patch.end() && it->is_boolean()) settings.enabled = it->get<bool>();
  if (const auto it = patch.find("position"); it != patch.end() && it->is_string()) {
    settings.position = it->get<std::string>();
  }
  if (const auto it = patch.find("opacity"); it != patch.end() && it->is_number()) {
    settings.opacity = static_cast<float>(it->get<double>());
  }
  if (const auto it = patch.find("doNotDisturb"); it != patch.end() && it->is_boolean()) {
    settings.doNotDisturb = it->get<bool>();
  }
}

std::pair<std::int32_t, std::int32_t> overlay_position(std::string_view position, const MonitorInfo& monitor,
                                                       std::optional<PhysicalSize> outer) {
  const double W = monitor.width;
  const double H = monitor.height;
  const double w = outer ? static_cast<double>(outer->width) : kOverlayWidth * static_cast<double>(monitor.scale);
  const double h = outer ? static_cast<double>(outer->height) : kOverlayHeight * static_cast<double>(monitor.scale);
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

OverlaySettings update_overlay_settings(OverlaySettingsStore& store, OverlayWindow* window, const wire::Json& patch) {
  // Nothing here fails while holding the lock; a poison mark could only
  // come from a failure outside this code, and the settings stay usable.
  auto guard = store.settings.lock();
  if (!guard->has_value()) guard->emplace();
  OverlaySettings& settings = **guard;
  apply_overlay_patch(settings, patch);
  if (window != nullptr) {
    if (settings.enabled) {
      window->show();
      auto monitor = window->current_monitor();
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

}  // namespace quorlane::commands
