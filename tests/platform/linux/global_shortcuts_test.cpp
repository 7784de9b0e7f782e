// Global shortcuts against a real X server of their own, pressed with xdotool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/linux/xcb_global_shortcuts.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

using namespace std::chrono_literals;

// Presses real keys in a private X server and counts how often the registered handlers run. One
// server serves the whole suite, while each test makes its own XcbGlobalShortcuts on that display.
// Keys come from a separate xdotool process, so a press and its handler are not in step: a test
// presses first, then lets settled() wait before it compares the count. Lock keys stay on in the
// shared server, so a test that turns one on also turns it off.
class XcbShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::start_x_server("640x480x24");
    // A failed assertion only leaves this function, with server_ still null; SetUp() then stops
    // each test before it uses the display.
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = new testing::XServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static void keys(const std::string& combo) {
    const auto done = testing::run_tool({"env", "DISPLAY=" + server_->display, "xdotool", "key", combo});
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // Lets the reader see whatever was pressed, then reads the count.
  static int settled(const std::atomic<int>& count, int expected) {
    // Waits for the count to reach expected, at most three seconds. When it is there already, only
    // the pause below can show a surplus call.
    testing::wait_until([&] { return count.load() >= expected; }, 3000ms);
    std::this_thread::sleep_for(100ms);  // and nothing more arrives
    return count.load();
  }

  static testing::XServer* server_;
};

testing::XServer* XcbShortcuts::server_ = nullptr;

TEST_F(XcbShortcuts, EachPressArrivesOnceWhateverTheLocks) {
  XcbGlobalShortcuts shortcuts(server_->display);
  std::atomic<int> pressed{0};
  ASSERT_TRUE(shortcuts.register_shortcut("CmdOrCtrl+Shift+K", "k", [&] { ++pressed; }).has_value());
  keys("ctrl+shift+k");
  EXPECT_EQ(settled(pressed, 1), 1);
  keys("ctrl+shift+k");
  keys("ctrl+shift+k");
  EXPECT_EQ(settled(pressed, 3), 3);
  // Other modifiers are another shortcut.
  keys("ctrl+k");
  keys("ctrl+alt+shift+k");
  EXPECT_EQ(settled(pressed, 3), 3);
  // With NumLock, then CapsLock too.
  keys("Num_Lock");
  // X counts locks as modifiers and matches a grab's modifiers exactly, so the shortcut has to be
  // grabbed with the locks as well.
  keys("ctrl+shift+k");
  EXPECT_EQ(settled(pressed, 4), 4);
  keys("Caps_Lock");
  keys("ctrl+shift+k");
  EXPECT_EQ(settled(pressed, 5), 5);
  keys("Caps_Lock");
  keys("Num_Lock");
  // Released: no more calls.
  ASSERT_TRUE(shortcuts.unregister_shortcut("CmdOrCtrl+Shift+K", "k").has_value());
  keys("ctrl+shift+k");
  // Asks for a sixth call that must not come, so this waits the full time and still finds 5.
  EXPECT_EQ(settled(pressed, 6), 5);
}

TEST_F(XcbShortcuts, ACombinationAnotherProgramHoldsIsRefused) {
  XcbGlobalShortcuts first(server_->display);
  XcbGlobalShortcuts second(server_->display);
  std::atomic<int> a{0}, b{0};
  ASSERT_TRUE(first.register_shortcut("Alt+F9", "a", [&] { ++a; }).has_value());
  // Spelled in lower case, yet the error names it as Alt+F9.
  const auto refused = second.register_shortcut("alt+f9", "b", [&] { ++b; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the shortcut Alt+F9 is taken by another program");
  // The refusal left nothing half grabbed: the first still has every variant.
  keys("Num_Lock");
  keys("alt+F9");
  keys("Num_Lock");
  EXPECT_EQ(settled(a, 1), 1);
  EXPECT_EQ(b.load(), 0);
  // Once the first lets go, the second can have it.
  ASSERT_TRUE(first.unregister_shortcut("Alt+F9", "a").has_value());
  ASSERT_TRUE(second.register_shortcut("alt+f9", "b", [&] { ++b; }).has_value());
  keys("alt+F9");
  EXPECT_EQ(settled(b, 1), 1);
  EXPECT_EQ(a.load(), 1);
}

TEST_F(XcbShortcuts, TwoOwnersShareOneGrab) {
  XcbGlobalShortcuts shortcuts(server_->display);
  std::atomic<int> one{0}, two{0};
  ASSERT_TRUE(shortcuts.register_shortcut("Super+F5", "one", [&] { ++one; }).has_value());
  ASSERT_TRUE(shortcuts.register_shortcut("super+f5", "two", [&] { ++two; }).has_value());
  keys("super+F5");
  EXPECT_EQ(settled(one, 1), 1);
  EXPECT_EQ(settled(two, 1), 1);
  ASSERT_TRUE(shortcuts.unregister_shortcut("Super+F5", "one").has_value());
  // The grab must outlive its first owner: two goes from 1 to 2 while one stays at 1.
  keys("super+F5");
  EXPECT_EQ(settled(two, 2), 2);
  EXPECT_EQ(one.load(), 1);
}

TEST(XcbShortcutsWithoutDisplay, FailWithAText) {
  // Construction does not report the missing display; the first registration does.
  XcbGlobalShortcuts shortcuts(":4242");
  const auto refused = shortcuts.register_shortcut("Ctrl+A", "a", [] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot connect to the X display :4242 for global shortcuts");
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
