/*
 * Lists the monitors of an X screen and copies their pixels from the root window into RGBA images.
 * A capture clips the display to the root window, fetches it in bands of rows, works out the
 * server's pixel layout from the first reply and converts each band into its place in the result.
 * The pixel helpers rely on root_layout to turn down formats they cannot handle, so its checks
 * have to keep pace with their arithmetic. Each public call takes a session from the connector and
 * holds it until it returns.
 */
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/result.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

namespace quorlane::platform::linux_backend {
namespace {

const std::string kNoDisplay = "the X display cannot be opened";

// How the server lays out the pixels of the root window's images.
struct PixelLayout {
  // Zero in the sizes and masks means not found, and root_layout() refuses such a layout.
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t scanline_pad = 0;
  // The order of the bytes within one pixel as the server sends them, which need not be that of
  // this machine.
  bool lsb_first = true;
  std::uint32_t masks[3] = {0, 0, 0};  // red, green, blue
};

// Joins two tables of the connection setup: the pixmap formats give the storage size for a depth,
// the visuals give the colour masks. Depth and storage differ: depth 24 is commonly stored in 32
// bits per pixel.
std::optional<PixelLayout> root_layout(const XcbSession& session, std::uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(session.connection());
  PixelLayout layout;
  layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) {
      layout.bits_per_pixel = it.data->bits_per_pixel;
      layout.scanline_pad = it.data->scanline_pad;
    }
  }
  bool found = false;
  // The visual is searched for under every depth, and the found flag ends the outer loop once the
  // inner one has stopped.
  for (auto d = xcb_screen_allowed_depths_iterator(&session.screen()); d.rem > 0 && !found;
       xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) {
        layout.masks[0] = v.data->red_mask;
        layout.masks[1] = v.data->green_mask;
        layout.masks[2] = v.data->blue_mask;
        found = true;
        break;
      }
    }
  }
  // Later arithmetic depends on these checks: channel() divides by a value that is zero for an
  // empty mask, the stride calculation divides by scanline_pad, and convert_rows() needs whole
  // bytes per pixel.
  const bool usable =
      found && (layout.bits_per_pixel == 16 || layout.bits_per_pixel == 24 || layout.bits_per_pixel == 32) &&
      layout.scanline_pad >= 8 && layout.masks[0] != 0 && layout.masks[1] != 0 && layout.masks[2] != 0;
  if (!usable) return std::nullopt;
  return layout;
}

// One channel of a pixel, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // The mask gives both position and width of the channel: 0xF800 has shift 11 and 5 bits, so its
  // values run from 0 to 31.
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t value = (pixel & mask) >> shift;
  // Shifting a 32-bit value by 32 is undefined, so a full mask gets its maximum directly.
  const std::uint32_t max = (bits >= 32) ? UINT32_MAX : ((1U << bits) - 1);
  // Adding half the maximum rounds to the nearest value: 16 of 31 gives (4080 + 15) / 31 = 132,
  // and 31 of 31 gives 255. The product is taken in 64 bits because a wide channel would overflow
  // 32.
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) * 255 + max / 2) / max);
}

// Source rows are stride bytes apart and may end in padding; output rows follow each other without
// gaps, so out must have room for width * rows * 4 bytes.
void convert_rows(const PixelLayout& layout, const std::uint8_t* data, std::uint32_t width,
                  std::uint32_t rows, std::uint32_t stride, std::uint8_t* out) {
  const std::uint32_t bytes = layout.bits_per_pixel / 8;
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint8_t* line = data + static_cast<std::size_t>(row) * stride;
    for (std::uint32_t col = 0; col < width; ++col) {
      const std::uint8_t* p = line + static_cast<std::size_t>(col) * bytes;
      std::uint32_t pixel = 0;
      for (std::uint32_t b = 0; b < bytes; ++b) {
        // Collects the pixel from its lowest byte up. With the least significant byte first, 10 20
        // 30 00 (hex) becomes 0x00302010; otherwise the bytes are taken from the far end.
        const std::uint32_t byte = p[layout.lsb_first ? b : bytes - 1 - b];
        pixel |= byte << (8 * b);
      }
      out[0] = channel(pixel, layout.masks[0]);
      out[1] = channel(pixel, layout.masks[1]);
      out[2] = channel(pixel, layout.masks[2]);
      // The layout has no alpha channel, so every pixel is written as opaque.
      out[3] = 255;
      out += 4;
    }
  }
}

}  // namespace

XcbScreenCapture::XcbScreenCapture(std::string display) : connector_(std::move(display)) {}

// Prefers RandR's monitor list and falls back to the whole screen if the extension is absent, too
// old, fails to answer or lists nothing. The result therefore has at least one entry.
std::vector<DisplayInfo> list_displays(XcbSession& session) {
  xcb_connection_t* c = session.connection();
  std::vector<DisplayInfo> result;

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr != nullptr && randr->present != 0) {
    const auto version = take_reply(xcb_randr_query_version_reply(
        c, xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION), nullptr));
    // Monitors came with RandR 1.5, so 1.4 is turned down here while 1.5 and any 2.x pass.
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      // The argument 1 asks for active monitors only.
      const auto monitors =
          take_reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, session.root(), 1), nullptr));
      if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
          result.push_back(DisplayInfo{it.data->x, it.data->y, it.data->width, it.data->height, 1.0F,
                                       it.data->primary != 0});
        }
      }
    }
  }
  if (result.empty()) {
    const xcb_screen_t& screen = session.screen();
    result.push_back(DisplayInfo{0, 0, screen.width_in_pixels, screen.height_in_pixels, 1.0F, true});
  }
  return result;
}

Result<std::vector<DisplayInfo>> XcbScreenCapture::displays() {
  const auto session = connector_.session();
  if (!session) return std::unexpected(kNoDisplay);
  return list_displays(*session);
}

// The image covers only the part of the display on the root window, so it can be smaller than the
// display. At x = -100 with width 1920 on a wide enough screen, it runs from 0 to 1820.
Result<RgbaImage> XcbScreenCapture::capture_display(const DisplayInfo& display) {
  const auto session = connector_.session();
  if (!session) return std::unexpected(kNoDisplay);
  xcb_connection_t* c = session->connection();
  const xcb_screen_t& screen = session->screen();

  // The part of the display that lies on the root window.
  const std::int64_t x0 = std::max<std::int64_t>(display.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(display.y, 0);
  // Added in 64 bits, so that a large position plus a width cannot overflow before it is limited
  // to the screen.
  const std::int64_t x1 =
      std::min<std::int64_t>(std::int64_t{display.x} + display.width, screen.width_in_pixels);
  const std::int64_t y1 =
      std::min<std::int64_t>(std::int64_t{display.y} + display.height, screen.height_in_pixels);
  // Also makes sure that width and height are at least 1, which the division for the band size
  // needs.
  if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("the display lies outside the screen"));
  const auto width = static_cast<std::uint32_t>(x1 - x0);
  const auto height = static_cast<std::uint32_t>(y1 - y0);

  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);

  // Bands of rows keep each reply at a few MiB.
  const std::uint32_t band = std::max<std::uint32_t>(1, (4U << 20) / (width * 4));
  std::optional<PixelLayout> layout;
  for (std::uint32_t row = 0; row < height; row += band) {
    const std::uint32_t rows = std::min(band, height - row);
    xcb_generic_error_t* error = nullptr;
    const auto reply = take_reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, session->root(), static_cast<std::int16_t>(x0),
                      static_cast<std::int16_t>(y0 + row), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), UINT32_MAX),
        &error));
    if (!reply) {
      // A reply can also be missing without an error object, as when the connection breaks; the
      // text then shows code 0.
      const int code = error != nullptr ? error->error_code : 0;
      std::free(error);
      return std::unexpected("GetImage failed (X error " + std::to_string(code) + ")");
    }
    // Depth and visual arrive with the image reply, so the layout is looked up after the first
    // band and kept for the others.
    if (!layout) {
      layout = root_layout(*session, reply->depth, reply->visual);
      if (!layout) {
        return std::unexpected("unsupported pixel format (depth " + std::to_string(reply->depth) + ")");
      }
    }
    const std::uint32_t line_bits = width * layout->bits_per_pixel;
    // Rows are padded to a multiple of scanline_pad bits. Five pixels of 16 bits are 80 bits; with
    // a pad of 32 they round up to 96, which is 12 bytes.
    const std::uint32_t stride =
        (line_bits + layout->scanline_pad - 1) / layout->scanline_pad * layout->scanline_pad / 8;
    // convert_rows() trusts the stride and row count, so the data must be long enough before it
    // runs.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) <
        static_cast<std::size_t>(stride) * rows) {
      return std::unexpected(std::string("GetImage returned a short image"));
    }
    convert_rows(*layout, xcb_get_image_data(reply.get()), width, rows, stride,
                 image.pixels.data() + static_cast<std::size_t>(row) * width * 4);
  }
  return image;
}

}  // namespace quorlane::platform::linux_backend
