// The opener through the real xdg-open, with handlers of our own
// registered in private XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/posix_child_runner.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "support.hpp"

namespace quorlane::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xdg-open, as it runs outside a full desktop, finds our handlers: one that
// records its arguments, one that fails, one that waits for a go-ahead.
class XdgOpenerTest : public ::testing::Test {
 protected:
  // Runs anew for each test, with a folder of its own, so a record left by one test can never
  // satisfy another.
  void SetUp() override {
    const fs::path home = dir_.path();
    record_ = home / "record";
    go_ = home / "go";
    // Each argument goes on a line of its own. A path with blanks that arrived split in pieces
    // would give several lines, and recorded() would not find the whole one.
    testing::write_text(home / "bin" / "recorder",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_.string() + "'\n", true);
    // The wait ends by itself after 200 rounds of 0.05 s, about 10 s, so a test that fails before
    // it writes the go file leaves no script behind for good.
    testing::write_text(home / "bin" / "slow",
                        "#!/bin/sh\nn=0\nwhile [ ! -e '" + go_.string() +
                            "' ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n"
                            "printf 'slow %s\\n' \"$@\" >> '" +
                            record_.string() + "'\n",
                        true);
    const fs::path apps = home / "data" / "applications";
    const auto entry = [&](const std::string& name, const std::string& exec, const std::string& types) {
      testing::write_text(apps / (name + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name +
                                                          "\nExec=" + exec + " %u\nMimeType=" + types + "\n");
    };
    entry("quorlane-recorder", (home / "bin" / "recorder").string(),
          "text/plain;inode/directory;x-scheme-handler/https;");
    // /bin/false starts and exits with 1, which stands for an application that was found but could
    // not do its work.
    entry("quorlane-failing", "/bin/false", "x-scheme-handler/quorlane-fail;");
    entry("quorlane-slow", (home / "bin" / "slow").string(), "x-scheme-handler/quorlane-slow;");
    testing::write_text(
        apps / "mimeapps.list",
        "[Default "
        "Applications]\ntext/plain=quorlane-recorder.desktop\ninode/directory=quorlane-recorder.desktop\n"
        "x-scheme-handler/https=quorlane-recorder.desktop\nx-scheme-handler/"
        "quorlane-fail=quorlane-failing.desktop\n"
        "x-scheme-handler/quorlane-slow=quorlane-slow.desktop\n");
    testing::isolate_xdg_desktop(home);  // xdg-open inherits it
  }

  // Polls, because the opener may return before the handler has written. The newline in the search
  // makes the match reach the end of a line, so a longer argument that merely begins with the text
  // does not count.
  bool recorded(const std::string& line) {
    return testing::wait_until(
        [&] { return testing::read_text(record_).find(line + "\n") != std::string::npos; }, 10s);
  }

  // Members are built in this order and destroyed in reverse: opener_ is given runner_, so runner_
  // must stand before it, and the folder goes last.
  testing::TempDir dir_;
  fs::path record_;
  fs::path go_;
  PosixChildRunner runner_;
  // xdg-open spawns dozens of helpers; on a loaded machine its failure can
  // take longer than the program's 3 s, which would read as success.
  XdgOpener opener_{runner_, 30s};
};

TEST_F(XdgOpenerTest, OpensFilesFoldersAndUrlsWithTheirDefaultApplication) {
  // Blanks, a semicolon and a command substitution: any shell on the way that took the name
  // unquoted would split it or run id, and the recorded line would differ.
  const fs::path file = dir_.path() / "notes with spaces; $(id).txt";
  testing::write_text(file, "plain text\n");
  ASSERT_TRUE(opener_.open_path(file).has_value());
  EXPECT_TRUE(recorded(file.string()));

  const fs::path folder = dir_.path() / "clips";
  fs::create_directories(folder);
  ASSERT_TRUE(opener_.open_path(folder).has_value());
  EXPECT_TRUE(recorded(folder.string()));

  const std::string url = "https://app.quorlane.test/x?a=1&b='2'$(id)";
  ASSERT_TRUE(opener_.open_url(url).has_value());
  EXPECT_TRUE(recorded(url));
}

TEST_F(XdgOpenerTest, FailuresComeBackAsErrorTexts) {
  const auto missing = opener_.open_path(dir_.path() / "gone.mp4");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const fs::path unknown = dir_.path() / "blob.bin";
  // The length is given because the text begins with a NUL; without it the string would end up
  // empty.
  testing::write_text(unknown, std::string("\x00\x01\x02\xff", 4));
  const auto no_handler = opener_.open_path(unknown);
  ASSERT_FALSE(no_handler.has_value());
  EXPECT_EQ(no_handler.error(), "no application is set to open " + unknown.string());

  const auto failing = opener_.open_url("quorlane-fail://x");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error(), "the application for quorlane-fail://x failed (xdg-open exit code 4)");

  // In turn: an option to xdg-open, a text without a colon, nothing at all, and a scheme that
  // begins with a digit where a letter is required.
  for (const std::string bad : {"--help", "no scheme here", "", "1http://x"}) {
    const auto refused = opener_.open_url(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), "not a URL: " + bad);
  }
  // What the texts repeat of a page's URL is escaped and cut: ESC, RLO
  // and a NUL, and a long URL (a child's argument holds at most 128 KiB).
  EXPECT_EQ(opener_.open_url(std::string("\x1b[2J\xE2\x80\xAEx:") + '\0').error(),
            R"(not a URL: \u{1b}[2J\u{202e}x:\0)");
  const std::string long_url = "quorlane-fail://\x1b[2J\xE2\x80\xAE" + std::string(70'000, 'u');
  const auto cut = opener_.open_url(long_url);
  ASSERT_FALSE(cut.has_value());
  // The cut counts characters before escaping: 16 for the scheme and slashes, 4 for ESC and [2J, 1
  // for RLO and 491 of the letter u make 512. An ellipsis marks the cut.
  EXPECT_EQ(cut.error(), R"(the application for quorlane-fail://\u{1b}[2J\u{202e})" + std::string(491, 'u') +
                             "\xE2\x80\xA6 failed (xdg-open exit code 4)");
  EXPECT_TRUE(testing::read_text(record_).empty());
}

TEST_F(XdgOpenerTest, AnApplicationThatKeepsRunningHasOpenedItsTarget) {
  XdgOpener impatient(runner_, 200ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(impatient.open_url("quorlane-slow://clip").has_value());
  // The handler would give up waiting only after some 10 s, so a return within 5 s shows that the
  // opener did not wait for its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(testing::read_text(record_).empty());
  // Lets the handler go on. Its line in the record then shows that it outlived the opener's 200 ms
  // limit and was not killed by it.
  testing::write_text(go_, "");
  EXPECT_TRUE(recorded("slow quorlane-slow://clip"));
}

TEST(XdgOpenerWithoutTool, AMissingXdgOpenIsAnOsError) {
  PosixChildRunner runner;
  XdgOpener opener(runner, 3000ms, "/nonexistent/xdg-open");
  const auto result = opener.open_url("https://x.test/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorlane::platform::linux_backend
