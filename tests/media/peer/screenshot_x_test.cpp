// Screenshots of a real X display (Xvfb 1920x1080 with openbox): the whole
// display, and a window brought forward with xdotool, decoded back as PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>

#include "media/screenshots.hpp"
#include "platform/linux/support.hpp"
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "platform/result.hpp"
#include "support/tasks.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// Gives an empty 0x0 image when the file cannot be read as PNG, so a bad file shows up as a size
// mismatch in the test.
platform::RgbaImage decode_file(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  // Must be set before PNG_IMAGE_SIZE, which depends on it: four bytes a pixel, so 1920x1080 needs
  // 8,294,400 bytes. The row stride of 0 below means rows without padding.
  image.format = PNG_FORMAT_RGBA;
  platform::RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) return {};
  return out;
}

Result<LocalScreenshot> capture(MediaLibrary& library, CaptureSources sources, std::string kind) {
  return testing::run_task(capture_screenshot(library, sources, platform::inline_runner(), std::move(kind)));
}

TEST(ScreenshotOfX, DisplayAndForegroundWindow) {
  auto x = platform::testing::start_x_server("1920x1080x24", true);
  ASSERT_TRUE(x) << x.error();
  ::setenv("DISPLAY", x->display.c_str(), 1);
  platform::linux_backend::XcbScreenCapture screens(x->display);
  platform::linux_backend::XcbWindowQueries windows(x->display);
  const CaptureSources sources{screens, windows};
  TempDir temp;
  MediaLibrary library(temp.path() / "data");

  auto full = capture(library, sources, "fullscreen");
  ASSERT_TRUE(full) << full.error();
  const auto whole = decode_file(full->localPath);
  // The decoded file and the returned record are checked separately, since either could be wrong
  // alone.
  EXPECT_EQ(std::pair(whole.width, whole.height), std::pair(1920U, 1080U));
  EXPECT_EQ(std::pair(full->widthPx, full->heightPx), std::pair(1920U, 1080U));

  // A red window of 300x200, managed (framed) by openbox and activated.
  auto session = platform::linux_backend::XcbConnector(x->display).session();
  ASSERT_TRUE(session);
  const std::uint32_t red = 0xff0000;
  const std::uint32_t window =
      platform::testing::make_window(*session, {200, 150, 300, 200, red, false, true});
  // xdotool is a client of its own, so the window has to exist on the server before its id is
  // handed over.
  platform::testing::sync(*session);
  const std::string id = std::to_string(window);
  // Activation passes through the window manager and takes effect later, so it is requested again
  // at each poll. The wait ends when our own query names a window with a rectangle and xdotool
  // reports the id as active; starts_with allows for the newline after the number.
  ASSERT_TRUE(platform::testing::wait_until([&] {
    (void)platform::testing::run_tool({"xdotool", "windowactivate", id});
    const auto active = windows.foreground_window();
    return active && *active != 0 && windows.window_rect(*active).has_value() &&
           platform::testing::run_tool({"xdotool", "getactivewindow"}).value_or("").starts_with(id);
  }));
  // Both optionals were seen to hold values in the wait above.
  const auto rect = windows.window_rect(*windows.foreground_window()).value();

  auto shot = capture(library, sources, "window");
  ASSERT_TRUE(shot) << shot.error();
  const auto cut = decode_file(shot->localPath);
  // Right and bottom are exclusive: edges at 200 and 500 make a width of 300.
  EXPECT_EQ(cut.width, static_cast<std::uint32_t>(rect.right - rect.left));
  EXPECT_EQ(cut.height, static_cast<std::uint32_t>(rect.bottom - rect.top));
  // At least the window's own width, which leaves room for a frame, yet narrower than the display,
  // so this is not another full capture.
  EXPECT_GE(cut.width, 300U);
  EXPECT_LT(cut.width, 1920U);
  EXPECT_EQ(std::pair(shot->widthPx, shot->heightPx), std::pair(cut.width, cut.height));
  // The middle of the cut is the window's red.
  const std::size_t middle = (static_cast<std::size_t>(cut.height / 2) * cut.width + cut.width / 2) * 4;
  // Four bytes a pixel, row by row: in a 300x200 cut the middle starts at (100 * 300 + 150) * 4 =
  // 120600. The X colour 0xff0000 must come back as R, G, B and an opaque alpha, which would also
  // expose swapped red and blue.
  EXPECT_EQ(std::vector<std::uint8_t>(cut.pixels.begin() + middle, cut.pixels.begin() + middle + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // One record for each of the two captures: the second did not replace the first.
  EXPECT_EQ(list_local_screenshots(library).value().size(), 2U);
}

}  // namespace
}  // namespace quorlane::media
