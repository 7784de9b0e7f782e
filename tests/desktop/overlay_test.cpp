/*
 * Tests the notification overlay from its settings down to its pixels. A JSON patch is merged into
 * a settings store, and the window is then hidden, or shown and moved to a corner computed from
 * the monitor and the window size. The fake window records those effects as text, so order and
 * coordinates can be compared together. Separate tests call the placement arithmetic directly,
 * turn the page's card into rows of rectangles with rounded corners, and read the JSON records
 * that pass between page and program.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "desktop/overlay.hpp"
#include "wire/reader.hpp"

namespace quorlane::desktop {
namespace {

wire::Json json(std::string_view text) { return wire::parse_json(text).value(); }

// Records show, hide and move in the order they arrive. The two queries are not recorded; they
// answer from the public fields, which a test may overwrite with an error or an empty value.
struct FakeOverlay : OverlayWindow {
  std::vector<std::string> calls;
  std::expected<std::optional<MonitorInfo>, std::string> monitor =
      std::optional<MonitorInfo>(MonitorInfo{0, 0, 1920, 1080, 1.0F});
  std::expected<PhysicalSize, std::string> size = PhysicalSize{360, 120};

  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override { return monitor; }
  std::expected<PhysicalSize, std::string> outer_size() override { return size; }
  void set_position(std::int32_t x, std::int32_t y) override {
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
  }
};

TEST(OverlaySettings, TheFirstCallAnswersTheDefaultsAndHides) {
  OverlaySettingsStore store;
  FakeOverlay window;
  // Even a patch without members applies the resulting state, and since the default is disabled
  // the window is hidden.
  const auto settings = update_overlay_settings(store, &window, json("{}"));
  EXPECT_EQ(wire::to_json(settings),
            R"({"enabled":false,"position":"top-right","opacity":0.9,"doNotDisturb":false})");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"hide"}));
}

TEST(OverlaySettings, PatchesTakeOnlyMembersOfTheRightType) {
  struct Case {
    const char* patch;
    const char* want;
  };
  // A member of the wrong type is skipped without failing the rest. Opacity is not clamped, so 2
  // and -1 stay as given; 1e39 is beyond the range of a float and is written back as null. The
  // position text is stored unchecked, as "Top-Left" shows.
  const Case cases[] = {
      {R"({"opacity":2})", R"({"enabled":false,"position":"top-right","opacity":2.0,"doNotDisturb":false})"},
      {R"({"opacity":1e39})",
       R"({"enabled":false,"position":"top-right","opacity":null,"doNotDisturb":false})"},
      {R"({"opacity":-1})",
       R"({"enabled":false,"position":"top-right","opacity":-1.0,"doNotDisturb":false})"},
      {R"({"enabled":"true","doNotDisturb":1,"position":null,"opacity":"x"})",
       R"({"enabled":false,"position":"top-right","opacity":0.9,"doNotDisturb":false})"},
      {R"({"position":"Top-Left","doNotDisturb":true,"other":5})",
       R"({"enabled":false,"position":"Top-Left","opacity":0.9,"doNotDisturb":true})"},
      {"null", R"({"enabled":false,"position":"top-right","opacity":0.9,"doNotDisturb":false})"},
      {R"([{"enabled":true}])",
       R"({"enabled":false,"position":"top-right","opacity":0.9,"doNotDisturb":false})"},
  };
  for (const Case& c : cases) {
    OverlaySettingsStore store;
    // A new store for each case keeps patches from adding up, and the null window shows that
    // settings update without one.
    EXPECT_EQ(wire::to_json(update_overlay_settings(store, nullptr, json(c.patch))), c.want) << c.patch;
  }
}

TEST(OverlaySettings, EnabledShowsAndPlacesInTheCornerEveryCall) {
  OverlaySettingsStore store;
  FakeOverlay window;
  (void)update_overlay_settings(store, &window, json(R"({"enabled":true})"));
  (void)update_overlay_settings(store, &window, json("42"));  // changes nothing, places again
  (void)update_overlay_settings(store, &window, json(R"({"enabled":false})"));
  // The x comes from 1920 - 360 - 40 = 1520. The second pair belongs to the patch 42, which is no
  // object: the stored enabled flag still holds, so the window is shown and placed again.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "move 1520,40", "show", "move 1520,40", "hide"}));
}

TEST(OverlaySettings, AFailedMonitorQueryLeavesTheWindowWhereItIs) {
  OverlaySettingsStore store;
  FakeOverlay window;
  window.monitor = std::unexpected(std::string("no screen"));
  (void)update_overlay_settings(store, &window, json(R"({"enabled":true})"));
  // No monitor at all is a different answer from a failed query, but has the same effect: the
  // window is shown and not moved.
  window.monitor = std::optional<MonitorInfo>();
  (void)update_overlay_settings(store, &window, json(R"({"enabled":true})"));
  EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "show"}));
}

TEST(OverlayPlacement, CornersScalesAndTheMonitorsOrigin) {
  struct Case {
    const char* position;
    MonitorInfo monitor;
    // When absent, the size is taken as 360 x 120 times the monitor's scale.
    std::optional<PhysicalSize> outer;
    std::int32_t x, y;
  };
  const MonitorInfo hd{0, 0, 1920, 1080, 1.0};
  const MonitorInfo qhd{0, 0, 2560, 1440, 1.5};
  // A non-zero origin must be added to the result, and it may be negative, as for the next
  // monitor.
  const MonitorInfo right{1920, 0, 2560, 1440, 1.5};      // a second monitor to the right
  const MonitorInfo above{-200, -1080, 1920, 1080, 1.0};  // one above and to the left
  // The margin is 40 physical pixels and does not grow with the scale: at 1.5 the top-right x is
  // 2560 - 540 - 40 = 1980. Matching is case-sensitive, so "Top-Left" falls back to the top right.
  // A window wider than its monitor gets a negative x and is not pushed back inside.
  const Case cases[] = {
      {"top-right", hd, PhysicalSize{360, 120}, 1520, 40},
      {"bottom-left", hd, PhysicalSize{360, 120}, 40, 920},
      {"bottom-right", hd, PhysicalSize{360, 120}, 1520, 920},
      {"top-left", hd, PhysicalSize{360, 120}, 40, 40},
      {"Top-Left", hd, PhysicalSize{360, 120}, 1520, 40},
      {"", hd, PhysicalSize{360, 120}, 1520, 40},
      {"top-right", qhd, std::nullopt, 1980, 40},  // 540 x 180 at scale 1.5
      {"bottom-left", qhd, std::nullopt, 40, 1220},
      {"top-right", right, PhysicalSize{540, 180}, 1920 + 1980, 40},
      {"bottom-left", above, PhysicalSize{360, 120}, -160, -1080 + 920},
      {"top-right", MonitorInfo{0, 0, 100, 100, 1.25F}, std::nullopt, -390, 40},  // 100 - 450 - 40
      {"top-right", MonitorInfo{0, 0, 1001, 10, 1.0F}, PhysicalSize{360, 120}, 601, 40},
  };
  for (const Case& c : cases) {
    const auto [x, y] = overlay_position(c.position, c.monitor, c.outer);
    EXPECT_EQ(x, c.x) << c.position << " " << c.monitor.width;
    EXPECT_EQ(y, c.y) << c.position << " " << c.monitor.width;
  }
  // To the nearest pixel (563.99998 is 564); beyond 32 bits saturates.
  EXPECT_EQ(overlay_position("top-right", MonitorInfo{0, 0, 1000, 0, 1.1F}, std::nullopt).first, 564);
  // The origin is already the largest 32-bit value, so adding the monitor's width has to be done
  // in a wider type and then clamped instead of wrapping.
  EXPECT_EQ(overlay_position("top-right",
                             MonitorInfo{std::numeric_limits<std::int32_t>::max(), 0, 4000000000u, 1, 1.0F},
                             PhysicalSize{0, 0})
                .first,
            std::numeric_limits<std::int32_t>::max());
}

TEST(OverlayNotificationPayload, ReadsAndWritesAllSixKeys) {
  // The keys come in a different order than they are written, and actorUsername is left out: it
  // reads as absent and is written as null. A missing createdAt, by contrast, is an error.
  const auto payload = wire::read_text<OverlayNotificationPayload>(
      R"({"createdAt":-5,"body":"b","title":"t","kind":"friend_request","id":"n1"})");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(
      wire::to_json(*payload),
      R"({"id":"n1","kind":"friend_request","title":"t","body":"b","actorUsername":null,"createdAt":-5})");
  EXPECT_EQ(
      wire::read_text<OverlayNotificationPayload>(R"({"id":"n","kind":"k","title":"t","body":"b"})").error(),
      "missing field `createdAt` at line 1 column 44");
}

}  // namespace
TEST(OverlayCardShape, TheCardsBoxInWholePixelsWithItsCornersRounded) {
  using quorlane::platform::WindowRect;
  // The page's card: 12 px in from a 360x120 window, radius 14.
  const OverlayCard card{true, 12, 12, 336, 96, 14};
  const auto rows = overlay_card_shape(card, 1.0);
  // One row per pixel line in each rounded band, 14 at the top and 14 at the bottom, with the
  // straight part between them merged into a single rectangle.
  ASSERT_EQ(rows.size(), 14u + 1u + 14u);
  // The box spans 12 to 12 + 336 = 348 across and 12 to 12 + 96 = 108 down. Taking 14 off both
  // ends of the height leaves 26 to 94.
  EXPECT_EQ(rows[14], (WindowRect{12, 26, 348, 94})) << "the straight middle, full width";
  // Half a pixel below its top, a circle of radius 14 reaches sqrt(14² - 13.5²), about 3.7, to
  // either side. The row therefore starts about 14 - 3.7 = 10.3 in, which gives 10.
  EXPECT_EQ(rows.front(), (WindowRect{12 + 10, 12, 348 - 10, 13})) << "the top row, well inside the corner";
  EXPECT_EQ(rows.back(), (WindowRect{12 + 10, 107, 348 - 10, 108})) << "the bottom row mirrors it";
  // Starts at 1 because each row is compared with the one above it.
  for (std::size_t i = 1; i < 14; ++i) {
    EXPECT_LE(rows[i].left, rows[i - 1].left) << "rows widen towards the middle";
    EXPECT_EQ(rows[i].top, rows[i - 1].bottom) << "no gap and no overlap";
    EXPECT_EQ(rows[i].left - 12, 348 - rows[i].right) << "left and right alike";
  }
  for (const WindowRect& r : rows) {
    EXPECT_GE(r.left, 12);
    EXPECT_LE(r.right, 348);
  }

  // At 1.5 the box grows to whole pixels around its exact place.
  const auto scaled = overlay_card_shape({true, 12.3, 12, 336, 96, 0}, 1.5);
  // Left is 12.3 × 1.5 = 18.45, rounded down to 18; right is 348.3 × 1.5 = 522.45, rounded up to
  // 523. Top and bottom come out whole, at 18 and 162. With radius 0 the card is a single
  // rectangle.
  EXPECT_EQ(scaled, (std::vector<WindowRect>{{18, 18, 523, 162}}));

  // A hidden card, a zero width, a negative height and a coordinate that is not a number each give
  // no rows.
  for (const OverlayCard& none :
       {OverlayCard{false, 12, 12, 336, 96, 14}, OverlayCard{true, 12, 12, 0, 96, 14},
        OverlayCard{true, 12, 12, 336, -1, 14},
        OverlayCard{true, 12, std::numeric_limits<double>::quiet_NaN(), 336, 96, 14}}) {
    EXPECT_TRUE(overlay_card_shape(none, 1.0).empty()) << none.width;
  }
  // A radius larger than the card is as round as it can be and no more.
  const auto pill = overlay_card_shape({true, 0, 0, 40, 9, 100}, 1.0);
  std::int32_t covered = 0;
  for (const WindowRect& r : pill) covered += r.bottom - r.top;
  // The radius of 100 far exceeds the 40 x 9 card, yet the row heights must still add up to its 9
  // pixels.
  EXPECT_EQ(covered, 9);
}

TEST(OverlayCard, ReadAsThePageWritesIt) {
  const auto card =
      wire::read_text<OverlayCard>(R"({"visible":true,"x":12,"y":11.5,"width":336,"height":96,"radius":14})");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(*card, (OverlayCard{true, 12, 11.5, 336, 96, 14}));
  EXPECT_FALSE(wire::read_text<OverlayCard>("null"));
  EXPECT_FALSE(wire::read_text<OverlayCard>(R"({"visible":"yes","x":0,"y":0,"width":1,"height":1})"));
}

}  // namespace quorlane::desktop
