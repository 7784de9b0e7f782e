#pragma once
// Screen capture: the displays and one display's pixels.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quorlane::platform {

struct DisplayInfo {
  std::int32_t x = 0;  // top-left corner in virtual-screen coordinates
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0F;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// 8-bit RGBA, rows from top to bottom, width * height * 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // In the system's enumeration order.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;

  virtual Result<RgbaImage> capture_display(const DisplayInfo& display) = 0;
};

}  // namespace quorlane::platform
