// Screenshots with a fake screen and desktop: the kinds, the window crop
// (cut to the display), the PNG read back with libpng, and the record and
// list that a capture leaves.
#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <thread>

#include "media/screenshots.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "platform/fake/fake_window_queries.hpp"
#include "platform/fake/recording_sinks.hpp"
#include "platform/linux/support.hpp"
#include "platform/result.hpp"
#include "support/stale_temporary.hpp"
#include "support/tasks.hpp"

namespace quorlane::media {
namespace {

namespace fs = std::filesystem;
using platform::DisplayInfo;
using platform::WindowRect;

// The PNG decoded back into RGBA.
platform::RgbaImage decode_png(const std::vector<std::uint8_t>& bytes) {
  // libpng's simplified read needs a zeroed struct with the version filled in before the first
  // call; the begin call checks it and returns 0 otherwise.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return {};
  // The format has to be set between the two calls: it makes libpng convert to four bytes a pixel
  // whatever the file holds, and PNG_IMAGE_SIZE below computes from it. A 64 by 48 picture gives
  // 64 * 48 * 4 = 12288 bytes.
  image.format = PNG_FORMAT_RGBA;
  platform::RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means rows packed without gaps. Bytes that do not decode come back as an
  // empty image, so a test sees a width of 0 instead of half-filled pixels.
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) return {};
  return out;
}

TEST(WindowCrop, CutsTheWindowToTheDisplay) {
  // The display covers x from 100 to 900 and y from 50 to 650. Its corner is away from the origin
  // so that a crop left in desktop coordinates would show up as wrong.
  const DisplayInfo display{100, 50, 800, 600, 1.0F, true};
  struct Case {
    WindowRect window;
    std::optional<Crop> crop;
  };
  // Windows are left, top, right, bottom on the desktop; crops are x, y, width, height inside the
  // display. For the second row, 800 - 100 = 700 and 500 - 50 = 450, then the right edge is cut
  // from 1000 to 900 and the bottom from 700 to 650, which leaves 100 by 150. The right edge is
  // exclusive: a window that starts at 900 shows nothing, and neither does one that ends at 99.
  const std::vector<Case> cases = {
      {{150, 100, 350, 250}, Crop{50, 50, 200, 150}},     // inside
      {{800, 500, 1000, 700}, Crop{700, 450, 100, 150}},  // sticks out right and below
      {{50, 20, 250, 120}, Crop{0, 0, 150, 70}},          // sticks out left and above: only what shows
      {{0, 0, 2000, 2000}, Crop{0, 0, 800, 600}},         // beyond every side
      {{300, 300, 300, 300}, Crop{200, 250, 1, 1}},       // empty rectangle: one pixel
      {{900, 100, 1100, 200}, std::nullopt},              // wholly to the right (a second display)
      {{-400, 100, 99, 200}, std::nullopt},               // wholly to the left
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_crop(c.window, display, 800, 600), c.crop)
        << c.window.left << "," << c.window.top << "," << c.window.right << "," << c.window.bottom;
  }
}

// The sources refer to the two fakes, so what a test changes on a fake later is seen by the next
// capture. The fakes must stay declared before sources, since members are initialised in that
// order, and a copied Desk would still look at the fakes of the first one.
struct Desk {
  platform::fake::FakeScreenCapture screens;
  platform::fake::FakeWindowQueries windows;
  CaptureSources sources{screens, windows};
};

// One desk is changed step by step, and each step builds on the state the one before it left, so
// the order of the blocks matters.
TEST(CaptureForegroundWindow, WholeDisplayOrTheWindowAndTheFailures) {
  Desk desk;
  // The first display is neither the primary one nor at the origin, so a capture that chose by
  // either of those would give the wrong size or the wrong coordinates.
  desk.screens.set_displays(
      std::vector<DisplayInfo>{{1920, 0, 64, 48, 1.0F, false}, {0, 0, 1920, 1080, 1.0F, true}});
  desk.windows.foreground = 7;
  // The rectangle lies wholly inside the first display, which covers x 1920 to 1984 and y 0 to 48,
  // so nothing is cut from it.
  desk.windows.windows[7].rect = WindowRect{1930, 10, 1950, 40};

  auto full = capture_foreground_window(desk.sources, "fullscreen");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(std::pair(full->width, full->height), std::pair(64U, 48U));  // the first display, not the primary
  const auto pixels = decode_png(full->bytes);
  ASSERT_EQ(pixels.width, 64U);
  // The fake paints each pixel with its own desktop position. Pixel 5, 6 of a display that starts
  // at 1920, 0 therefore reads 1925, 6.
  EXPECT_EQ(platform::fake::coordinate_at(pixels, 5, 6), (platform::fake::VirtualPoint{1925, 6}));

  auto window = capture_foreground_window(desk.sources, "window");
  ASSERT_TRUE(window) << window.error();
  // 1950 - 1930 = 20 wide and 40 - 10 = 30 high. The size alone would also fit a crop taken at the
  // wrong place, so the corner pixel is checked next.
  EXPECT_EQ(std::pair(window->width, window->height), std::pair(20U, 30U));
  EXPECT_EQ(platform::fake::coordinate_at(decode_png(window->bytes), 0, 0),
            (platform::fake::VirtualPoint{1930, 10}));

  // Only the exact kind "window" crops; no foreground window gives the display.
  EXPECT_EQ(capture_foreground_window(desk.sources, "Window")->width, 64U);
  desk.windows.foreground.reset();
  EXPECT_EQ(capture_foreground_window(desk.sources, "window")->width, 64U);

  desk.windows.foreground = 7;
  // This rectangle is on the second display in the list. A foreground window that lies elsewhere
  // is an error, whereas having no foreground window falls back to the whole display.
  desk.windows.windows[7].rect = WindowRect{100, 100, 200, 200};
  EXPECT_EQ(capture_foreground_window(desk.sources, "window").error(),
            "the foreground window is not on the first display");

  // An empty list and a failed listing are told apart: the first has a text of its own, the second
  // puts the system's text behind a prefix.
  desk.screens.set_displays(std::vector<DisplayInfo>{});
  EXPECT_EQ(capture_foreground_window(desk.sources, "fullscreen").error(), "no displays detected");
  desk.screens.set_displays(std::unexpected(std::string("no X server")));
  EXPECT_EQ(capture_foreground_window(desk.sources, "fullscreen").error(),
            "enumerate displays failed: no X server");
  // The list is good again, so the error can come only from grabbing the pixels.
  desk.screens.set_displays(std::vector<DisplayInfo>{{0, 0, 4, 4, 1.0F, true}});
  desk.screens.set_painter([](const DisplayInfo&) -> std::expected<platform::RgbaImage, std::string> {
    return std::unexpected(std::string("GetImage failed"));
  });
  EXPECT_EQ(capture_foreground_window(desk.sources, "fullscreen").error(),
            "display capture failed: GetImage failed");
  // rfind with position 0 tests for a prefix. What follows it is the encoder's own text and is not
  // pinned here. A picture of zero size is refused with an error, not written as an empty file.
  EXPECT_EQ(encode_png(platform::RgbaImage{0, 0, {}}).error().rfind("png encode failed: ", 0), 0U);
}

// Drives the capture coroutine to its end, so that the tests read as plain calls. A test that
// wants the hand-off of the blocking work to fail passes a runner of its own.
Result<LocalScreenshot> capture(MediaLibrary& library, CaptureSources sources, std::string kind,
                                platform::BlockingRunner runner = platform::inline_runner()) {
  return testing::run_task(capture_screenshot(library, sources, std::move(runner), std::move(kind)));
}

TEST(CaptureScreenshot, StoresThePngAndPutsTheRecordFirst) {
  platform::testing::TempDir temp;
  MediaLibrary library(temp.path() / "data");
  Desk desk;
  desk.screens.set_displays(std::vector<DisplayInfo>{{0, 0, 40, 30, 1.0F, true}});

  // The stored capture is stricter about its kind than capture_foreground_window: "Window" is
  // refused here, while the function below it takes the same word as the whole display.
  for (const std::string kind : {"region", "Window", ""}) {
    const auto refused = capture(library, desk.sources, kind);
    EXPECT_EQ(refused.error(), kind == "region" ? "Region capture is not supported in this build"
                                                : "unsupported capture kind: " + kind);
  }
  // The kind is checked before the disk is touched, so a refused capture does not even create the
  // folder.
  EXPECT_FALSE(fs::exists(temp.path() / "data" / "screenshots"));

  auto first = capture(library, desk.sources, "fullscreen");
  ASSERT_TRUE(first) << first.error();
  auto second = capture(library, desk.sources, "window");
  ASSERT_TRUE(second) << second.error();
  // The title follows the kind that was asked for; no foreground window was set on this desk.
  EXPECT_EQ(second->title, "Window capture");
  EXPECT_EQ(first->title, "Fullscreen capture");
  EXPECT_EQ(first->localPath, (temp.path() / "data" / "screenshots" / (first->id + ".png")).string());
  const auto size = fs::file_size(first->localPath);
  // The size is rounded up to whole kilobytes: 1 byte counts as 1, 1024 bytes as 1, and 1025 bytes
  // as 2.
  EXPECT_EQ(first->fileSizeKb, (size + 1023) / 1024);
  EXPECT_EQ(std::pair(first->widthPx, first->heightPx), std::pair(40U, 30U));
  // The newest record stands first, so the second capture comes before the first.
  EXPECT_EQ(list_local_screenshots(library).value(), (std::vector<LocalScreenshot>{*second, *first}));
  // The picture is read back by its id, through the library, and must decode to the size that was
  // captured.
  const std::string png = read_screenshot_bytes(library, first->id).value().read_all(UINT64_MAX).value();
  EXPECT_EQ(decode_png(std::vector<std::uint8_t>(png.begin(), png.end())).width, 40U);

  // A failed capture leaves the folder and nothing else.
  desk.screens.set_displays(std::vector<DisplayInfo>{});
  EXPECT_EQ(capture(library, desk.sources, "fullscreen").error(), "no displays detected");
  // The two earlier pictures are the whole content of the folder, so the failed capture left no
  // temporary file either.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(temp.path() / "data" / "screenshots"), fs::directory_iterator()),
      2);
  EXPECT_EQ(list_local_screenshots(library).value().size(), 2U);

  // The capture's own hand-off fails: the runtime's text, behind the
  // capture's words; the folder's hand-off before it went through.
  int handed = 0;
  // One capture hands work to the runner twice. The first piece runs as usual; the second is
  // dropped without being run and reported as failed. The work is taken by value so that it lives
  // in the coroutine's frame for as long as the coroutine does.
  const platform::BlockingRunner panicking =
      [&handed](std::function<void()> work) -> platform::Task<std::expected<void, std::string>> {
    if (++handed == 2) co_return std::unexpected(std::string("task 3 panicked"));
    work();
    co_return std::expected<void, std::string>{};
  };
  // The display list is still empty from the step above. Had the second piece of work run, the
  // error would have been "no displays detected", so this text also shows that it did not.
  EXPECT_EQ(capture(library, desk.sources, "fullscreen", panicking).error(),
            "capture task failed: task 3 panicked");
  EXPECT_EQ(list_local_screenshots(library).value().size(), 2U);
}

TEST(CaptureScreenshot, WhatAKilledCaptureLeftIsClearedByTheNext) {
  platform::testing::TempDir temp;
  MediaLibrary library(temp.path() / "data");
  Desk desk;
  desk.screens.set_displays(std::vector<DisplayInfo>{{0, 0, 40, 30, 1.0F, true}});
  // The first capture sets up the folder and a good file. The leftover is planted after it, so it
  // is the second capture that has to clear it.
  ASSERT_TRUE(capture(library, desk.sources, "fullscreen"));
  const auto stale = testing::plant_stale_temporary(temp.path() / "data" / "screenshots" / "0000-killed.png");
  ASSERT_TRUE(capture(library, desk.sources, "fullscreen"));
  EXPECT_FALSE(fs::exists(stale));
}

TEST(CaptureScreenshot, AListThatCannotBeWrittenKeepsThePng) {
  platform::testing::TempDir temp;
  MediaLibrary library(temp.path() / "data");
  Desk desk;
  desk.screens.set_displays(std::vector<DisplayInfo>{{0, 0, 8, 8, 1.0F, true}});
  // A folder in the place of the list makes the write fail for whoever runs the test, which
  // removed write permissions would not do for root.
  fs::create_directories(temp.path() / "data" / "screenshots.json");
  const auto failed = capture(library, desk.sources, "fullscreen");
  ASSERT_FALSE(failed);
  // The picture is written before its record, so a failure of the list leaves one file that no
  // record names. The tests below deal with such files.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(temp.path() / "data" / "screenshots"), fs::directory_iterator()),
      1);
}

// What a run that ended between a capture's file and its record left goes
// at the next start: the capture's own files that no record names, and
// nothing else; nothing at all while the list does not decode.
TEST(UnrecordedScreenshots, GoAtTheStartAndNothingElseDoes) {
  platform::testing::TempDir temp;
  const fs::path data = temp.path() / "data";
  MediaLibrary library(data);
  Desk desk;
  desk.screens.set_displays(std::vector<DisplayInfo>{{0, 0, 8, 8, 1.0F, true}});
  const auto kept = capture(library, desk.sources, "fullscreen");
  ASSERT_TRUE(kept);
  const fs::path folder = data / "screenshots";
  // A lower-case UUID with .png behind it, the shape of name that the sweep takes for a capture's
  // own file.
  const fs::path orphan = folder / "0123abcd-0000-4000-8000-00000000abcd.png";
  platform::testing::write_text(orphan, "PNG");
  // Not a capture's name, a link and a folder of a capture's name, a name
  // of another case: the user's, left alone.
  const std::vector<fs::path> others = {folder / "mine.png",
                                        folder / "0123ABCD-0000-4000-8000-00000000ABCD.png",
                                        folder / "0123abcd-0000-4000-8000-00000000abce.png",
                                        folder / "0123abcd-0000-4000-8000-00000000abcf.png"};
  platform::testing::write_text(others[0], "mine");
  platform::testing::write_text(others[1], "mine");
  // The link points at a file that is itself kept, and both it and the folder below carry names
  // the sweep would match. What spares them is that they are not regular files.
  fs::create_symlink(others[0], others[2]);
  fs::create_directories(others[3]);

  const std::string list = platform::testing::read_text(data / "screenshots.json");
  // The good text is put aside first and the list is then cut short. With no way to tell which
  // files are recorded, a sweep that went on would delete the kept picture too.
  platform::testing::write_text(data / "screenshots.json", "[{\"cut off");
  EXPECT_EQ(remove_unrecorded_screenshots(library), 0U) << "a list that does not decode names nothing";
  EXPECT_TRUE(fs::exists(orphan));

  platform::testing::write_text(data / "screenshots.json", list);
  // The log is captured from here on, so the single line counted below belongs to the sweep that
  // removes the orphan.
  platform::fake::CapturedLog log;
  EXPECT_EQ(remove_unrecorded_screenshots(library), 1U);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(kept->localPath));
  // symlink_status looks at the link itself and not at its target, so link and target are each
  // checked on their own.
  for (const fs::path& other : others) EXPECT_TRUE(fs::exists(fs::symlink_status(other))) << other;
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_EQ(log.lines()[0],
            "[media] removed 1 screenshot file(s) of " + folder.string() + " that no record names");

  // Without a list, no file is named.
  fs::remove(data / "screenshots.json");
  // A missing list counts as an empty one, unlike a list that does not decode. The kept picture
  // now has no record and goes; the user's four entries still do not count, hence 1.
  EXPECT_EQ(remove_unrecorded_screenshots(library), 1U);
  EXPECT_FALSE(fs::exists(kept->localPath));
}

// Captures on two threads while the sweep runs again and again: every
// record keeps its file, and every file of a capture has its record.
TEST(UnrecordedScreenshots, TheSweepNeverMeetsACaptureHalfWay) {
  platform::testing::TempDir temp;
  MediaLibrary library(temp.path() / "data");
  Desk desk;
  desk.screens.set_displays(std::vector<DisplayInfo>{{0, 0, 4, 4, 1.0F, true}});
  std::atomic<bool> done{false};
  // The sweep runs without a pause, to give it many chances to fall between a capture's file and
  // its record.
  std::thread sweeper([&] {
    while (!done.load()) (void)remove_unrecorded_screenshots(library);
  });
  std::vector<std::thread> capturing;
  for (int t = 0; t < 2; ++t) {
    // Both threads share one library and one desk, so their updates of the list compete with each
    // other as well as with the sweep.
    capturing.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(capture(library, desk.sources, "fullscreen"));
    });
  }
  // The captures are joined before the flag is set, so the sweep runs for as long as they do. The
  // sweeper is joined before the checks, so nothing changes the folder while it is counted.
  for (auto& thread : capturing) thread.join();
  done.store(true);
  sweeper.join();
  const auto records = list_local_screenshots(library).value();
  // 2 threads with 20 captures each. Fewer records would mean that one thread's update of the list
  // had overwritten the other's.
  EXPECT_EQ(records.size(), 40U);
  for (const auto& record : records) EXPECT_TRUE(fs::exists(record.localPath)) << record.localPath;
  // The check in the other direction: 40 entries for 40 records leave no room for a file without a
  // record or for a leftover temporary.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(temp.path() / "data" / "screenshots"), fs::directory_iterator()),
      40);
}

}  // namespace
}  // namespace quorlane::media
