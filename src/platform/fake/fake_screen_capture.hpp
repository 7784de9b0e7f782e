#pragma once
// Displays and their pictures, as a test sets them.

#include <functional>
#include <mutex>

#include "platform/capture.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

// An image of `display` whose every pixel tells where it lies on the
// virtual screen: R and G are the low and high byte of x, B and A those
// of y (x and y taken modulo 65536).
[[nodiscard]] RgbaImage coordinate_image(const DisplayInfo& display);

// Reads back the virtual position a coordinate_image() pixel encodes.
struct VirtualPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const VirtualPoint&, const VirtualPoint&) = default;
};
[[nodiscard]] VirtualPoint coordinate_at(const RgbaImage& image, std::uint32_t col, std::uint32_t row);

class FakeScreenCapture final : public ScreenCapture {
 public:
  using Painter = std::function<Result<RgbaImage>(const DisplayInfo&)>;

  // The answer of displays(); one 1920x1080 primary display to begin with.
  void set_displays(Result<std::vector<DisplayInfo>> displays);
  // What capture_display() answers; coordinate_image() to begin with.
  void set_painter(Painter painter);

  Result<std::vector<DisplayInfo>> displays() override;
  Result<RgbaImage> capture_display(const DisplayInfo& display) override;

  [[nodiscard]] std::vector<DisplayInfo> captured() const;

 private:
  mutable std::mutex mutex_;
  Result<std::vector<DisplayInfo>> displays_{
      std::vector<DisplayInfo>{DisplayInfo{0, 0, 1920, 1080, 1.0F, true}}};
  Painter painter_;
  std::vector<DisplayInfo> captured_;
};

}  // namespace quorlane::platform::fake
