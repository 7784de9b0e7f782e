#pragma once
// The desktop's windows: which one is in front, where it is, who owns it,
// its title, and the attention request behind taskbar flashing.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace quorlane::platform {

using WindowId = std::uint64_t;

// The outer rectangle, frame included, in root (virtual screen) coordinates.
struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// Every query answers none when there is no display, no such window, or
// the window does not say.
class WindowQueries {
 public:
  virtual ~WindowQueries() = default;

  [[nodiscard]] virtual std::optional<WindowId> foreground_window() = 0;
  [[nodiscard]] virtual std::optional<WindowRect> window_rect(WindowId window) = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> window_pid(WindowId window) = 0;
  // UTF-8; none for an empty title.
  [[nodiscard]] virtual std::optional<std::string> window_title(WindowId window) = 0;

  // Asks for the user's attention (the taskbar entry flashes until the
  // window comes forward), or withdraws the request.
  virtual Status set_attention(WindowId window, bool demands) = 0;
};

}  // namespace quorlane::platform
