#pragma once
// Screenshots: the capture of the first display (whole, or cut to the
// foreground window), its PNG, the library of `screenshots.json` and the
// folder `screenshots`, and the bodies of the screenshot commands.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "media/media_library.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/capture.hpp"
#include "platform/opener.hpp"
#include "platform/result.hpp"
#include "platform/window_queries.hpp"

namespace quorlane::media {

inline constexpr LibraryNames kScreenshotLibrary{"screenshot", kScreenshotsFolder};

struct CaptureSources {
  platform::ScreenCapture& screens;
  platform::WindowQueries& windows;
};

struct PngImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 8-bit RGBA PNG at the fastest compression with adaptive row filters;
// fails with "png encode failed: <libpng's reason>".
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_png(const platform::RgbaImage& image);

// Where the window's rectangle (virtual-screen coordinates) lies on the
// captured image of `display`: the part of the window that the display
// shows, at least 1x1; none when the window lies wholly off the display.
struct Crop {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Crop&, const Crop&) = default;
};
[[nodiscard]] std::optional<Crop> window_crop(const platform::WindowRect& window,
                                              const platform::DisplayInfo& display, std::uint32_t image_width,
                                              std::uint32_t image_height);

// The blocking work of a screenshot: the first display captured, cut to
// the foreground window when `kind` is exactly "window" (the whole display
// when there is none), and encoded.
[[nodiscard]] Result<PngImage> capture_foreground_window(CaptureSources sources, std::string_view kind);

[[nodiscard]] Result<std::filesystem::path> screenshots_dir(MediaLibrary& library);

// The body of `capture_screenshot`, a task: the capture and its PNG run
// through `run_blocking` (the runtime's pool for blocking work; its
// failure is "capture task failed: " and the runtime's text), and so do
// the file and the store.
[[nodiscard]] platform::Task<Result<LocalScreenshot>> capture_screenshot(
    MediaLibrary& library, CaptureSources sources, platform::BlockingRunner run_blocking, std::string kind);

// The files of `screenshots` that a capture named ("<uuid>.png") and that
// no record names: what a run that ended between a capture's file and its
// record left. Removed at the start, under the list's lock and only while
// the list is known whole (it decodes, or there is none); a link or
// another file is left alone. Answers how many went (and logs them).
std::size_t remove_unrecorded_screenshots(MediaLibrary& library);

// As list_local_clips.
[[nodiscard]] Result<std::vector<LocalScreenshot>> list_local_screenshots(MediaLibrary& library);
// The screenshot's file, opened for reading: its bytes are the answer.
[[nodiscard]] Result<platform::ReadableFile> read_screenshot_bytes(MediaLibrary& library,
                                                                   std::string_view id);
[[nodiscard]] Result<void> open_screenshot_folder(MediaLibrary& library, platform::Opener& opener);
[[nodiscard]] Result<void> delete_local_screenshot(MediaLibrary& library, std::string_view id);
// As toggle_clip_favorite.
[[nodiscard]] Result<std::optional<LocalScreenshot>> toggle_screenshot_favorite(MediaLibrary& library,
                                                                                std::string_view id);

}  // namespace quorlane::media
