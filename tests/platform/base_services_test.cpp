// UTF-8 repair, the per-user data directory and thread names.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "platform/thread_name.hpp"
#include "platform/user_dirs.hpp"
#include "platform/utf8.hpp"

namespace quorlane::platform {
namespace {

using namespace std::string_literals;

TEST(Utf8Lossy, KeepsValidTextAndReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  for (const Case& c : {
           Case{"plain ascii", "plain ascii"},
           Case{"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x8E\xAE"},
           Case{"a\xFF" "b", "a" + r + "b"},
           Case{"\x80\x80", r + r},                        // stray continuation bytes
           Case{"\xC0\xAF", r + r},                        // overlong '/'
           Case{"\xED\xA0\x80", r + r + r},                // a UTF-16 surrogate
           Case{"\xE2\x9C", r},                            // cut off at the end
           Case{"\xE2\x9C" "x", r + "x"},                  // cut off before ASCII
           Case{"\xF4\x90\x80\x80", r + r + r + r},        // past U+10FFFF
           Case{"nul\0kept"s, "nul\0kept"s},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  }
  EXPECT_EQ(utf8_lossy("nul\0gone"s, true), "nul" + r + "gone");
}

TEST(PerUserDataDir, FollowsTheXdgRulesAndSaysWhenThereIsNone) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::string expected;  // empty: "unknown path"
  };
  for (const Case& c : {
           Case{"/data/home", "/home/p", "/data/home/com.quorlane.pc"},
           Case{std::nullopt, "/home/p", "/home/p/.local/share/com.quorlane.pc"},
           Case{"", "/home/p", "/home/p/.local/share/com.quorlane.pc"},
           Case{"relative/dir", "/home/p", "/home/p/.local/share/com.quorlane.pc"},
           Case{"/data/home", std::nullopt, "/data/home/com.quorlane.pc"},
           Case{std::nullopt, std::nullopt, ""},
           Case{std::nullopt, "", ""},
           Case{"relative", "also/relative", ""},
       }) {
    const auto dir = per_user_data_dir("com.quorlane.pc", c.xdg, c.home);
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.has_value()) << dir->string();
      EXPECT_EQ(dir.error(), "unknown path");
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(ThreadName, LongNamesAreCutToWhatLinuxKeeps) {
  EXPECT_EQ(kernel_thread_name("quorlane-detection"), "quorlane-detect");
  EXPECT_EQ(kernel_thread_name("quorlane-detection-fswatch"), "quorlane-detect");
  EXPECT_EQ(kernel_thread_name("short"), "short");
  EXPECT_EQ(kernel_thread_name("exactly-fifteen"), "exactly-fifteen");
  // Never in the middle of a character: "✓" takes bytes 14 to 16.
  EXPECT_EQ(kernel_thread_name("quorlane-tick-\xE2\x9C\x93"), "quorlane-tick-");

  std::string seen;
  std::thread([&] {
    set_current_thread_name("quorlane-detection-init");
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "quorlane-detect");
}

}  // namespace
}  // namespace quorlane::platform
