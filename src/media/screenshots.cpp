/*
 * Turns the pixels of the first display into a PNG in memory and keeps the screenshot folder and
 * its list in step. A capture goes through `run_blocking` three times: to make the folder, to
 * capture, cut and encode, and to store the file with its record. The file's name is made from the
 * record's id, and the sweep of leftover files relies on that pattern to tell captures from other
 * files. The list behind `library.screenshots()` is the shared state; the commands at the end hand
 * it to the library's general item helpers.
 */
#include "media/screenshots.hpp"

#include <png.h>

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::media {

namespace {

// What the libpng callbacks share with `encode_png`. `out` is borrowed and must outlive the
// encoding; `error` stays empty until `on_error` fills it.
struct PngWriter {
  std::vector<std::uint8_t>* out = nullptr;
  std::string error;
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
  writer->out->insert(writer->out->end(), data, data + length);
}

// Nothing is buffered between libpng and the vector. The callback must still be given: with a null
// one libpng uses its own flush, which takes the I/O pointer for a FILE*.
void flush_nothing(png_structp) {}

// libpng requires that an error handler does not return. The text is kept first, then the jump
// lands in the `setjmp` branch of `encode_png`, which frees the structures and reports it.
void on_error(png_structp png, png_const_charp message) {
  auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
  writer->error = message != nullptr ? message : "unknown error";
  png_longjmp(png, 1);
}

// A warning does not stop the encoding; the empty handler keeps libpng from printing it to
// standard error.
void on_warning(png_structp, png_const_charp) {}

// The crop must lie inside the image, as one from `window_crop` for the same image size does.
platform::RgbaImage cut(const platform::RgbaImage& image, const Crop& crop) {
  platform::RgbaImage out;
  out.width = crop.width;
  out.height = crop.height;
  // The first factor is widened before the multiplication, so the product is not computed in 32
  // bits.
  out.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height * 4);
  const std::size_t row_bytes = static_cast<std::size_t>(crop.width) * 4;
  for (std::uint32_t row = 0; row < crop.height; ++row) {
    // Offset of the row's first byte, at four bytes per pixel: in an image 100 wide, a crop at x
    // 10, y 2 starts its row 0 at (2 * 100 + 10) * 4 = 840.
    const std::size_t from = ((static_cast<std::size_t>(crop.y) + row) * image.width + crop.x) * 4;
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(from), row_bytes,
                out.pixels.begin() + static_cast<std::ptrdiff_t>(row * row_bytes));
  }
  return out;
}

// One axis of the crop: the window's span [start, start + length) against
// the image's [0, limit).
std::optional<std::pair<std::uint32_t, std::uint32_t>> cut_axis(std::int64_t start, std::int64_t length,
                                                                std::uint32_t limit) {
  // Signed 64-bit values let a window start before the display: start -100 and length 800 against
  // a limit of 1920 give offset 0 and length 700, start 1900 and length 300 give 1900 and 20.
  const std::int64_t from = std::max<std::int64_t>(start, 0);
  // A length below 1 counts as 1, so an empty span at 50 still gives the one pixel [50, 51).
  const std::int64_t to = std::min<std::int64_t>(start + std::max<std::int64_t>(length, 1), limit);
  if (to <= from) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const platform::RgbaImage& image) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  // The row pointers below come from width and height alone, so a shorter buffer would be read
  // past its end. An image without pixels passes here and is refused by libpng at its header.
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(std::string("png encode failed: the pixels do not fill the image"));
  }
  PngWriter writer{&out, {}};
  // `writer` is passed twice: here as the error pointer, and to `png_set_write_fn` as the output
  // pointer.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
  if (png == nullptr) return std::unexpected(std::string("png encode failed: out of memory"));
  png_infop info = png_create_info_struct(png);
  // `setjmp` gives 0 when the jump point is set and nonzero when `on_error` jumps back, so this
  // branch also serves errors of the libpng calls below. A null `info` comes here without a text,
  // hence the fallback. The jump runs no destructors, so the code from here to the end of the
  // encoding must not create locals that need one.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return std::unexpected(
        fmt::format("png encode failed: {}", writer.error.empty() ? "out of memory" : writer.error));
  }
  png_set_write_fn(png, &writer, write_bytes, flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // The cast only suits the parameter type; libpng does not write to the row it is given.
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + row * row_bytes));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The window is first made relative to the display's origin: on a display at x 1920, a window from
// 1820 to 2420 has start -100 and length 600, which gives x 0 and width 500. Screen coordinates
// and image pixels are taken one to one.
std::optional<Crop> window_crop(const platform::WindowRect& window, const platform::DisplayInfo& display,
                                std::uint32_t image_width, std::uint32_t image_height) {
  const auto x =
      cut_axis(std::int64_t{window.left} - display.x, std::int64_t{window.right} - window.left, image_width);
  const auto y =
      cut_axis(std::int64_t{window.top} - display.y, std::int64_t{window.bottom} - window.top, image_height);
  if (!x || !y) return std::nullopt;
  return Crop{x->first, y->first, x->second, y->second};
}

Result<PngImage> capture_foreground_window(CaptureSources sources, std::string_view kind) {
  auto displays = sources.screens.displays();
  if (!displays) return std::unexpected(fmt::format("enumerate displays failed: {}", displays.error()));
  if (displays->empty()) return std::unexpected(std::string("no displays detected"));
  const platform::DisplayInfo& display = displays->front();
  auto image = sources.screens.capture_display(display);
  if (!image) return std::unexpected(fmt::format("display capture failed: {}", image.error()));
  // A missing foreground window or rectangle keeps the whole display, but a rectangle wholly off
  // the display is an error, so the caller never gets a picture of something else in its place.
  if (kind == "window") {
    const auto window = sources.windows.foreground_window();
    const auto rect = window ? sources.windows.window_rect(*window) : std::nullopt;
    if (rect) {
      const auto crop = window_crop(*rect, display, image->width, image->height);
      if (!crop) return std::unexpected(std::string("the foreground window is not on the first display"));
      *image = cut(*image, *crop);
    }
  }
  QUORLANE_TRY(png, encode_png(*image));
  // The size is read after the cut, so it is that of the PNG and not of the display.
  return PngImage{std::move(*png), image->width, image->height};
}

Result<std::filesystem::path> screenshots_dir(MediaLibrary& library) {
  return library_folder(library.data_dir(), kScreenshotLibrary.folder);
}

// `kind` is taken by value because the task suspends and the caller's string may be gone when it
// resumes. `library` and what `sources` refers to must outlive the task.
platform::Task<Result<LocalScreenshot>> capture_screenshot(MediaLibrary& library, CaptureSources sources,
                                                           platform::BlockingRunner run_blocking,
                                                           std::string kind) {
  // Both checks of the kind come before the first blocking step, so a refused request creates no
  // folder.
  if (kind == "region")
    co_return std::unexpected(std::string("Region capture is not supported in this build"));
  if (kind != "window" && kind != "fullscreen") {
    co_return std::unexpected(fmt::format("unsupported capture kind: {}", platform::echo_text(kind)));
  }
  // A result within a result: the outer one fails when the runner does, the inner one when the
  // closure does. Both are checked before the path is used, and the capture below follows the same
  // pattern.
  auto made =
      co_await platform::run_for_result(run_blocking, [&library] { return screenshots_dir(library); });
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (!*made) co_return std::unexpected(std::move(made->error()));
  const std::string id = new_uuid();
  const std::filesystem::path file = **made / fmt::format("{}.png", id);

  // The closures own their copies of what they use, so a wait that gives
  // up leaves them nothing dangling.
  auto capture = [sources, kind] { return capture_foreground_window(sources, kind); };
  auto captured = co_await platform::run_for_result(run_blocking, std::move(capture));
  if (!captured) co_return std::unexpected(fmt::format("capture task failed: {}", captured.error()));
  if (!*captured) co_return std::unexpected(std::move(captured->error()));
  // Shared, so that copies of the store closure do not copy the image, and the bytes live as long
  // as a closure holds them.
  auto png = std::make_shared<const PngImage>(std::move(**captured));

  // The file, then the record first in the list; on the same pool, both
  // under the list's lock, so that the sweep of files no record names
  // never meets a file whose record is on its way, and the end of the run
  // (which waits for that lock) never comes between the two.
  auto store = [&library, png, id, file, kind]() -> Result<LocalScreenshot> {
    const std::string_view bytes(reinterpret_cast<const char*>(png->bytes.data()), png->bytes.size());
    const auto write_png = [&]() -> Result<void> {
      platform::remove_stale_temporaries_in(file.parent_path());
      return platform::write_file_atomically(file, bytes);
    };
    LocalScreenshot shot;
    shot.id = id;
    shot.title = kind == "window" ? "Window capture" : "Fullscreen capture";
    shot.kind = kind;
    shot.widthPx = png->width;
    shot.heightPx = png->height;
    // Rounded up to whole KiB: 1024 bytes give 1, 1025 give 2.
    shot.fileSizeKb = static_cast<std::uint32_t>((png->bytes.size() + 1023) / 1024);
    shot.createdAt = platform::now_millis();
    shot.localPath = path_text(file);
    shot.favorite = false;
    auto stored = library.screenshots().change_after(
        write_png, [&](std::vector<LocalScreenshot>& list) { list.insert(list.begin(), shot); });
    if (!stored) return std::unexpected(stored.error());
    return shot;
  };
  auto saved = co_await platform::run_for_result(run_blocking, std::move(store));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::move(*saved);
}

namespace {

// "<uuid>.png", as a capture names its file: 8-4-4-4-12 lower-case hex digits.
bool is_capture_file_name(std::string_view name) {
  // 36 characters of the uuid and 4 of ".png"; the fixed length also keeps the indexes below in
  // range.
  if (name.size() != 40 || !name.ends_with(".png")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// More entries than any real library holds; a listing stops there.
constexpr std::size_t kMostListed = 1 << 20;

}  // namespace

std::size_t remove_unrecorded_screenshots(MediaLibrary& library) {
  // With an empty data directory the folder would be a relative path, and the sweep would delete
  // from the current directory.
  if (library.data_dir().empty()) return 0;
  const std::filesystem::path folder = library.data_dir() / kScreenshotLibrary.folder;
  std::size_t removed = 0;
  (void)library.screenshots().if_known([&](const std::vector<LocalScreenshot>& records) {
    // Records are matched by file name alone, whatever folder their path gives.
    std::set<std::string, std::less<>> named;
    for (const LocalScreenshot& record : records) {
      if (auto name = file_name_of(record.localPath)) named.insert(std::move(*name));
    }
    std::error_code ec;
    std::size_t listed = 0;
    // The error_code forms end the loop where the others would throw; a folder that does not exist
    // lists nothing.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      if (++listed > kMostListed) break;
      const std::string name = it->path().filename().string();
      if (!is_capture_file_name(name) || named.contains(name)) continue;
      std::error_code kind;
      // `is_regular_file` follows links, so a link to a regular file needs the second test to be
      // left alone. An entry whose type cannot be read stays too.
      if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
      std::error_code gone;
      // `remove` answers false when it fails or the file is already gone, so neither is counted.
      if (std::filesystem::remove(it->path(), gone)) ++removed;
    }
  });
  if (removed > 0) {
    platform::log_line(fmt::format("[media] removed {} screenshot file(s) of {} that no record names",
                                   removed, path_text(folder)));
  }
  return removed;
}

Result<std::vector<LocalScreenshot>> list_local_screenshots(MediaLibrary& library) {
  return library.screenshots().read();
}

Result<platform::ReadableFile> read_screenshot_bytes(MediaLibrary& library, std::string_view id) {
  return read_item_bytes(library.screenshots(), library.data_dir(), kScreenshotLibrary, id);
}

Result<void> open_screenshot_folder(MediaLibrary& library, platform::Opener& opener) {
  return open_library_folder(library.data_dir(), kScreenshotLibrary, opener);
}

Result<void> delete_local_screenshot(MediaLibrary& library, std::string_view id) {
  return delete_item(library.screenshots(), library.data_dir(), kScreenshotLibrary, id);
}

Result<std::optional<LocalScreenshot>> toggle_screenshot_favorite(MediaLibrary& library,
                                                                  std::string_view id) {
  return toggle_item_favorite(library.screenshots(), id);
}

}  // namespace quorlane::media
