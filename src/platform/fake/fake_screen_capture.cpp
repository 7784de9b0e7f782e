/*
 * Answers display queries from a list the test sets, and captures with the test's painter or,
 * without one, a picture that encodes each pixel's position. coordinate_at() reverses that
 * encoding, so a test can check where a cropped or joined pixel came from. A mutex guards the
 * list, the painter and the record of captures.
 */
#include "platform/fake/fake_screen_capture.hpp"
#include "platform/result.hpp"

namespace quorlane::platform::fake {

RgbaImage coordinate_image(const DisplayInfo& display) {
  RgbaImage image;
  image.width = display.width;
  image.height = display.height;
  image.pixels.resize(static_cast<std::size_t>(display.width) * display.height * 4);
  std::size_t at = 0;
  for (std::uint32_t row = 0; row < display.height; ++row) {
    // Going through 64 bits keeps a negative origin right: a position of -1920 wraps to
    // 0xFFFFF880, stored as the bytes 80 F8.
    const auto y = static_cast<std::uint32_t>(display.y + static_cast<std::int64_t>(row));
    for (std::uint32_t col = 0; col < display.width; ++col) {
      const auto x = static_cast<std::uint32_t>(display.x + static_cast<std::int64_t>(col));
      image.pixels[at++] = static_cast<std::uint8_t>(x & 0xFF);
      image.pixels[at++] = static_cast<std::uint8_t>((x >> 8) & 0xFF);
      image.pixels[at++] = static_cast<std::uint8_t>(y & 0xFF);
      image.pixels[at++] = static_cast<std::uint8_t>((y >> 8) & 0xFF);
    }
  }
  return image;
}

// Reading the 16 bits as signed brings negative positions back, 0xF880 as -1920, so positions from
// -32768 to 32767 survive the round trip. `col` and `row` must lie inside the image.
VirtualPoint coordinate_at(const RgbaImage& image, std::uint32_t col, std::uint32_t row) {
  const std::size_t at = (static_cast<std::size_t>(row) * image.width + col) * 4;
  const auto x = static_cast<std::uint16_t>(image.pixels[at] | (image.pixels[at + 1] << 8));
  const auto y = static_cast<std::uint16_t>(image.pixels[at + 2] | (image.pixels[at + 3] << 8));
  return {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
}

void FakeScreenCapture::set_displays(Result<std::vector<DisplayInfo>> displays) {
  std::lock_guard hold(mutex_);
  displays_ = std::move(displays);
}

void FakeScreenCapture::set_painter(Painter painter) {
  std::lock_guard hold(mutex_);
  painter_ = std::move(painter);
}

Result<std::vector<DisplayInfo>> FakeScreenCapture::displays() {
  std::lock_guard hold(mutex_);
  return displays_;
}

Result<RgbaImage> FakeScreenCapture::capture_display(const DisplayInfo& display) {
  Painter painter;
  {
    // The painter is copied and then run without the lock, so it may call back into this object.
    std::lock_guard hold(mutex_);
    captured_.push_back(display);
    painter = painter_;
  }
  if (painter) return painter(display);
  return coordinate_image(display);
}

std::vector<DisplayInfo> FakeScreenCapture::captured() const {
  std::lock_guard hold(mutex_);
  return captured_;
}

}  // namespace quorlane::platform::fake
