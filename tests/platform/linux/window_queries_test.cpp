// Window queries against a real X server with openbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "platform/linux/xcb_window_queries.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

using testing::run_tool;
using testing::WindowSpec;

// One X server with a window manager for the suite, and one connection to
// it that makes every test's windows. A connection opened after another
// closed may be given the same range of window ids; the window manager,
// still busy with the closed one's windows under load, then takes a new
// window for the old one of that id and wipes the state marked on it
// before its map. On one connection no id is given twice.
class X11Windows : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failed assertion here leaves this function at once, so
  // when no server starts both static pointers stay null, and SetUp() then fails each test before
  // anything dereferences them.
  static void SetUpTestSuite() {
    auto started = testing::start_x_server("800x600x24", true);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = new testing::XServer(std::move(*started));
    // The connector is a temporary that is gone at the end of this statement; the shared_ptr on
    // the heap is what keeps the connection open from one test to the next.
    suite_session_ = new std::shared_ptr<XcbSession>(XcbConnector(server_->display).session());
  }
  static void TearDownTestSuite() {
    // The session goes before the server, so the connection is given up while its server still
    // runs. Deleting the server stops both daemons, the window manager first, because members are
    // destroyed in reverse order of declaration. After a failed set-up both deletes act on null
    // and do nothing.
    delete suite_session_;
    suite_session_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  // A failed assertion here keeps the test body from running. The last one stops a test from
  // starting on a connection that an earlier test left broken.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    session_ = *suite_session_;
    ASSERT_NE(session_, nullptr);
    ASSERT_FALSE(session_->broken());
  }

  // Runs an X program against the suite's server by putting env in front: {"xprop", "-id", "5"}
  // becomes env DISPLAY=:N xprop -id 5. This process's own DISPLAY stays untouched. `argv` is
  // taken by value, so a caller can keep one command and run it again in a polling loop.
  std::expected<std::string, std::string> tool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + server_->display});
    return run_tool(argv);
  }

  // A managed window, brought to the front through the window manager.
  std::uint32_t managed_window(const WindowSpec& spec) {
    const std::uint32_t window = testing::make_window(*session_, spec);
    // The window manager writes this property when it takes a window on, so its presence shows
    // that the frame exists. The spec must have `map` set, or the wait runs out. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value; the id is
    // returned even after a timeout.
    EXPECT_TRUE(testing::wait_until([&] {
      return session_->property(window, "_NET_FRAME_EXTENTS").has_value();
    })) << "openbox did not manage the window";
    return window;
  }

  // With --sync, xdotool returns only once the window is active, so callers need no wait of their
  // own. The assertion ends this helper, not the test that called it.
  void activate(std::uint32_t window) {
    const auto done = tool({"xdotool", "windowactivate", "--sync", std::to_string(window)});
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  static testing::XServer* server_;
  static std::shared_ptr<XcbSession>* suite_session_;
  std::shared_ptr<XcbSession> session_;
};

testing::XServer* X11Windows::server_ = nullptr;
std::shared_ptr<XcbSession>* X11Windows::suite_session_ = nullptr;

// Gives the first whole number after `label`, or -99999 when there is none: "Width: 300" with the
// label "Width:" gives 300. The label becomes part of a regular expression, so special characters
// in it would need escaping. The sign is optional because a window may lie left of or above the
// screen's origin.
long number_after(const std::string& text, const std::string& label) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(label + R"(\s*(-?\d+))"))) return -99999;
  return std::stol(match[1]);
}

TEST_F(X11Windows, TheForegroundWindowWithItsFramedRectanglePidAndTitle) {
  const std::uint32_t window = managed_window({120, 80, 300, 200, 0x336699, false, true});
  testing::set_text_property(*session_, window, "_NET_WM_NAME", "UTF8_STRING", "Ünïcode title ✓");
  testing::set_cardinal_property(*session_, window, "_NET_WM_PID", static_cast<std::uint32_t>(::getpid()));
  activate(window);

  XcbWindowQueries queries(server_->display);
  ASSERT_EQ(queries.foreground_window(), WindowId{window});
  EXPECT_EQ(queries.window_pid(window), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(queries.window_title(window), "Ünïcode title ✓");

  // What the X tools say the frame covers.
  const auto info = tool({"xwininfo", "-id", std::to_string(window)});
  const auto extents = tool({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"});
  ASSERT_TRUE(info.has_value() && extents.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*extents, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))")));
  // The property lists its values as left, right, top, bottom, not clockwise.
  const long left = std::stol(m[1]), right = std::stol(m[2]), top = std::stol(m[3]), bottom = std::stol(m[4]);
  EXPECT_GT(top, 0) << "openbox draws a title bar";
  const long x = number_after(*info, "Absolute upper-left X:");
  const long y = number_after(*info, "Absolute upper-left Y:");
  const long w = number_after(*info, "Width:");
  const long h = number_after(*info, "Height:");
  const auto rect = queries.window_rect(window);
  ASSERT_TRUE(rect.has_value());
  // xwininfo measures the client area, so the frame is added on each side. With a client of
  // 300x200 at (121, 100) and extents 1, 1, 20, 5, the rectangle runs from (120, 80) to (422,
  // 305). Right and bottom are position plus size, one past the last pixel.
  EXPECT_EQ(*rect, (WindowRect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
                               static_cast<std::int32_t>(x + w + right),
                               static_cast<std::int32_t>(y + h + bottom)}));
}

TEST_F(X11Windows, TitlesFallBackToWmNameAndAnEmptyTitleIsNone) {
  XcbWindowQueries queries(server_->display);
  // These windows stay unmapped, so no window manager is involved and only their properties decide
  // the answer. STRING text is Latin-1: the single byte E9 must come back as the two UTF-8 bytes
  // of é.
  const std::uint32_t latin1 = testing::make_window(*session_, {0, 0, 50, 50, 0, false, false});
  testing::set_text_property(*session_, latin1, "WM_NAME", "STRING", "caf\xE9");
  EXPECT_EQ(queries.window_title(latin1), "café");

  // An empty _NET_WM_NAME must count as missing, or it would hide the usable WM_NAME.
  const std::uint32_t both = testing::make_window(*session_, {0, 0, 50, 50, 0, false, false});
  testing::set_text_property(*session_, both, "_NET_WM_NAME", "UTF8_STRING", "");
  testing::set_text_property(*session_, both, "WM_NAME", "STRING", "fallback");
  EXPECT_EQ(queries.window_title(both), "fallback");

  // The byte FF never occurs in UTF-8. It must be replaced by U+FFFD, the bytes EF BF BD, with the
  // text around it kept.
  const std::uint32_t broken = testing::make_window(*session_, {0, 0, 50, 50, 0, false, false});
  testing::set_text_property(*session_, broken, "_NET_WM_NAME", "UTF8_STRING", "bad \xFF byte");
  EXPECT_EQ(queries.window_title(broken), "bad \xEF\xBF\xBD byte");

  const std::uint32_t untitled = testing::make_window(*session_, {0, 0, 50, 50, 0, false, false});
  EXPECT_EQ(queries.window_title(untitled), std::nullopt);
  EXPECT_EQ(queries.window_pid(untitled), std::nullopt);
}

// A failed run of xprop counts as not demanding attention, so the positive check before each
// withdrawal is what shows that the tool works.
bool demands_attention(const std::expected<std::string, std::string>& xprop) {
  return xprop.has_value() && xprop->find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos;
}

TEST_F(X11Windows, AttentionIsRequestedAndWithdrawn) {
  XcbWindowQueries queries(server_->display);
  const std::uint32_t flashing = managed_window({10, 10, 200, 150, 0x884400, false, true});
  // Activating a second window leaves the first without focus, so attention is requested for a
  // window in the background.
  const std::uint32_t front = managed_window({300, 300, 200, 150, 0x004488, false, true});
  activate(front);
  const std::vector<std::string> read_state = {"xprop", "-id", std::to_string(flashing), "_NET_WM_STATE"};

  ASSERT_TRUE(queries.set_attention(flashing, true).has_value());
  // The window manager is a separate program that acts on the request in its own time, so the
  // state is polled rather than read once.
  EXPECT_TRUE(testing::wait_until([&] { return demands_attention(tool(read_state)); }));
  ASSERT_TRUE(queries.set_attention(flashing, false).has_value());
  EXPECT_TRUE(testing::wait_until([&] { return !demands_attention(tool(read_state)); }));

  // A window that is not mapped carries the state itself.
  const std::uint32_t hidden = testing::make_window(*session_, {0, 0, 50, 50, 0, false, false});
  ASSERT_TRUE(queries.set_attention(hidden, true).has_value());
  // Read once, without polling: the change has to be in place when set_attention() returns.
  EXPECT_TRUE(demands_attention(tool({"xprop", "-id", std::to_string(hidden), "_NET_WM_STATE"})));
  ASSERT_TRUE(queries.set_attention(hidden, false).has_value());
  EXPECT_FALSE(demands_attention(tool({"xprop", "-id", std::to_string(hidden), "_NET_WM_STATE"})));

  EXPECT_FALSE(queries.set_attention(0x7ffffff0, true).has_value());
}

TEST_F(X11Windows, WindowsAreMovedByTheirFrameAndKeptOutOfTheTaskbar) {
  // Made unmapped, marked, then mapped: openbox keeps the mark.
  const std::uint32_t window = testing::make_window(*session_, {10, 10, 120, 60, 0x446688, false, false});
  ASSERT_TRUE(set_skip_taskbar(*session_, window).has_value());
  ASSERT_TRUE(set_skip_taskbar(*session_, window).has_value());  // once is enough; twice changes nothing
  // This call only queues the request; the round trip after it makes sure the server has handled
  // it.
  xcb_map_window(session_->connection(), window);
  testing::sync(*session_);
  ASSERT_TRUE(
      testing::wait_until([&] { return session_->property(window, "_NET_FRAME_EXTENTS").has_value(); }));
  // The window manager rewrites the state while it takes the window on, so
  // the mark may show a moment after the frame does.
  const std::vector<std::string> read_state = {"xprop", "-id", std::to_string(window), "_NET_WM_STATE"};
  // Kept outside the lambda so that the last reading serves both the failure message and the check
  // for duplicates below.
  auto state = tool(read_state);
  EXPECT_TRUE(testing::wait_until([&] {
    state = tool(read_state);
    return state && state->find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
  })) << state.value_or("no state");
  ASSERT_TRUE(state.has_value());
  // The first and last match coincide only when the state is listed once, which shows that the
  // second set_skip_taskbar() call added no duplicate.
  EXPECT_EQ(state->find("SKIP_TASKBAR"), state->rfind("SKIP_TASKBAR")) << *state;

  ASSERT_TRUE(move_window(*session_, window, 123, 45).has_value());
  // The target is the frame's corner, not the client area's, which sits further in by the frame
  // extents.
  EXPECT_TRUE(testing::wait_until([&] {
    const auto rect = outer_window_rect(*session_, window);
    return rect && rect->left == 123 && rect->top == 45;
  })) << "the frame did not move to (123, 45)";
  EXPECT_FALSE(move_window(*session_, 0x7ffffff0, 1, 1).has_value());
}

TEST_F(X11Windows, AWindowIsMinimisedAgainAfterTheWindowManagerRestoredIt) {
  const std::uint32_t window = managed_window({20, 20, 100, 60, 0x884422, false, true});
  // The first word of WM_STATE is the state itself. A missing or empty property gives 0, which
  // equals neither constant below, so the waits simply go on.
  const auto wm_state = [&] {
    const auto state = session_->property(window, "WM_STATE");
    return state && !state->words().empty() ? state->words()[0] : 0u;
  };
  constexpr std::uint32_t kNormal = 1, kIconic = 3;
  ASSERT_TRUE(testing::wait_until([&] { return wm_state() == kNormal; }));
  // The second round asks again after the window manager has restored the window, which would fail
  // if the first request were remembered as still in force.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(iconify_window(*session_, window).has_value());
    EXPECT_TRUE(testing::wait_until([&] { return wm_state() == kIconic; })) << "round " << round;
    // Asked again while minimised: it stays so.
    ASSERT_TRUE(iconify_window(*session_, window).has_value());
    testing::sync(*session_);
    EXPECT_EQ(wm_state(), kIconic);
    activate(window);
    EXPECT_TRUE(testing::wait_until([&] { return wm_state() == kNormal; })) << "round " << round;
  }
}

TEST_F(X11Windows, AGoneWindowAnswersNone) {
  XcbWindowQueries queries(server_->display);
  const std::uint32_t window = testing::make_window(*session_, {0, 0, 50, 50, 0, false, true});
  xcb_destroy_window(session_->connection(), window);
  // The queries use a connection of their own, and the server keeps no order between connections.
  // Without this round trip they could still find the window.
  testing::sync(*session_);
  EXPECT_EQ(queries.window_rect(window), std::nullopt);
  EXPECT_EQ(queries.window_title(window), std::nullopt);
  EXPECT_EQ(queries.window_pid(window), std::nullopt);
}

// Uses no fixture, since it needs servers in other states than the suite's. Each one stops when
// its variable goes out of scope.
TEST(X11WindowsElsewhere, NoForegroundWindowAndNoDisplayAnswerNone) {
  // A desktop with a window manager and no window yet.
  auto managed = testing::start_x_server("320x240x24", true);
  ASSERT_TRUE(managed.has_value()) << managed.error();
  EXPECT_EQ(XcbWindowQueries(managed->display).foreground_window(), std::nullopt);

  // A bare X server: nobody keeps _NET_ACTIVE_WINDOW.
  auto bare = testing::start_x_server("320x240x24", false);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(XcbWindowQueries(bare->display).foreground_window(), std::nullopt);

  // Constructing the queries for a display nobody serves must not throw. The failure shows in each
  // call instead: the readers answer nullopt, and set_attention() returns an error.
  XcbWindowQueries nowhere(":4093");
  EXPECT_EQ(nowhere.foreground_window(), std::nullopt);
  EXPECT_EQ(nowhere.window_rect(1), std::nullopt);
  EXPECT_EQ(nowhere.window_title(1), std::nullopt);
  EXPECT_EQ(nowhere.window_pid(1), std::nullopt);
  EXPECT_FALSE(nowhere.set_attention(1, true).has_value());
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
