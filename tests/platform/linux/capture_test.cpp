// Screen capture against real X servers: known pixels, RandR monitors.
#include <gtest/gtest.h>

#include "platform/linux/xcb_screen_capture.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

using testing::WindowSpec;

// Paints a test X server with known colours, captures it and compares single pixels at the edges
// of the painted areas. painted_screen() starts the server, opens a session and has paint() lay
// out the windows, whose positions the pixel checks rely on. colours_of() turns pure colours into
// the server's own pixel values, which lets the same expectations hold at 24 and 16 bits. The
// capture opens the display by name, apart from the painting session. This type is one pixel as
// compared and printed in those checks.
struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    // The casts print numbers; a std::uint8_t would be written as a character.
    return os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
  }
};

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

Rgba pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, four bytes to a pixel: (10, 20) in an image 640 wide
  // starts at (20 * 640 + 10) * 4 = 51240. The coordinates are not checked, so they must lie
  // inside the image.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Pixel values of pure red, green and blue in the root visual.
struct Colours {
  std::uint32_t red = 0, green = 0, blue = 0;
};

// Searches the depths of the screen for the root window's visual. A channel's mask has all bits of
// that channel set and no others, so the mask is itself the pixel value of the pure colour,
// whatever the depth.
Colours colours_of(XcbSession& session) {
  for (auto d = xcb_screen_allowed_depths_iterator(&session.screen()); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == session.screen().root_visual) {
        return {v.data->red_mask, v.data->green_mask, v.data->blue_mask};
      }
    }
  }
  // No visual matched; the three colours are then all zero and cannot be told apart.
  return {};
}

// A blue screen with a red and a green rectangle, placed exactly.
void paint(XcbSession& session, std::uint16_t width, std::uint16_t height) {
  const Colours c = colours_of(session);
  // The blue window comes first because later ones are stacked above it. On a 640x480 screen red
  // covers x 10 to 59 and y 20 to 59, and green covers x 600 to 639 and y 460 to 479.
  testing::make_window(session, WindowSpec{0, 0, width, height, c.blue, true, true});
  testing::make_window(session, WindowSpec{10, 20, 50, 40, c.red, true, true});
  testing::make_window(
      session, WindowSpec{static_cast<std::int16_t>(width - 40), static_cast<std::int16_t>(height - 20), 40,
                          20, c.green, true, true});
}

// A server of its own with the painted screen.
struct PaintedScreen {
  testing::XServer server;
  // Must stay open while captures are taken: an X server destroys a client's windows when its
  // connection closes.
  std::shared_ptr<XcbSession> session;
};

std::expected<PaintedScreen, std::string> painted_screen(const std::string& screen) {
  auto server = testing::start_x_server(screen);
  if (!server) return std::unexpected(server.error());
  XcbConnector connector(server->display);
  auto session = connector.session();
  if (!session) return std::unexpected(std::string("no session"));
  paint(*session, 640, 480);
  return PaintedScreen{std::move(*server), std::move(session)};
}

class CaptureAtDepth : public ::testing::TestWithParam<const char*> {};

TEST_P(CaptureAtDepth, TheScreenComesBackAsRgbaRowsTopToBottom) {
  auto screen = painted_screen(GetParam());
  ASSERT_TRUE(screen.has_value()) << screen.error();
  const testing::XServer* server = &screen->server;

  XcbScreenCapture capture(server->display);
  const auto displays = capture.displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  // No monitor has been made primary on this server, hence the false at the end.
  EXPECT_EQ(displays->front(), (DisplayInfo{0, 0, 640, 480, 1.0F, false}));

  const auto image = capture.capture_display(displays->front());
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->width, 640u);
  ASSERT_EQ(image->height, 480u);
  ASSERT_EQ(image->pixels.size(), 640u * 480u * 4u);
  // The first and last red pixels, then their neighbours just outside, so a shift by one pixel or
  // swapped axes would show. At 16 bits a full channel must still come back as 255, not as its few
  // bits merely shifted up.
  EXPECT_EQ(pixel(*image, 10, 20), kRed);
  EXPECT_EQ(pixel(*image, 59, 59), kRed);
  EXPECT_EQ(pixel(*image, 60, 59), kBlue);
  EXPECT_EQ(pixel(*image, 9, 20), kBlue);
  EXPECT_EQ(pixel(*image, 300, 300), kBlue);
  EXPECT_EQ(pixel(*image, 600, 460), kGreen);
  EXPECT_EQ(pixel(*image, 639, 479), kGreen);
}

INSTANTIATE_TEST_SUITE_P(Depths, CaptureAtDepth, ::testing::Values("640x480x24", "640x480x16"),
                         [](const auto& param_info) {
                           // Cuts off "640x480x", eight characters, to name the cases 24bit and
                           // 16bit; a screen size with more or fewer digits would need another
                           // offset.
                           return std::string(param_info.param).substr(8) + "bit";
                         });

TEST(Capture, TwoMonitorsAreListedAndCapturedApart) {
  auto screen = painted_screen("640x480x24");
  ASSERT_TRUE(screen.has_value()) << screen.error();
  const testing::XServer* server = &screen->server;
  const auto& session = screen->session;
  // Another red square, which lies wholly in the right half and will belong to the right monitor.
  testing::make_window(*session, WindowSpec{330, 10, 20, 20, colours_of(*session).red, true, true});
  // The geometry reads as width in pixels/millimetres, height likewise, then the offset. The star
  // makes that monitor the primary one, and the last word is its output, or none.
  for (const auto& monitor : {std::vector<std::string>{"left", "320/100x480/100+0+0", "screen"},
                              std::vector<std::string>{"*right", "320/100x480/100+320+0", "none"}}) {
    const auto set = testing::run_tool(
        {"xrandr", "-display", server->display, "--setmonitor", monitor[0], monitor[1], monitor[2]});
    ASSERT_TRUE(set.has_value()) << set.error();
  }

  XcbScreenCapture capture(server->display);
  const auto displays = capture.displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  // In the server's order, which puts the primary monitor first.
  ASSERT_EQ(*displays,
            (std::vector<DisplayInfo>{{320, 0, 320, 480, 1.0F, true}, {0, 0, 320, 480, 1.0F, false}}));

  const auto right = capture.capture_display((*displays)[0]);
  const auto left = capture.capture_display((*displays)[1]);
  ASSERT_TRUE(right.has_value() && left.has_value());
  ASSERT_EQ(right->width, 320u);
  ASSERT_EQ(right->height, 480u);
  // Positions count from the monitor's own corner: 330 - 320 = 10. The left image is blue at this
  // same spot, so swapped images would be noticed.
  EXPECT_EQ(pixel(*right, 10, 10), kRed);  // (330, 10) on the screen
  EXPECT_EQ(pixel(*right, 9, 10), kBlue);
  EXPECT_EQ(pixel(*right, 280, 460), kGreen);  // (600, 460)
  EXPECT_EQ(pixel(*left, 10, 20), kRed);
  EXPECT_EQ(pixel(*left, 10, 10), kBlue);
}

TEST(Capture, OnlyThePartOfADisplayOnTheScreenIsCaptured) {
  auto screen = painted_screen("640x480x24");
  ASSERT_TRUE(screen.has_value()) << screen.error();
  const testing::XServer* server = &screen->server;

  XcbScreenCapture capture(server->display);
  // Reaches from (600, 400) to (699, 499) on a 640x480 screen, so 40 columns and 80 rows remain.
  // Pixel (0, 60) of the result is (600, 460) on the screen, the first green one.
  const auto corner = capture.capture_display(DisplayInfo{600, 400, 100, 100, 1.0F, false});
  ASSERT_TRUE(corner.has_value()) << corner.error();
  EXPECT_EQ(corner->width, 40u);
  EXPECT_EQ(corner->height, 80u);
  EXPECT_EQ(pixel(*corner, 0, 60), kGreen);
  // Begins at x 700, past the right edge at 640, so nothing remains; that is an error and not an
  // empty image.
  const auto outside = capture.capture_display(DisplayInfo{700, 0, 100, 100, 1.0F, false});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "the display lies outside the screen");
}

TEST(Capture, WithoutRandrTheScreenIsTheOneDisplay) {
  auto server = testing::start_x_server("400x300x24", false, false);
  ASSERT_TRUE(server.has_value()) << server.error();
  XcbScreenCapture capture(server->display);
  const auto displays = capture.displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  // With no monitors to ask for, the whole screen stands in for them and counts as primary.
  EXPECT_EQ(*displays, (std::vector<DisplayInfo>{{0, 0, 400, 300, 1.0F, true}}));
}

TEST(Capture, NoDisplayIsAnError) {
  // Constructing the capture reports nothing; the failure to connect comes out of each call that
  // needs the display.
  XcbScreenCapture capture(":4093");
  const auto displays = capture.displays();
  ASSERT_FALSE(displays.has_value());
  EXPECT_EQ(displays.error(), "the X display cannot be opened");
  EXPECT_FALSE(capture.capture_display(DisplayInfo{0, 0, 10, 10, 1.0F, true}).has_value());
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
